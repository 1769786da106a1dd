/*
 * Opens the encrypted outbox database and lends out its connections. At start-up,
 * open_pool_blocking fetches or creates the key text, then has a pool built and the schema
 * migrated on one of its connections. If that fails, it looks at the file again to decide whether
 * to move it aside and try once more with a new one. The page key is derived once per pool and
 * every connection is keyed from that result. The idle list and the open count are shared under
 * one mutex, and a checked-out connection returns itself when it is destroyed.
 */
#include "outbox/pool.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "outbox/migrations.hpp"

namespace outbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// SQLCipher 4's defaults for a passphrase: PBKDF2-HMAC-SHA512, 256,000
// iterations, 32-byte key, the file's 16-byte salt.
constexpr int kKdfIterations = 256000;

}  // namespace

// Replaces the last dot-separated part of the identifier. Without a dot the whole identifier is
// the prefix, so "app" gives "app.bda.outbox.v1".
std::string database_key_account(const std::string& app_identifier) {
  auto dot = app_identifier.rfind('.');
  std::string prefix = dot == std::string::npos ? app_identifier : app_identifier.substr(0, dot);
  return prefix + ".bda.outbox.v1";
}

Result<std::string> get_or_create_key_blocking(credentials::CredentialStore& store,
                                               const std::string& service,
                                               const std::string& account,
                                               base::RandomSource& random) {
  auto entry = store.open(service, account);
  if (!entry) return base::fail(BdaOutboxError::keyring_backend(entry.error().message));
  auto existing = store.get(*entry);
  if (existing) return std::move(existing).value();
  // Only a definite "no entry" may lead to a new key. Creating one after, say, a locked store
  // would leave an existing database encrypted under a key nobody holds.
  if (!existing.error().no_entry) {
    return base::fail(BdaOutboxError::keyring_unavailable(account, existing.error().message));
  }
  std::array<uint8_t, 32> bytes{};
  if (!random.fill(bytes.data(), bytes.size())) {
    return base::fail(BdaOutboxError::keyring_backend("random source failed"));
  }
  // The passphrase is this 64-character text, not the 32 bytes behind it. It is handed out only
  // after the store has accepted it, so no database is created with a key that was not saved.
  std::string key = base::hex_encode(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (auto r = store.set(*entry, key); !r) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::fail(BdaOutboxError::keyring_backend(r.error().message));
  }
  return key;
}

PragmaSetup::PragmaSetup(const std::string& passphrase, const std::array<uint8_t, 16>& salt) {
  std::array<uint8_t, 32> key{};
  derived_ = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                               static_cast<int>(salt.size()), kKdfIterations, EVP_sha512(),
                               static_cast<int>(key.size()), key.data()) == 1;
  if (!derived_) {
    // Never key a database with whatever the buffer holds.
    OPENSSL_cleanse(key.data(), key.size());
    return;
  }
  // The raw form is 64 hex digits of key followed by 32 of salt. SQLCipher takes it as the
  // finished key and skips its own 256,000 rounds on each connection.
  key_pragma_ = "PRAGMA key = \"x'" + base::hex_encode(key.data(), key.size()) +
                base::hex_encode(salt.data(), salt.size()) + "'\"";
  OPENSSL_cleanse(key.data(), key.size());
}

PragmaSetup::~PragmaSetup() {
  OPENSSL_cleanse(key_pragma_.data(), key_pragma_.size());
}

