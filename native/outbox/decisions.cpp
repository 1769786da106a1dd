/*
 * Turns the outcome of one send into the row's next state in the database and an event for the web
 * client. An answer goes through classify_response, which touches nothing, and then
 * apply_decision, which carries the decision out; a send without an answer goes to
 * apply_transport_failure. Both write the row first and emit only after the write succeeded, so no
 * event announces a change that was not stored. Failed rows share one database state, and the
 * waiting flag marks those whose cause can pass.
 */
#include "outbox/decisions.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "outbox/sql_error.hpp"

namespace outbox {

using K = RetryDecision::Kind;

// The limit includes the attempt just made: an Ai row with 7 stored attempts reaches 8 with the
// next failure and is not rescheduled.
uint32_t attempt_limit(Channel channel) {
  switch (channel) {
    case Channel::Ai:
      return 8;
    case Channel::Im:
    case Channel::Chat:
      return 12;
  }
  // Reached only by a value outside the enum; a limit of 0 ends the retries at the first failure.
  return 0;
}

// Doubles from 500 ms up to a ceiling of one minute: n = 1 gives 1000, n = 6 gives 32000, and n =
// 7 would give 64000 but is held at 60000. Large n skip the shift, which is undefined from 64 on,
// and the saturating product cannot wrap to a short delay.
uint64_t backoff_base_ms(uint32_t n) {
  uint64_t pow = n >= 63 ? UINT64_MAX : (uint64_t{1} << n);
  return std::min<uint64_t>(base::sat_mul(pow, 500), 60000);
}

// `attempts` is the count stored before this send, so the current one is added before it is
// compared with the limit.
RetryDecision classify_response(uint16_t status, const std::optional<std::string>& conflict,
                                uint32_t attempts, Channel channel,
                                std::optional<uint64_t> retry_after_secs) {
  if (base::http_succeeded(status)) return {K::Success};
  if (status == 400 || status == 401 || status == 403 || status == 413 || status == 422) {
    return {K::Terminal, status};
  }
  // The conflict text must match exactly. A 409 with no text or another one equals neither case
  // and is final.
  if (status == 409) {
    if (conflict == "conflict=fingerprint_mismatch") return {K::FingerprintMismatch};
    if (conflict == "conflict=duplicate") return {K::Duplicate};
    return {K::Terminal, 409};
  }
  if (base::http_outcome(status) == base::HttpOutcome::ServerError || status == 408 ||
      status == 425 || status == 429) {
    uint32_t n = base::sat_add(attempts, uint32_t{1});
    if (n >= attempt_limit(channel)) return {K::MaxAttemptsExceeded};
    uint64_t delay = backoff_base_ms(n);
    if (retry_after_secs) delay = std::max(delay, base::sat_mul(*retry_after_secs, 1000));
    return {K::Retry, 0, delay};
  }
  // Whatever is left, such as 404, is final as well.
  return {K::Terminal, status};
}

std::string compute_fingerprint(const std::string& payload) {
  auto d = base::sha256(payload);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                             base::B64::UrlUnpadded);
}

// Walks from lead byte to lead byte so that the cut never splits a well-formed character; 512
// characters may take up to 2048 bytes. A byte that is no valid lead counts as one character, so
// broken text still moves forward.
std::string cut_last_error(const std::string& text) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < 512) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past the size, hence the min.
  return text.substr(0, std::min(i, text.size()));
}

namespace {

// Runs one statement on a pooled connection of its own. `bind` must set each parameter the SQL
// names; the first error of pool, connection, prepare or run is returned.
Result<base::Unit> execute(OutboxState& state, const char* sql,
                           const std::function<void(sql::Statement&)>& bind) {
  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  auto st = (*conn)->prepare(sql);
  if (!st) return sql_fail(st.error());
  bind(*st);
  if (auto r = st->run(); !r) return sql_fail(r.error());
  return base::Unit{};
}

void emit_failed(OutboxState& state, const PendingRow& row, const std::string& reason,
                 const std::string& last_error) {
  state.emit_event("outbox://failed", base::json{{"channel", wire_name(row.channel)},
                                                 {"id", row.id},
                                                 {"last_error", last_error},
                                                 {"reason", reason}});
}

Result<base::Unit> retry_and_emit(OutboxState& state, const PendingRow& row, uint64_t delay,
                                  const std::string& last_error, int64_t now_ms,
                                  base::RandomSource& random) {
  auto next = mark_retry(state, row.id, row.enqueued_at, delay, last_error, now_ms, random);
  if (!next) return base::fail(next.error());
  // The attempt number matches what the UPDATE in mark_retry stores, and next_at_ms is the stored
  // due time with jitter, not the plain back-off.
  state.emit_event("outbox://retrying",
                   base::json{{"attempt", base::sat_add(row.attempts, uint32_t{1})},
                              {"channel", wire_name(row.channel)},
                              {"id", row.id},
                              {"last_error", last_error},
                              {"next_at_ms", *next}});
  return base::Unit{};
}

Result<base::Unit> fail_and_emit(OutboxState& state, const PendingRow& row,
                                 const std::string& reason, const std::string& last_error) {
  if (auto r = mark_terminal(state, row.id, last_error); !r) return r;
  emit_failed(state, row, reason, last_error);
  return base::Unit{};
}

// A failure that can pass: the row fails, marked as waiting for its
// channel to come back online (when it is retried by itself).
Result<base::Unit> wait_and_emit(OutboxState& state, const PendingRow& row,
                                 const std::string& reason, const std::string& last_error) {
  if (auto r = mark_waiting(state, row.id, last_error); !r) return r;
  // The extra "waiting" field lets the client tell this failure from the one emit_failed sends,
  // which has no such field.
  state.emit_event("outbox://failed", base::json{{"channel", wire_name(row.channel)},
                                                 {"id", row.id},
                                                 {"last_error", last_error},
                                                 {"reason", reason},
                                                 {"waiting", true}});
  return base::Unit{};
}

}  // namespace

