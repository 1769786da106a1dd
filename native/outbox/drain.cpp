#include "outbox/drain.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/trace.hpp"
#include "outbox/sql_error.hpp"
#include "outbox/telemetry.hpp"

namespace outbox {

namespace {
constexpr const char* kDrainTarget = "outbox.drain";
constexpr int kYieldEvery = 32;
}  // namespace

Result<std::optional<PendingRow>> pick_next_pending(OutboxState& state, Channel channel,
                                                    const std::string& conversation_id,
                                                    int64_t now_ms) {
  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  auto tx = sql::Transaction::begin_immediate(**conn);
  if (!tx) return sql_fail(tx.error());
  std::optional<PendingRow> row;
  {
    auto st = (*conn)->prepare(
        "SELECT id, channel, account_id, payload, enqueued_at, attempts, idempotency_fingerprint, "
        "metadata "
        "FROM outbox WHERE channel = ?1 AND conversation_id = ?2 AND state = 'pending' AND "
        "not_before <= ?3 "
        "ORDER BY enqueued_at, id LIMIT 1");
    // A query that fails is a failed pick, never "nothing due".
    if (!st) return sql_fail(st.error());
    {
      st->bind(1, wire_name(channel)).bind(2, conversation_id).bind(3, now_ms);
      auto has = st->step();
      if (!has) return sql_fail(has.error());
      if (*has) {
        PendingRow r;
        r.id = st->column_text(0);
        r.channel = channel;  // the query asked for it
        r.account_id = st->column_text(2);
        r.payload = st->column_blob(3);
        r.enqueued_at = st->column_int64(4);
        r.attempts = clamp_attempts(st->column_int64(5));
        r.idempotency_fingerprint = st->column_optional_text(6);
        r.metadata = st->column_optional_text(7);
        row = std::move(r);
      }
    }
  }
  if (row) {
    auto upd =
        (*conn)->prepare("UPDATE outbox SET state = 'in_flight', not_before = ?2 WHERE id = ?1");
    if (!upd) return sql_fail(upd.error());
    if (auto r = upd->bind(1, row->id).bind(2, now_ms).run(); !r) return sql_fail(r.error());
  }
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  return row;
}

Result<std::optional<int64_t>> earliest_pending(OutboxState& state, Channel channel,
                                                const std::string& conversation_id) {
  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT MIN(not_before) FROM outbox WHERE channel = ?1 AND conversation_id = ?2 AND state = "
      "'pending'");
  if (!st) return sql_fail(st.error());
  st->bind(1, wire_name(channel)).bind(2, conversation_id);
  auto row = st->step();
  if (!row) return sql_fail(row.error());
  if (!*row || st->column_is_null(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_int64(0));
}

struct DrainRegistry::Worker {
  std::shared_ptr<DrainRegistry> registry;
  std::shared_ptr<OutboxState> state;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<ResponseWriter> writer;
  std::shared_ptr<base::WakeSignal> signal;
  Channel channel;
  std::string conversation_id;

  int64_t now() const { return registry->options_.clock->unix_ms(); }
  base::RandomSource& random() const {
    return registry->options_.random ? *registry->options_.random : base::OsRandom::instance();
  }

  // One row: pick, send, decide, write back. False: nothing was due.
  Result<bool> drain_once(int64_t now_ms) {
    auto picked = pick_next_pending(*state, channel, conversation_id, now_ms);
    if (!picked) return base::fail(picked.error());
    if (!*picked) return false;
    const PendingRow& row = **picked;
    if (base::trace::enabled(base::trace::Level::Info, kDrainTarget)) {
      base::trace::event(base::trace::Level::Info, kDrainTarget, "draining row",
                         {{"channel", std::string(wire_name(channel))},
                          {"conversation_id_hash", hash_conversation_id(conversation_id)},
                          {"row_id", row.id},
                          {"attempts", std::to_string(row.attempts)}});
    }
    auto response = transport->send(row);
    if (!response) {
      if (auto r = apply_transport_failure(*state, row, response.error(), now_ms, random()); !r) {
        return base::fail(r.error());
      }
      return true;
    }
    auto decision = classify_response(response->status, response->conflict, row.attempts,
                                      row.channel, response->retry_after_secs);
    bool delivered = decision.kind == RetryDecision::Kind::Success ||
                     decision.kind == RetryDecision::Kind::Duplicate;
    // The answer is kept before the row goes, so a crash in between resends
    // the row (same idempotency key) rather than losing the answer.
    bool recorded = false;
    if (delivered && response->body && row.metadata && writer) {
      auto kept = record_writeback(*state, row.id, row.metadata, *response->body, now_ms, random());
      if (!kept) return base::fail(kept.error());
      recorded = *kept;
    }
    if (auto r = apply_decision(*state, row, decision, now_ms, random()); !r)
      return base::fail(r.error());
    if (recorded) {
      if (auto f = flush_writebacks(*state, *writer, now_ms, random()); !f) {
        base::log::warn(kDrainLogTarget, "[outbox] AI write-back pass failed: " + f.error().text());
      }
    }
    return true;
  }

