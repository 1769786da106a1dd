/*
 * Runs SQL through SQLite's C interface, turning result codes into Results and freeing handles in
 * their owners' destructors. A connection is opened, may be attached to a WriteTurns, and prepares
 * statements that go through bind, then step or run, then the column getters. A write that takes
 * the lock on its own first passes the shared gate; whoever still meets a held lock waits in the
 * busy handler, which the commit and rollback hooks wake. Attaching has to come before preparing,
 * because a statement copies the connection's gate pointer.
 */
#include "outbox/sqlite.hpp"

#include <sqlite3.h>

namespace outbox::sql {

namespace {
// The message belongs to the handle and changes with later calls, so it is copied here. A null
// handle, as when open runs out of memory, leaves only the code's general text.
Error last_error(sqlite3* db, int rc) {
  return Error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}
}  // namespace

void Connection::Closer::operator()(sqlite3* db) const {
  // The v2 close waits for statements still open, so a Statement may be destroyed after its
  // Connection.
  sqlite3_close_v2(db);
}
void Statement::Finalizer::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = last_error(db, rc);
    // A failed open can still hand back a handle, which has to be closed, but only after its
    // message was read.
    sqlite3_close_v2(db);
    return base::fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(last_error(db_.get(), rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return base::fail(last_error(db_.get(), rc));
  // SQL that is blank or only a comment compiles to no statement with SQLITE_OK; refusing it keeps
  // a Statement from holding null.
  if (!s) return base::fail(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(s, db_.get(), gate_);
}

void Connection::set_busy_timeout(int ms) {
  sqlite3_busy_timeout(db_.get(), ms);
}
int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_.get());
}
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

Statement& Statement::bind(int i, int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_.get(), i, v); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}
Statement& Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be gone before step().
  if (int rc =
          sqlite3_bind_text64(stmt_.get(), i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK) {
    bind_error_ = rc;
  }
  return *this;
}
Statement& Statement::bind(int i, const std::optional<std::string>& t) {
  return t ? bind(i, std::string_view(*t)) : bind_null(i);
}
Statement& Statement::bind_blob(int i, std::string_view b) {
  if (int rc = sqlite3_bind_blob64(stmt_.get(), i, b.data(), b.size(), SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    bind_error_ = rc;
  }
  return *this;
}
Statement& Statement::bind_null(int i) {
  if (int rc = sqlite3_bind_null(stmt_.get(), i); rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return base::fail(Error{bind_error_, sqlite3_errstr(bind_error_)});
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(last_error(db_, rc));
}

Result<int64_t> Statement::run() {
  // A write outside a transaction takes and gives back the write lock by
  // itself: it queues at the gate like an immediate transaction.
  WriteGate::Pass pass;
  // Inside a transaction the gate is skipped: an immediate one may hold it already and would wait
  // for itself until the timeout.
  if (gate_ && !sqlite3_stmt_readonly(stmt_.get()) && sqlite3_get_autocommit(db_))
    pass = gate_->enter();
  for (;;) {
    auto r = step();
    if (!r) return base::fail(r.error());
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps the bound values; without this a parameter left unbound next time would
  // carry the old one.
  sqlite3_clear_bindings(stmt_.get());
  bind_error_ = 0;
}

double Statement::column_double(int i) const {
  return sqlite3_column_double(stmt_.get(), i);
}

int64_t Statement::column_int64(int i) const {
  return sqlite3_column_int64(stmt_.get(), i);
}
bool Statement::column_is_null(int i) const {
  return sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL;
}
std::string Statement::column_text(int i) const {
  // The text is fetched before its length, since fetching may convert the value to UTF-8 and
  // change its byte count.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), i)))
           : std::string();
}
std::optional<std::string> Statement::column_optional_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}
std::string Statement::column_blob(int i) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_.get(), i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), i)))
           : std::string();
}

WriteGate::Pass WriteGate::enter() {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return !held_; })) return Pass();
  held_ = true;
  return Pass(this);
}

void WriteGate::leave() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

void WriteTurns::attach(Connection& conn) {
  conn.gate_ = &gate_;
  // SQLite keeps one busy handler per connection: calling set_busy_timeout() after this would
  // replace on_busy.
  sqlite3_busy_handler(conn.raw(), &WriteTurns::on_busy, this);
  sqlite3_wal_hook(conn.raw(), &WriteTurns::on_commit, this);
  sqlite3_rollback_hook(conn.raw(), &WriteTurns::on_rollback, this);
}

int WriteTurns::on_busy(void* p, int attempts) {
  auto* self = static_cast<WriteTurns*>(p);
  // SQLite counts the attempts of one wait from 0; the wait's start is
  // kept per thread, as a connection waits on one thread at a time.
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) started = now;
  // Returning 0 ends the wait and the statement fails with SQLITE_BUSY; 1 makes SQLite try again.
  if (now - started >= self->timeout_) return 0;
  std::unique_lock lk(self->mu_);
  const uint64_t seen = self->turn_;
  self->cv_.wait_for(lk, std::chrono::microseconds(500), [&] { return self->turn_ != seen; });
  return 1;
}

int WriteTurns::on_commit(void* p, sqlite3* db, const char* schema, int wal_pages) {
  if (wal_pages >= 1000)
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  static_cast<WriteTurns*>(p)->wake();
  return SQLITE_OK;
}

void WriteTurns::on_rollback(void* p) {
  static_cast<WriteTurns*>(p)->wake();
}

void WriteTurns::wake() {
  {
    std::lock_guard lk(mu_);
    ++turn_;
  }
  cv_.notify_all();
}

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return base::fail(r.error());
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  WriteGate::Pass pass;
  // The gate comes before the write lock. If BEGIN fails, the pass is destroyed on return and the
  // next writer goes on.
  if (conn.gate() && !conn.in_transaction()) pass = conn.gate()->enter();
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return base::fail(r.error());
  return Transaction(&conn, std::move(pass));
}

Result<void> Transaction::commit() {
  if (!conn_) return base::fail(Error{SQLITE_MISUSE, "transaction already finished"});
  auto r = conn_->exec("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open, so it is rolled
  // back; the caller still gets the COMMIT's error.
  if (!r) {
    rollback();
    return r;
  }
  conn_ = nullptr;
  pass_.release();
  return {};
}

void Transaction::rollback() {
  // SQLite may already have rolled back by itself after some errors, and a second ROLLBACK would
  // fail.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
  pass_.release();
}

Transaction::~Transaction() {
  rollback();
}

}  // namespace outbox::sql
