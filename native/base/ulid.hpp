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
// Falls back to a time-only id with zero randomness only if the OS source
// fails, which getrandom(2) does not do once the pool is initialised.
std::string new_ulid(RandomSource& rng = OsRandom::instance());
bool is_ulid(const std::string& text);

}  // namespace base