// The order matters: the key must be set before any statement reads the file, and the cipher check
// must pass before journal_mode touches it.
sql::Result<void> PragmaSetup::setup(sql::Connection& conn, int busy_timeout_ms) const {
  if (!derived_) return base::fail(sql::Error{1, "the database key could not be derived"});
  conn.set_busy_timeout(busy_timeout_ms);
  if (auto r = conn.exec(key_pragma_); !r) return r;
  {
    auto st = conn.prepare("PRAGMA cipher_version");
    if (!st) return base::fail(st.error());
    auto row = st->step();
    if (!row) return base::fail(row.error());
    if (!*row)
      return base::fail(
          sql::Error{1, "SQLCipher is not available (PRAGMA cipher_version returned no row)"});
  }
  // The first statement that reads the file: a wrong key fails here with
  // "file is not a database".
  if (auto r = conn.exec("PRAGMA journal_mode = WAL"); !r) return r;
  if (auto r = conn.exec("PRAGMA synchronous = NORMAL"); !r) return r;
  // SQLite keeps this setting per connection and not in the file, so it has to be repeated for
  // each one.
  if (auto r = conn.exec("PRAGMA foreign_keys = ON"); !r) return r;
  return {};
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, sql::Connection conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {
  // A moved-from optional still counts as holding a value. Resetting it, along with the emptied
  // pool pointer, makes the source's destructor do nothing, so a connection is returned once.
  o.conn_.reset();
}

// The shared pointer keeps the pool alive until the connection is back, even if every other owner
// has let go of it.
PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->put_back(std::move(*conn_), created_);
}

Pool::Pool(fs::path path, std::unique_ptr<PragmaSetup> setup, PoolSettings settings)
    : path_(std::move(path)),
      setup_(std::move(setup)),
      settings_(settings),
      turns_(std::chrono::milliseconds(settings.busy_timeout_ms)) {}

// Uses none of the fields guarded by mu_, which lets get() call it with the mutex released while
// the file is opened and keyed.
sql::Result<sql::Connection> Pool::connect() const {
  auto conn = sql::Connection::open(path_.string());
  if (!conn) return conn;
  if (auto r = setup_->setup(*conn, settings_.busy_timeout_ms); !r) return base::fail(r.error());
  turns_.attach(*conn);
  return conn;
}

Result<std::shared_ptr<Pool>> Pool::build(const fs::path& path, const std::string& passphrase,
                                          PoolSettings settings) {
  // An existing file dictates the salt. For a new file a single random salt is chosen here and
  // shared by all connections, so they agree on the key of the file they create.
  auto salt = salt_for(path, base::OsRandom::instance());
  if (!salt) return base::fail(BdaOutboxError::pool("the random source failed"));
  auto setup = std::make_unique<PragmaSetup>(passphrase, *salt);
  if (!setup->derived())
    return base::fail(BdaOutboxError::pool("the database key could not be derived"));
  auto pool = std::make_shared<Pool>(path, std::move(setup), settings);
  auto now = Clock::now();
  for (size_t i = 0; i < settings.max_size; ++i) {
    auto conn = pool->connect();
    if (!conn) return base::fail(BdaOutboxError::pool(conn.error().message));
    // No lock is needed yet, because the pool has not been handed to anyone.
    pool->idle_.push_back({std::move(conn).value(), now, now});
    ++pool->open_;
  }
  return pool;
}

// Each pass tries an idle connection, then a new one if there is room, and only then waits. The
// deadline is tested after both tries, so a caller whose wait has run out still gets one last
// attempt.
Result<PooledConnection> Pool::get() {
  const auto deadline = Clock::now() + settings_.connection_timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Takes the most recently returned connection first, so surplus ones stay at the front and
      // grow old enough to expire.
      Idle item = std::move(idle_.back());
      idle_.pop_back();
      auto now = Clock::now();
      // Either limit is enough. With the defaults, a connection opened 12 minutes ago but unused
      // for 11 is dropped by the idle limit, and one opened 31 minutes ago is dropped however
      // recently it was used.
      bool expired = now - item.created >= settings_.max_lifetime ||
                     now - item.returned >= settings_.idle_timeout;
      if (!expired) {
        // The item has already left the idle list, so no other thread can take it while the query
        // runs without the lock. It still counts in open_.
        lk.unlock();
        // Test on check-out: a connection that cannot run a trivial query
        // is dropped and replaced.
        auto probe = item.conn.prepare("SELECT 1");
        bool healthy = probe && probe->step();
        if (healthy)
          return PooledConnection(shared_from_this(), std::move(item.conn), item.created);
        lk.lock();
      }
      // Reached with the lock held for both expired and failed connections. Lowering the count
      // frees the slot that the check below may use for a replacement.
      --open_;  // `item` closes when it goes out of scope
    }
    if (open_ < settings_.max_size) {
      // The slot is reserved before unlocking. With 15 of 16 open, one caller raises the count to
      // 16 and a second one waits instead of opening a seventeenth.
      ++open_;
      lk.unlock();
      auto conn = connect();
      if (conn) return PooledConnection(shared_from_this(), std::move(conn).value(), Clock::now());
      lk.lock();
      --open_;
      last_error_ = conn.error().message;
      // The reserved slot is free again, so a waiting caller may use it. This caller goes on to
      // wait for its own next try.
      cv_.notify_one();
    }
    if (Clock::now() >= deadline) {
      std::string msg = "timed out waiting for connection";
      if (!last_error_.empty()) msg += ": " + last_error_;
      return base::fail(BdaOutboxError::pool(msg));
    }
    // Releases the mutex while waiting. A wake-up proves nothing by itself, so the loop checks the
    // idle list and the count afresh.
    cv_.wait_until(lk, deadline);
  }
}