Result<int64_t> mark_retry(OutboxState& state, const std::string& id, int64_t enqueued_at,
                           uint64_t delay_ms, const std::string& last_error, int64_t now_ms,
                           base::RandomSource& random) {
  uint64_t jitter = 0;
  if (delay_ms > 0) {
    uint64_t r = 0;
    if (random.fill(reinterpret_cast<uint8_t*>(&r), sizeof r)) {
      // Draws from 0 to delay_ms inclusive: for 1000 the remainder by 1001 gives 0 to 1000. At the
      // maximum value the + 1 would wrap to 0 and divide by zero, and any r is in range there
      // anyway.
      jitter = delay_ms == UINT64_MAX ? r : r % (delay_ms + 1);
    } else {
      // Without random bytes the row waits the full delay instead of going at once.
      jitter = delay_ms;
    }
  }
  // Clamped before the cast, since a larger value would turn negative and put the due time in the
  // past.
  int64_t jitter_signed =
      jitter > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(jitter);
  // For a row enqueued at 0, now 3590000 and jitter 30000 give 3620000, which the horizon cuts to
  // 3600000. Once a row is older than the horizon the result lies in the past and the row is due
  // at once.
  int64_t next = std::min(base::sat_add(enqueued_at, kRescheduleHorizonMs),
                          base::sat_add(now_ms, jitter_signed));
  // The pick set the row to in_flight and looks only at pending rows, so it has to go back to
  // pending to be sent again.
  auto r = execute(state,
                   "UPDATE outbox SET state = 'pending', attempts = attempts + 1, not_before = ?2, "
                   "last_error = ?3 "
                   "WHERE id = ?1",
                   [&](sql::Statement& st) {
                     st.bind(1, id).bind(2, next).bind(3, cut_last_error(last_error));
                   });
  if (!r) return base::fail(r.error());
  return next;
}

// Clears the waiting flag too, so a mark left by an earlier failure does not survive a final one.
Result<base::Unit> mark_terminal(OutboxState& state, const std::string& id,
                                 const std::string& last_error) {
  return execute(
      state,
      "UPDATE outbox SET state = 'failed_terminal', waiting = 0, last_error = ?2 WHERE id = ?1",
      [&](sql::Statement& st) { st.bind(1, id).bind(2, cut_last_error(last_error)); });
}

// Differs from mark_terminal only in the flag; the state text is the same, so code that needs to
// tell the two apart must read `waiting`.
Result<base::Unit> mark_waiting(OutboxState& state, const std::string& id,
                                const std::string& last_error) {
  return execute(
      state,
      "UPDATE outbox SET state = 'failed_terminal', waiting = 1, last_error = ?2 WHERE id = ?1",
      [&](sql::Statement& st) { st.bind(1, id).bind(2, cut_last_error(last_error)); });
}

Result<base::Unit> apply_decision(OutboxState& state, const PendingRow& row, const RetryDecision& d,
                                  int64_t now_ms, base::RandomSource& random) {
  switch (d.kind) {
    case K::Success:
    // A duplicate means the receiver already has this message, so it counts as delivered. The row
    // is deleted, so anything still needed from it must be stored before this call, as the drain
    // worker does with the answer.
    case K::Duplicate: {
      auto r = execute(state, "DELETE FROM outbox WHERE id = ?1",
                       [&](sql::Statement& st) { st.bind(1, row.id); });
      if (!r) return r;
      state.emit_event("outbox://delivered",
                       base::json{{"channel", wire_name(row.channel)}, {"id", row.id}});
      return base::Unit{};
    }
    case K::FingerprintMismatch:
      return fail_and_emit(state, row, "fingerprint_mismatch",
                           "fingerprint_mismatch: retried payload differs from original");
    case K::Terminal:
      // An expired token passes with the next sign-in or refresh.
      if (d.status == 401)
        return wait_and_emit(state, row, "unauthorized", "http_" + std::to_string(d.status));
      return fail_and_emit(state, row, "client_error", "http_" + std::to_string(d.status));
    // Running out of attempts says nothing against the payload itself, so the row waits for its
    // channel rather than failing for good.
    case K::MaxAttemptsExceeded:
      return wait_and_emit(state, row, "max_attempts_exceeded", "max_attempts_exceeded");
    case K::Retry:
      return retry_and_emit(state, row, d.delay_ms, "retryable upstream failure", now_ms, random);
  }
  return base::Unit{};
}

Result<base::Unit> apply_transport_failure(OutboxState& state, const PendingRow& row,
                                           const BdaOutboxError& error, int64_t now_ms,
                                           base::RandomSource& random) {
  const std::string message = "transport error: " + error.text();
  // Counts as classify_response does: an Ai row with 6 stored attempts gets n = 7 and is
  // rescheduled, one with 7 gets n = 8 and is left waiting for its channel.
  uint32_t n = base::sat_add(row.attempts, uint32_t{1});
  if (n < attempt_limit(row.channel))
    return retry_and_emit(state, row, backoff_base_ms(n), message, now_ms, random);
  return wait_and_emit(state, row, "transport_error", message);
}

}  // namespace outbox
