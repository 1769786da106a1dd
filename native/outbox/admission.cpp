/*
 * Serialises work on the outbox backlog, with `writing_` as the turn flag: whoever sets it under
 * `mu_` may drop the lock and still be alone with `bounds_`. admit() queues a pointer to a ticket
 * on its own stack, and one caller carries the whole queue through write_batch() and fills in the
 * outcomes. reopen() takes the same kind of turn for a change supplied by its caller. Bounds are
 * stored only after a commit, so a failed batch leaves them as they were.
 */
#include "outbox/admission.hpp"

#include "base/clock.hpp"
#include "outbox/sql_error.hpp"

namespace outbox {

namespace {

Result<int64_t> count_waiting(sql::Connection& c, const std::string& channel,
                              const std::string& account_id) {
  auto st = c.prepare(
      "SELECT COUNT(*) FROM outbox WHERE channel = ?1 AND account_id = ?2 AND state IN ('pending', "
      "'in_flight')");
  if (!st) return sql_fail(st.error());
  st->bind(1, channel).bind(2, account_id);
  auto row = st->step();
  if (!row) return sql_fail(row.error());
  return st->column_int64(0);
}

Result<base::Unit> insert(sql::Connection& c, const NewRow& r) {
  auto st = c.prepare(
      "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
      "not_before, "
      "expires_at, idempotency_fingerprint, metadata, attempts, last_error, state) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, NULL, 'pending')");
  if (!st) return sql_fail(st.error());
  st->bind(1, r.id)
      .bind(2, r.channel)
      .bind(3, r.conversation_id)
      .bind(4, r.account_id)
      .bind_blob(5, r.payload);
  // not_before starts equal to enqueued_at, so the row is due from the moment it is written.
  st->bind(6, r.enqueued_at)
      .bind(7, r.enqueued_at)
      .bind(8, r.expires_at)
      .bind(9, r.fingerprint)
      .bind(10, r.metadata);
  if (auto done = st->run(); !done) return sql_fail(done.error());
  return base::Unit{};
}

}  // namespace

Result<int64_t> Admission::admit(const std::shared_ptr<Pool>& pool, const NewRow& row) {
  Ticket ticket{&row, std::nullopt};
  std::unique_lock lk(mu_);
  queue_.push_back(&ticket);
  // A caller stops waiting either because another one handled its row or because the turn is free
  // and it must write the queue itself. The queue points into this stack frame, so it may not
  // leave without an outcome.
  cv_.wait(lk, [&] { return ticket.outcome.has_value() || !writing_; });
  if (ticket.outcome) return std::move(*ticket.outcome);

  writing_ = true;
  std::vector<Ticket*> batch;
  batch.swap(queue_);
  std::vector<const NewRow*> rows;
  rows.reserve(batch.size());
  for (Ticket* t : batch) rows.push_back(t->row);
  lk.unlock();
  // The lock is dropped during the database work so that new callers can queue for the next batch;
  // the swap has already emptied queue_ for them.
  auto outcomes = write_batch(*pool, rows);
  lk.lock();
  // Waiting callers read their outcome under the lock; hand them over here.
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
  writing_ = false;
  cv_.notify_all();
  return std::move(*ticket.outcome);
}

Result<base::json> Admission::reopen(const std::function<Result<base::json>()>& change) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !writing_; });
  writing_ = true;
  lk.unlock();
  // Ends the turn from a destructor, so the bounds are dropped and waiters released even when
  // `change` fails or throws.
  struct EndTurn {
    Admission& self;
    ~EndTurn() {
      std::lock_guard g(self.mu_);
      self.bounds_.clear();
      self.writing_ = false;
      self.cv_.notify_all();
    }
  } end{*this};
  return change();
}

std::vector<Result<int64_t>> Admission::write_batch(Pool& pool,
                                                    const std::vector<const NewRow*>& rows) {
  std::vector<std::optional<Result<int64_t>>> out(rows.size());
  // Rows still without an outcome when the batch cannot go on.
  auto fail_rest = [&](const BdaOutboxError& e) {
    for (auto& o : out) {
      if (!o) o = base::fail(e);
    }
  };
  auto finish = [&] {
    std::vector<Result<int64_t>> results;
    results.reserve(out.size());
    for (auto& o : out) results.push_back(std::move(*o));
    return results;
  };
  try {
    auto conn = pool.get();
    if (!conn) {
      fail_rest(conn.error());
      return finish();
    }
    auto tx = sql::Transaction::begin_immediate(**conn);
    if (!tx) {
      fail_rest(sql_error(tx.error()));
      return finish();
    }

    struct Waiting {
      int64_t rows;
      bool exact;
    };
    std::map<Key, Waiting> waiting;
    std::vector<std::pair<size_t, int64_t>> written;  // row index, rows waiting before it
    for (size_t i = 0; i < rows.size(); ++i) {
      const NewRow& r = *rows[i];
      const Key key{r.channel, r.account_id};
      auto it = waiting.find(key);
      if (it == waiting.end()) {
        auto b = bounds_.find(key);
        // Without a bound, start from the warning level so the table is counted.
        it =
            waiting.emplace(key, Waiting{b != bounds_.end() ? b->second : kWarnBackpressure, false})
                .first;
      }
      Waiting& w = it->second;
      // With a bound of 997, three rows get 997, 998 and then a real count, as the bound has
      // reached 999. If that count is 400, the third row returns 400 and the bound becomes 401.
      // The count includes rows inserted earlier in this transaction, so later additions keep it
      // exact.
      if (!w.exact && w.rows >= kWarnBackpressure) {
        auto n = count_waiting(**conn, r.channel, r.account_id);
        if (!n) {
          out[i] = base::fail(n.error());
          continue;
        }
        w = {*n, true};
      }
      if (w.rows >= kHardBackpressure) {
        out[i] = base::fail(BdaOutboxError::backpressure(r.channel, r.account_id, w.rows));
        continue;
      }
      if (auto ins = insert(**conn, r); !ins) {
        out[i] = base::fail(ins.error());
        // Some failures (a full disk, an I/O error) end the transaction
        // itself, taking the rows written so far with it; later statements
        // would no longer belong to it.
        if (!(*conn)->in_transaction()) {
          // Rows in `written` have no outcome yet, so they fail here together with the rows not
          // reached.
          fail_rest(ins.error());
          return finish();
        }
        continue;
      }
      written.emplace_back(i, w.rows);
      w.rows = base::sat_add(w.rows, int64_t{1});
    }
    if (auto c = tx->commit(); !c) {
      fail_rest(sql_error(c.error()));
      return finish();
    }
    // Success is recorded only now, since a failed commit would have undone these inserts.
    for (auto& [i, before] : written) out[i] = before;
    for (auto& [key, w] : waiting) bounds_[key] = w.rows;
  } catch (const std::exception& e) {
    fail_rest(BdaOutboxError::join(e.what()));
  }
  return finish();
}

}  // namespace outbox
