#pragma once
// Structured diagnostics of the outbox and the scheduler. Conversation ids
// never appear in an event; hash_conversation_id stands in for them.

#include <string>
#include <string_view>

namespace outbox {

inline constexpr const char* kDefaultFilter = "brindlecot_desktop=info,outbox=debug";
inline constexpr const char* kFilterEnv = "BRINDLECOT_LOG";

// Installs the process-wide event subscriber with the filter from
// BRINDLECOT_LOG, or the default filter when that is unset or invalid.
// A second call does nothing.
void init_telemetry(bool to_stderr = false);

// First 16 hex digits of SHA-256(salt || conversation_id).
std::string hash_conversation_id(std::string_view conversation_id);

}  // namespace outbox