void Pool::put_back(sql::Connection conn, Clock::time_point created) {
  {
    std::lock_guard lk(mu_);
    if (conn.in_transaction()) {
      // A transaction left open would block every writer; never reuse it.
      --open_;
    } else {
      // Keeps the original creation time, so the lifetime runs from opening and is not renewed by
      // each return.
      idle_.push_back({std::move(conn), created, Clock::now()});
    }
  }
  // Wakes a waiter in both cases: there is either an idle connection to take or a free slot to
  // open one in.
  cv_.notify_one();
}

size_t Pool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

// Includes connections that are checked out and slots reserved for one still being opened, not
// just the idle ones.
size_t Pool::open_count() const {
  std::lock_guard lk(mu_);
  return open_;
}

// SQLCipher keeps the salt unencrypted in the first 16 bytes of the file, so it can be read before
// any key exists. After a short read the random fill overwrites the whole array.
std::optional<std::array<uint8_t, 16>> salt_for(const fs::path& db_path,
                                                base::RandomSource& random) {
  std::array<uint8_t, 16> salt{};
  std::ifstream in(db_path, std::ios::binary);
  if (in && in.read(reinterpret_cast<char*>(salt.data()), salt.size()) && in.gcount() == 16)
    return salt;
  if (!random.fill(salt.data(), salt.size())) return std::nullopt;
  return salt;
}

namespace {

FileState state_of(const sql::Error& e) {
  // Extended result codes carry the primary code in the low byte. SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, SQLITE_BUSY.
  switch (e.code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return FileState::Unreadable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FileState::InUse;
    default:
      return FileState::Unknown;
  }
}

}  // namespace

// The pool's errors carry only text, so the file is opened again on a separate connection to get
// SQLite's result code. This costs one more key derivation.
FileState inspect_database(const fs::path& db_path, const std::string& passphrase,
                           int busy_timeout_ms) {
  auto salt = salt_for(db_path, base::OsRandom::instance());
  if (!salt) return FileState::Unknown;
  PragmaSetup setup(passphrase, *salt);
  auto conn = sql::Connection::open(db_path.string());
  if (!conn) return state_of(conn.error());
  if (auto r = setup.setup(*conn, busy_timeout_ms); !r) return state_of(r.error());
  auto st = conn->prepare("PRAGMA quick_check(1)");
  if (!st) return state_of(st.error());
  auto row = st->step();
  if (!row) return state_of(row.error());
  // A sound database yields the single row "ok"; other text describes the first problem found.
  if (!*row || st->column_text(0) != "ok") return FileState::Unreadable;
  // Ends the check's read before the write lock is requested below.
  st->reset();
  // Another process holding the write lock keeps the migrations out.
  if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return state_of(r.error());
  (void)conn->exec("ROLLBACK");
  return FileState::Readable;
}

