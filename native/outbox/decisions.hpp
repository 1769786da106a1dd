#pragma once
// What an answer means for its row: delivered, rescheduled with back-off
// and full jitter, or failed for good; and the one event that tells the
// web client each outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/crypto.hpp"
#include "outbox/row.hpp"
#include "outbox/state.hpp"

namespace outbox {

struct RetryDecision {
  enum class Kind { Success, Duplicate, FingerprintMismatch, Terminal, MaxAttemptsExceeded, Retry };
  Kind kind = Kind::Success;
  uint16_t status = 0;    // Terminal
  uint64_t delay_ms = 0;  // Retry
  bool operator==(const RetryDecision&) const = default;
};

inline constexpr int64_t kRescheduleHorizonMs = 3'600'000;

uint32_t attempt_limit(Channel channel);
uint64_t backoff_base_ms(uint32_t attempt_number);

RetryDecision classify_response(uint16_t status, const std::optional<std::string>& conflict,
                                uint32_t attempts, Channel channel,
                                std::optional<uint64_t> retry_after_secs);

// SHA-256 of the payload bytes, URL-safe base64 without padding (43 chars).
std::string compute_fingerprint(const std::string& payload);

// First 512 Unicode scalar values of a UTF-8 text.
std::string cut_last_error(const std::string& text);

// Reschedules the row (attempts + 1) at now + jitter, never later than one
// hour after it was enqueued. Returns the new not_before.
Result<int64_t> mark_retry(OutboxState& state, const std::string& id, int64_t enqueued_at,
                           uint64_t delay_ms, const std::string& last_error, int64_t now_ms,
                           base::RandomSource& random = base::OsRandom::instance());
// Fails the row, marked as waiting for its channel to come back online.
Result<base::Unit> mark_waiting(OutboxState& state, const std::string& id,
                                const std::string& last_error);
Result<base::Unit> mark_terminal(OutboxState& state, const std::string& id,
                                 const std::string& last_error);

// Records the decision and, when that succeeded, emits its event.
Result<base::Unit> apply_decision(OutboxState& state, const PendingRow& row,
                                  const RetryDecision& decision, int64_t now_ms,
                                  base::RandomSource& random = base::OsRandom::instance());

// The transport returned an error instead of an answer.
Result<base::Unit> apply_transport_failure(OutboxState& state, const PendingRow& row,
                                           const BdaOutboxError& error, int64_t now_ms,
                                           base::RandomSource& random = base::OsRandom::instance());

}  // namespace outbox
