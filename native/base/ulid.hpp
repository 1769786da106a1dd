#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/crypto.hpp"

namespace base {

// A ULID in its canonical 26-character Crockford base32 form: 48 bits of
// Unix milliseconds followed by 80 random bits. Ids made within the same
// millisecond are not ordered among themselves.
std::string ulid_from(uint64_t unix_ms, const uint8_t random80[10]);
// Monotonic within the process: an id made in the same millisecond as the
// previous one (or while the clock stepped back) reuses that millisecond
// and adds one to the previous random part, so ids sort in creation order.
// That order is what delivery within a conversation relies on when several
// rows share an enqueue time.
std::string new_ulid(RandomSource& rng = OsRandom::instance());
// The same, at `unix_ms` as read from the caller's clock (so an id and the
// times stored beside it come from one clock).
std::string new_ulid(RandomSource& rng, int64_t unix_ms);
bool is_ulid(const std::string& text);
// The Unix milliseconds a ULID carries; nullopt for text that is not one.
std::optional<int64_t> ulid_time_ms(const std::string& text);
// The same 128 bits written as a UUID ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx",
// lower-case hex), for stores whose keys are UUIDs; nullopt for text that is
// not a ULID. One ULID always gives the same UUID.
std::optional<std::string> ulid_uuid(const std::string& text);

}  // namespace base