std::optional<fs::path> default_data_dir() {
  // A relative XDG_DATA_HOME is passed over and HOME is tried instead.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

namespace {

// On failure the connection goes back and the pool is then destroyed, which closes its
// connections. The caller relies on this before it renames the file.
Result<std::shared_ptr<Pool>> attempt(const fs::path& path, const std::string& key,
                                      const PoolSettings& settings) {
  auto pool = Pool::build(path, key, settings);
  if (!pool) return pool;
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  if (auto r = migrations::run_migrations(**conn); !r) return base::fail(r.error());
  return pool;
}

fs::path with_extension(fs::path p, const std::string& ext) {
  return p.replace_extension(ext);
}

}  // namespace

Result<std::shared_ptr<Pool>> open_pool_blocking(const OpenOptions& o) {
  if (!o.data_dir) return base::fail(BdaOutboxError::io("data_dir unavailable"));
  const fs::path dir = *o.data_dir / "brindlecot";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(BdaOutboxError::io(ec.message()));
  const fs::path db = dir / "outbox.sqlite";

  auto key = get_or_create_key_blocking(*o.store, o.app_identifier,
                                        database_key_account(o.app_identifier));
  if (!key) return base::fail(key.error());
  // Wipes the key on every way out of the function. It is declared after the key, so it runs while
  // the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*key};

  auto first = attempt(db, *key, o.settings);
  if (first) return first;
  const BdaOutboxError open_error = first.error();
  // Without a file there is nothing to move aside, so the first error stands.
  if (!fs::exists(db, ec)) return first;

  // Only a file that cannot serve as this build's database is moved aside:
  // SQLite finds it is not a database or corrupt, or it reads but its
  // schema does not migrate. A file another process holds, or one that
  // could not be looked at, is left as it is and the open fails.
  const FileState state = inspect_database(db, *key, o.settings.busy_timeout_ms);
  const bool schema_failed = open_error.kind == BdaOutboxError::Kind::Migration ||
                             open_error.kind == BdaOutboxError::Kind::Sql;
  // Two cases go on to quarantine: an unreadable file, or a readable one whose failure was of kind
  // Migration or Sql. A readable file with a Pool error, such as a timeout, stays.
  if (state != FileState::Unreadable && !(state == FileState::Readable && schema_failed)) {
    base::log::warn(kPoolLogTarget,
                    "[outbox] database not opened and left in place (" +
                        std::string(state == FileState::InUse ? "in use" : "not quarantined") +
                        "): " + open_error.text());
    return first;
  }

  // Quarantine: the file under a time-stamped name, with its write-ahead
  // log and index beside it under the names SQLite looks for, so the copy
  // keeps its last writes. A log that cannot move is deleted: left behind,
  // it would meet the fresh database.
  int64_t secs = o.now_secs ? o.now_secs() : base::now_secs();
  if (secs < 0) secs = 0;
  const std::string stamp = std::to_string(secs);
  // Replacing the extension turns outbox.sqlite into outbox.sqlite.corrupt.123 for a stamp of 123,
  // and its log becomes outbox.sqlite.corrupt.123-wal.
  const fs::path quarantined = with_extension(db, ".sqlite.corrupt." + stamp);
  std::error_code rename_ec;
  fs::rename(db, quarantined, rename_ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path log = db.string() + suffix;
    if (!fs::exists(log, ec)) continue;
    std::error_code move_ec;
    if (!rename_ec) fs::rename(log, quarantined.string() + suffix, move_ec);
    if (rename_ec || move_ec) fs::remove(log, ec);
  }
  if (rename_ec) {
    std::error_code del_ec;
    fs::remove(db, del_ec);
    // A file still present would be opened again by the second attempt, so this ends with an error
    // that also carries the first cause.
    if (del_ec || fs::exists(db, ec)) {
      return base::fail(BdaOutboxError::quarantine_failed(
          db.string(), open_error.text(),
          del_ec ? del_ec.message() : std::string("file still present")));
    }
    base::log::warn(kPoolLogTarget, "[outbox] corrupt DB deleted (rename failed: " +
                                        rename_ec.message() + "): " + db.string());
  }

  // With the old file gone, salt_for picks a new salt, while the key text stays the same. There is
  // no third try.
  auto second = attempt(db, *key, o.settings);
  if (!second) return second;
  base::log::warn(kPoolLogTarget,
                  "[outbox] corrupt DB removed and fresh pool created: " + db.string());
  return second;
}

}  // namespace outbox
