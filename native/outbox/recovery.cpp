/*
 * Moves outbox rows out of states where nothing would deliver them, using SQL over a pooled
 * connection. One call frees everything left in flight at startup; a reaper pass deletes expired
 * rows and frees those stuck in flight. The loop repeats that pass on a timer and logs failures,
 * so one bad pass does not end it.
 */
#include "outbox/recovery.hpp"

#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "outbox/sql_error.hpp"

namespace outbox::recovery {

// Matches in-flight rows whatever their age, so it must run before delivery starts: a row a live
// worker holds would become pending as well.
Result<uint64_t> reset_in_flight_on_startup(Pool& pool) {
  auto conn = pool.get();
  if (!conn) return base::fail(conn.error());
  auto st = (*conn)->prepare("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'");
  if (!st) return sql_fail(st.error());
  auto n = st->run();
  if (!n) return sql_fail(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::pair<uint64_t, uint64_t>> run_reaper_once_with_state(Pool& pool, OutboxState* state,
                                                                 int64_t now_ms) {
  // With now_ms 1,000,000 the cutoff is 400,000: an in-flight row with not_before 400,000 is
  // reset, one with 400,001 stays. The subtraction saturates, so an extreme clock value cannot
  // wrap round.
  const int64_t cutoff = base::sat_sub(now_ms, kStuckThresholdMs);
  auto conn = pool.get();
  if (!conn) return base::fail(conn.error());

  std::vector<std::tuple<std::string, std::string, std::string>> expired;
  // Read before the delete, since the channel and conversation are gone afterwards; without a
  // state there is nobody to tell and the query is skipped.
  if (state) {
    auto st = (*conn)->prepare(
        "SELECT id, channel, conversation_id FROM outbox WHERE state IN ('pending', "
        "'failed_terminal') "
        "AND expires_at <= ?1");
    if (!st) return sql_fail(st.error());
    st->bind(1, now_ms);
    for (;;) {
      auto row = st->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      expired.emplace_back(st->column_text(0), st->column_text(1), st->column_text(2));
    }
  }
  // Same condition and same now_ms as the query above. A row expiring exactly at now_ms is
  // included; a NULL expires_at never matches.
  auto del = (*conn)->prepare(
      "DELETE FROM outbox WHERE state IN ('pending', 'failed_terminal') AND expires_at <= ?1");
  if (!del) return sql_fail(del.error());
  auto deleted = del->bind(1, now_ms).run();
  if (!deleted) return sql_fail(deleted.error());

  auto upd = (*conn)->prepare(
      "UPDATE outbox SET state = 'pending' WHERE state = 'in_flight' AND not_before <= ?1");
  if (!upd) return sql_fail(upd.error());
  auto reset = upd->bind(1, cutoff).run();
  if (!reset) return sql_fail(reset.error());

  if (state) {
    for (const auto& [id, channel, conversation] : expired) {
      state->emit_event(
          "outbox://expired",
          base::json{{"channel", channel}, {"conversation_id", conversation}, {"id", id}});
    }
  }
  return std::make_pair(static_cast<uint64_t>(*deleted), static_cast<uint64_t>(*reset));
}

void run_reaper_loop(std::stop_token stop, std::shared_ptr<Pool> pool,
                     std::shared_ptr<OutboxState> state, std::chrono::milliseconds period) {
  base::Interval ticker(period);
  ticker.tick(stop);  // the first tick is immediate; the first pass waits a period
  while (ticker.tick(stop)) {
    // Caught inside the loop, so an exception costs one pass and the next tick tries again.
    try {
      auto r = run_reaper_once_with_state(*pool, state.get(), base::now_ms());
      if (!r) {
        base::log::warn(kLogTarget, "[outbox] reaper pass failed: " + r.error().text());
      } else if (r->first > 0 || r->second > 0) {
        base::log::debug(kLogTarget, "[outbox] reaper expired=" + std::to_string(r->first) +
                                         " stuck_reset=" + std::to_string(r->second));
      }
    } catch (const std::exception& e) {
      base::log::warn(kLogTarget, std::string("[outbox] reaper join failed: ") + e.what());
    }
  }
}

}  // namespace outbox::recovery