  // Due rows wait, untouched, while the access token has run out: sending
  // them would only be refused, a refusal is final, and waiting for a fresh
  // token is not a failed attempt. The page is asked for one meanwhile.
  Result<bool> awaiting_token() {
    const int64_t at = now();
    if (!state->access_token_expired(at)) return false;
    auto due = earliest_pending(*state, channel, conversation_id);
    if (!due) return base::fail(due.error());
    if (!*due || **due > at) return false;
    state->request_token_refresh();
    return true;
  }

  // Delivers due rows until none is left. True: it stopped to wait for a
  // fresh access token.
  Result<bool> drain_until_idle(std::stop_token stop) {
    uint64_t processed = 0;
    while (!stop.stop_requested()) {
      auto waiting = awaiting_token();
      if (!waiting) return base::fail(waiting.error());
      if (*waiting) return true;
      auto r = drain_once(now());
      if (!r) return base::fail(r.error());
      if (!*r) break;
      if (++processed % kYieldEvery == 0) std::this_thread::yield();
    }
    return false;
  }
};

DrainRegistry::DrainRegistry(base::Runtime& runtime, Options options)
    : runtime_(runtime), options_(options) {}

std::shared_ptr<base::WakeSignal> DrainRegistry::notify_for(Channel channel,
                                                            const std::string& conversation_id) {
  std::lock_guard lk(mu_);
  auto it = notifiers_.find({channel, conversation_id});
  return it != notifiers_.end() ? it->second : std::make_shared<base::WakeSignal>();
}

void DrainRegistry::spawn_worker_if_needed(const std::shared_ptr<DrainRegistry>& registry,
                                           const std::shared_ptr<OutboxState>& state,
                                           const std::shared_ptr<Transport>& transport,
                                           Channel channel, const std::string& conversation_id,
                                           const std::shared_ptr<ResponseWriter>& writer) {
  Key key{channel, conversation_id};
  // Look-up and insert under one lock: two workers of one key would each
  // take a row and could deliver them out of order. Spawning does not block.
  std::lock_guard lk(registry->mu_);
  auto& signal = registry->notifiers_[key];
  if (!signal) signal = std::make_shared<base::WakeSignal>();
  auto it = registry->workers_.find(key);
  if (it != registry->workers_.end() && !it->second.is_finished()) {
    signal->notify();
    return;
  }
  auto w = std::make_shared<Worker>();
  w->registry = registry;
  w->state = state;
  w->transport = transport;
  w->writer = channel == Channel::Ai ? writer : nullptr;
  w->signal = signal;
  w->channel = channel;
  w->conversation_id = conversation_id;
  registry->workers_[key] =
      registry->runtime_.spawn([w](std::stop_token stop) { run_worker(w, stop); });
}

namespace {

// Sleeps for `d` unless stopped; wake-ups of the worker do not cut it short.
void pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
}

constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kMaxBackOff{5000};
// How often a worker holding due rows looks again for a fresh access token.
constexpr std::chrono::milliseconds kTokenRecheck{1000};

}  // namespace

