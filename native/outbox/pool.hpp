#pragma once
// The encrypted outbox database: its key in the credential store, a pool of
// keyed SQLCipher connections, and the one opening sequence used at start
// (schema applied, an unreadable file moved aside and replaced).
//
// Start-up cost: SQLCipher derives the page key from the passphrase with
// PBKDF2-HMAC-SHA512 (256,000 rounds) for every connection keyed with it.
// We run that derivation once per pool, with the file's own salt and
// SQLCipher's default parameters, and key every connection with the raw
// derived key plus that salt. The file stays exactly what keying it with
// the passphrase produces, and opens with the passphrase alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/credential_store.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace outbox {

inline constexpr const char* kPoolLogTarget = "brindlecot_desktop_lib::outbox::pool";

template <class T>
using Result = base::Result<T, BdaOutboxError>;

// "com.brindlecot.desktop" -> "com.brindlecot.bda.outbox.v1"
std::string database_key_account(const std::string& app_identifier);

// Returns the key text of the credential-store entry, creating the entry
// (64 lower-case hex characters of 32 random bytes) when none exists.
Result<std::string> get_or_create_key_blocking(
    credentials::CredentialStore& store, const std::string& service, const std::string& account,
    base::RandomSource& random = base::OsRandom::instance());

struct PoolSettings {
  size_t max_size = 16;
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  int busy_timeout_ms = 5000;
};

// Per-connection set-up: key, check that this SQLite is SQLCipher, WAL,
// synchronous NORMAL, foreign keys on. Holds key material only in memory
// and wipes it on destruction.
class PragmaSetup {
 public:
  // Derives the page key from `passphrase` and the 16-byte file salt.
  PragmaSetup(const std::string& passphrase, const std::array<uint8_t, 16>& salt);
  ~PragmaSetup();
  PragmaSetup(const PragmaSetup&) = delete;
  PragmaSetup& operator=(const PragmaSetup&) = delete;

  // False when the key derivation failed; `setup` then refuses every connection.
  bool derived() const { return derived_; }

  sql::Result<void> setup(sql::Connection& conn, int busy_timeout_ms) const;

 private:
  std::string key_pragma_;  // PRAGMA key = "x'<key><salt>'"
  bool derived_ = false;
};

class Pool;

// A connection checked out of the pool; returns itself when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  sql::Connection& operator*() { return *conn_; }
  sql::Connection* operator->() { return &*conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, sql::Connection conn,
                   std::chrono::steady_clock::time_point created);
  std::shared_ptr<Pool> pool_;
  std::optional<sql::Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens all `max_size` connections before returning (one key derivation
  // in all). Fails with Pool and SQLite's text when one cannot be set up.
  static Result<std::shared_ptr<Pool>> build(const std::filesystem::path& path,
                                             const std::string& passphrase,
                                             PoolSettings settings = {});

  // Waits up to the connection timeout for a usable connection.
  Result<PooledConnection> get();

  size_t idle_count() const;
  size_t open_count() const;
  const std::filesystem::path& path() const { return path_; }

  // Needed by std::make_shared; use build().
  Pool(std::filesystem::path path, std::unique_ptr<PragmaSetup> setup, PoolSettings settings);

 private:
  friend class PooledConnection;
  struct Idle {
    sql::Connection conn;
    std::chrono::steady_clock::time_point created, returned;
  };
  sql::Result<sql::Connection> connect() const;
  void put_back(sql::Connection conn, std::chrono::steady_clock::time_point created);

  std::filesystem::path path_;
  std::unique_ptr<PragmaSetup> setup_;
  PoolSettings settings_;
  mutable sql::WriteTurns turns_;  // outlives every connection below
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  size_t open_ = 0;
  std::string last_error_;
};

// The 16-byte salt of an existing database file, or a fresh random salt
// when there is no file (or one too short to hold a salt); nullopt when the
// random source failed.
std::optional<std::array<uint8_t, 16>> salt_for(const std::filesystem::path& db_path,
                                                base::RandomSource& random);

// What a database file that failed to open turns out to be, looked at again
// with the key: unreadable (SQLite says it is not a database, or corrupt),
// in use by another process (busy or locked, reads or the write lock),
// readable, or not known (it could not be looked at: permissions, I/O).
enum class FileState { Unreadable, InUse, Readable, Unknown };
FileState inspect_database(const std::filesystem::path& db_path, const std::string& passphrase,
                           int busy_timeout_ms);

struct OpenOptions {
  std::optional<std::filesystem::path> data_dir;  // XDG data home; nullopt: unavailable
  std::shared_ptr<credentials::CredentialStore> store;
  std::string app_identifier;
  PoolSettings settings;
  std::function<int64_t()> now_secs;  // quarantine suffix
};

// XDG_DATA_HOME, else ~/.local/share; nullopt when neither is known.
std::optional<std::filesystem::path> default_data_dir();

// The start-up entry point: directory, key, pool, schema; a file that
// cannot be opened is quarantined and replaced once.
Result<std::shared_ptr<Pool>> open_pool_blocking(const OpenOptions& options);

}  // namespace outbox
