#pragma once
// One outbox row taken for delivery, as every part of the delivery path
// sees it.

#include <cstdint>
#include <optional>
#include <string>

#include "outbox/channel.hpp"

namespace outbox {

struct PendingRow {
  std::string id;
  Channel channel = Channel::Ai;
  std::string account_id;
  std::string payload;
  std::optional<std::string> idempotency_fingerprint;
  std::optional<std::string> metadata;
  int64_t enqueued_at = 0;
  uint32_t attempts = 0;
};

// A stored attempt count as the counter: below zero is zero, beyond the
// counter's range is its largest value.
constexpr uint32_t clamp_attempts(int64_t stored) {
  return stored < 0 ? 0 : stored > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(stored);
}

}  // namespace outbox
