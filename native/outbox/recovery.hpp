#pragma once
// Crash recovery at start and the periodic reaper.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>

#include "outbox/pool.hpp"
#include "outbox/state.hpp"

namespace outbox::recovery {

inline constexpr int64_t kStuckThresholdMs = 600000;
inline constexpr const char* kLogTarget = "brindlecot_desktop_lib::outbox::recovery";

// Every row left in flight by an earlier run becomes pending again.
Result<uint64_t> reset_in_flight_on_startup(Pool& pool);

// Deletes expired pending/failed rows (announcing each through `state` when
// given) and returns rows in flight for ten minutes or more to pending.
// Returns (deleted, reset).
Result<std::pair<uint64_t, uint64_t>> run_reaper_once_with_state(Pool& pool, OutboxState* state,
                                                                 int64_t now_ms);

// The reaper loop: a pass every `period`, the first one `period` after
// start, until `stop` is requested. Failures are logged and the loop goes on.
void run_reaper_loop(std::stop_token stop, std::shared_ptr<Pool> pool,
                     std::shared_ptr<OutboxState> state,
                     std::chrono::milliseconds period = std::chrono::seconds(60));

}  // namespace outbox::recovery
