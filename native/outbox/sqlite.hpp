#pragma once
// RAII over SQLite (SQLCipher): connections, prepared statements with
// numbered parameters, and deferred transactions that roll back unless
// committed. <sqlite3.h> stays out of this header.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace outbox::sql {

struct Error {
  int code = 0;
  std::string message;  // SQLite's own text
};

template <class T>
using Result = base::Result<T, Error>;

class Statement;

// Writers of one process line up here before they ask SQLite for the write
// lock (see WriteTurns): a queue on a mutex hands the lock on to one waiter
// at a time, where SQLite's busy handler wakes them all to try again.
// (A mutex and a condition variable rather than a timed mutex: the thread
// sanitizer does not see a timed mutex's timed lock.)
class WriteGate {
 public:
  // The right to go on: held until it is released or destroyed; empty when
  // the wait ran out (the holder then goes on without the gate).
  class Pass {
   public:
    Pass() = default;
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = o.gate_;
        o.gate_ = nullptr;
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release() {
      if (gate_) gate_->leave();
      gate_ = nullptr;
    }

   private:
    WriteGate* gate_ = nullptr;
  };

  // Waits for the gate at most `timeout`; after that it goes on without it,
  // and SQLite's busy handler decides as before.
  Pass enter();
  std::chrono::milliseconds timeout{5000};

 private:
  void leave();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Connection {
 public:
  // Read-write, create if missing, URI file names, no internal mutex: a
  // connection is used by one thread at a time.
  static Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  Result<void> exec(std::string_view sql);  // one or more statements
  Result<Statement> prepare(std::string_view sql);
  void set_busy_timeout(int ms);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_.get(); }
  WriteGate* gate() const { return gate_; }

 private:
  friend class WriteTurns;
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
  WriteGate* gate_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are 1-based (?1, ?2, …). Binding never fails for valid
  // indices; an invalid index surfaces as an error on step().
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // True when a row is available, false when done.
  Result<bool> step();
  // Runs to completion and returns the number of changed rows.
  Result<int64_t> run();
  void reset();

  int64_t column_int64(int i) const;
  double column_double(int i) const;
  bool column_is_null(int i) const;
  std::string column_text(int i) const;
  std::optional<std::string> column_optional_text(int i) const;
  std::string column_blob(int i) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3_stmt* s, sqlite3* db, WriteGate* gate) : stmt_(s), db_(db), gate_(gate) {}
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_;
  WriteGate* gate_;
  int bind_error_ = 0;
};

// Writers of one process that share a file take turns on a condition
// variable instead of SQLite's default busy handler, which sleeps 1, 2, 5,
// 10… ms between attempts however soon the lock comes free. Every commit
// and rollback on an attached connection wakes the waiters; a waiter that
// missed one tries again after half a millisecond at the latest. Before
// that, writes that take the lock on their own (BEGIN IMMEDIATE, and a
// writing statement outside a transaction) queue at the connections' shared
// WriteGate, so with many writers few ever reach the busy handler. Attached
// connections also checkpoint the write-ahead log once it holds 1,000
// pages, as SQLite's own commit hook would.
class WriteTurns {
 public:
  explicit WriteTurns(std::chrono::milliseconds timeout) : timeout_(timeout) {
    gate_.timeout = timeout;
  }
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // Must outlive the connection.
  void attach(Connection& conn);

 private:
  static int on_busy(void* self, int attempts);
  static int on_commit(void* self, sqlite3* db, const char* schema, int wal_pages);
  static void on_rollback(void* self);
  void wake();

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t turn_ = 0;
  WriteGate gate_;
};

// BEGIN on construction; the destructor rolls back when commit() did not
// succeed (and the connection is still inside the transaction).
class Transaction {
 public:
  // BEGIN DEFERRED: for transactions that only read, or write without
  // reading first.
  static Result<Transaction> begin(Connection& conn);
  // BEGIN IMMEDIATE: for a transaction that reads and then writes. It takes
  // the write lock up front, waiting through the busy handler; a deferred
  // one that has read could not wait for the lock and would fail at its
  // first write whenever another connection writes.
  static Result<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), pass_(std::move(o.pass_)) {
    o.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* c, WriteGate::Pass pass = {})
      : conn_(c), pass_(std::move(pass)) {}
  Connection* conn_;
  WriteGate::Pass pass_;  // held until the end (immediate ones)
};

}  // namespace outbox::sql