void DrainRegistry::run_worker(const std::shared_ptr<Worker>& w, std::stop_token stop) {
  const auto idle = w->registry->options_.idle_retire;
  std::chrono::milliseconds back_off{0};
  while (!stop.stop_requested()) {
    // A pass that fails (the database refuses a statement) is logged and
    // tried again after a growing pause; the rows stay as they are. An
    // outbox that has no database at all ends the worker quietly below.
    auto pass = w->drain_until_idle(stop);
    if (!pass && w->state->pool()) {
      back_off = back_off.count() ? std::min(back_off * 2, kMaxBackOff) : kFirstBackOff;
      base::log::warn(kDrainLogTarget,
                      "[outbox] drain pass failed for " + std::string(wire_name(w->channel)) + " " +
                          hash_conversation_id(w->conversation_id) + " (again in " +
                          std::to_string(back_off.count()) + " ms): " + pass.error().text());
      pause(back_off, stop);
      continue;
    }
    back_off = std::chrono::milliseconds{0};
    if (pass && *pass) {
      w->signal->wait_for(kTokenRecheck, stop);
      continue;
    }

    // Rows rescheduled for later keep the worker alive until they are due:
    // sleep until the earliest one (or a wake-up), and retire only when the
    // key has no pending row left and nothing woke us for 5 seconds.
    auto earliest = earliest_pending(*w->state, w->channel, w->conversation_id);
    if (!earliest && w->state->pool()) {
      base::log::warn(kDrainLogTarget,
                      "[outbox] reading the next due time failed: " + earliest.error().text());
    }
    if (earliest && *earliest) {
      int64_t wait_ms = **earliest - w->now();
      if (wait_ms < 0) wait_ms = 0;
      // Re-check at least every idle period so a clock change cannot strand rows.
      auto wait = std::min(std::chrono::milliseconds(wait_ms),
                           std::max(idle, std::chrono::milliseconds(1000)));
      w->signal->wait_for(wait, stop);
      continue;
    }
    if (w->signal->wait_for(idle, stop)) continue;
    if (stop.stop_requested()) break;
    w->registry->retire(w->channel, w->conversation_id);
    // A wake-up that raced with retiring, or a row that arrived meanwhile,
    // gets a fresh worker instead of waiting for the next enqueue.
    auto late = earliest_pending(*w->state, w->channel, w->conversation_id);
    if (w->signal->wait_for(std::chrono::milliseconds(0)) || (late && *late)) {
      spawn_worker_if_needed(w->registry, w->state, w->transport, w->channel, w->conversation_id,
                             w->writer);
    }
    break;
  }
}

void DrainRegistry::retire(Channel channel, const std::string& conversation_id) {
  // Both under one lock: spawn_worker_if_needed sees either the worker and
  // its signal (and wakes it; the retiring worker checks its own signal
  // after this) or neither (and starts a new worker with a new signal).
  std::lock_guard lk(mu_);
  workers_.erase({channel, conversation_id});
  notifiers_.erase({channel, conversation_id});
}

size_t DrainRegistry::worker_count() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

size_t DrainRegistry::signal_count() const {
  std::lock_guard lk(mu_);
  return notifiers_.size();
}

void resume_pending(const std::shared_ptr<DrainRegistry>& registry,
                    const std::shared_ptr<OutboxState>& state,
                    const TransportRegistry& transports) {
  auto pool = state->pool();
  if (!pool) return;  // no outbox: nothing to resume
  const auto failed = [](const std::string& why) {
    base::log::warn(kDrainLogTarget, "[outbox] resuming pending rows failed: " + why);
  };
  std::vector<std::pair<std::string, std::string>> keys;
  {
    auto conn = (*pool)->get();
    if (!conn) return failed(conn.error().text());
    auto st = (*conn)->prepare(
        "SELECT DISTINCT channel, conversation_id FROM outbox WHERE state = 'pending'");
    if (!st) return failed(st.error().message);
    for (;;) {
      auto row = st->step();
      if (!row) return failed(row.error().message);
      if (!*row) break;
      keys.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  for (const auto& [channel_text, conversation] : keys) {
    auto channel = channel_from(channel_text);
    if (!channel) continue;
    DrainRegistry::spawn_worker_if_needed(registry, state, transports.for_channel(*channel),
                                          *channel, conversation,
                                          *channel == Channel::Ai ? transports.writer : nullptr);
  }
}

}  // namespace outbox
