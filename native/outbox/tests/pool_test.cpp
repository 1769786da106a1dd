/*
 * Exercises opening the encrypted outbox database end to end: making or finding its key in a
 * credential store, opening or migrating the SQLite file, moving aside a file that cannot be used,
 * and lending out pooled connections. The key store and the directory outlive a pool in the tests
 * that reopen, so a second open_pool_blocking sees what the first left behind. Inner blocks
 * matter: their closing brace returns connections and closes the pool before the next step looks
 * at the files. Failures are provoked with a broken random source, a failing key store, a lock
 * held by another connection and short timeouts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "fixtures.hpp"
#include "outbox/migrations.hpp"

using outbox_test::kAppId;
using outbox_test::options;
using outbox_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAccount = "com.brindlecot.bda.outbox.v1";

// Collects log messages while it lives. The observer captures this, so the destructor has to
// remove it before the members go; the mutex covers messages logged from other threads while has()
// searches.
struct Logs {
  std::vector<std::string> lines;
  std::mutex mu;
  int id;
  Logs() {
    id = base::log::add_observer([this](base::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  ~Logs() { base::log::remove_observer(id); }
  // Matches a whole message, not a part of one, so the expected text must be exact.
  bool has(const std::string& l) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
};

fs::path db_of(const TempDir& d) {
  return d.path() / "brindlecot" / "outbox.sqlite";
}

// Replaces whatever the path held. The stream is a temporary, so it is flushed and closed before
// the function returns and a following open sees all the bytes.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A path that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Borrows a connection only for the call; c hands it back on return. Neither the checkout nor the
// read is checked, so the pool must have a connection free.
uint32_t version_of(outbox::Pool& pool) {
  auto c = pool.get();
  return *outbox::migrations::user_version(**c);
}

// The key is stored under this name, so a change to it would make existing databases look as if
// their key were lost.
TEST(DatabaseKey, AccountIsTheIdentifierPrefixPlusTheSuffix) {
  EXPECT_EQ(outbox::database_key_account(kAppId), kAccount);
}

TEST(OpenPool, FirstRunCreatesKeyAndFileAtTheCurrentVersion) {
  TempDir dir;
  auto store = std::make_shared<credentials::MemoryStore>();
  auto pool = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_TRUE(pool) << pool.error().text();
  auto key = store->peek(kAppId, kAccount);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::exists(db_of(dir)));
  EXPECT_EQ(version_of(**pool), outbox::migrations::kCurrentVersion);
  EXPECT_EQ((*pool)->open_count(), 4u) << "every connection is opened when the pool is built";
}

TEST(OpenPool, SecondRunReusesTheKeyWithoutQuarantine) {
  TempDir dir;
  auto store = std::make_shared<credentials::MemoryStore>();
  {
    // This pool is closed at the end of the block, so the second open starts from the files and
    // the stored key alone.
    auto pool = outbox::open_pool_blocking(options(dir.path(), store));
    ASSERT_TRUE(pool);
    auto c = (*pool)->get();
    ASSERT_TRUE((*c)->exec("INSERT INTO im_inbox_cursor VALUES ('c', 7, 1)"));
  }
  auto key = store->peek(kAppId, kAccount);
  Logs logs;
  auto pool = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(store->peek(kAppId, kAccount), key);
  auto c = (*pool)->get();
  auto st = (*c)->prepare("SELECT last_seq FROM im_inbox_cursor");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), 7);
  // A quarantined file would sit beside the database with corrupt in its name.
  for (auto& p : fs::directory_iterator(db_of(dir).parent_path())) {
    EXPECT_EQ(p.path().string().find("corrupt"), std::string::npos);
  }
}

TEST(OpenPool, FileIsEncryptedAndOpensWithThePassphraseAlone) {
  TempDir dir;
  auto store = std::make_shared<credentials::MemoryStore>();
  {
    auto pool = outbox::open_pool_blocking(options(dir.path(), store));
    ASSERT_TRUE(pool);
    auto c = (*pool)->get();
    ASSERT_TRUE((*c)->exec("INSERT INTO im_inbox_cursor VALUES ('plain-marker', 1, 1)"));
    // Moves the row from the write-ahead log into the main file. Without this the search below
    // could miss the marker only because it was still in the log.
    ASSERT_TRUE((*c)->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  EXPECT_EQ(read_file(db_of(dir)).find("plain-marker"), std::string::npos);
  // An unencrypted SQLite database begins with this text.
  EXPECT_EQ(read_file(db_of(dir)).find("SQLite format 3"), std::string::npos);

  // Opening succeeds even without the key, because SQLite does not read the file until a statement
  // needs it; prepare is where it fails.
  auto conn = outbox::sql::Connection::open(db_of(dir).string());
  ASSERT_TRUE(conn);
  auto unkeyed = conn->prepare("SELECT COUNT(*) FROM sqlite_master");
  EXPECT_FALSE(unkeyed) << "without the key the file is not a database";

  auto keyed = outbox::sql::Connection::open(db_of(dir).string());
  // The key has to be given before the first read. No other cipher setting is passed, which is
  // what shows that the passphrase is enough.
  ASSERT_TRUE(keyed->exec("PRAGMA key = '" + *store->peek(kAppId, kAccount) + "'"));
  auto st = keyed->prepare("SELECT conversation_id FROM im_inbox_cursor");
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "plain-marker");
}

TEST(OpenPool, AFileKeyedWithThePassphraseOpens) {
  TempDir dir;
  auto store = std::make_shared<credentials::MemoryStore>();
  // Same length and alphabet as a generated key, stored beforehand so that the open uses it
  // instead of making one.
  const std::string key(64, 'a');
  ASSERT_TRUE(store->set({kAppId, kAccount}, key));
  fs::create_directories(db_of(dir).parent_path());
  {
    auto c = outbox::sql::Connection::open(db_of(dir).string());
    ASSERT_TRUE(c->exec("PRAGMA key = '" + key + "'"));
    // Version 0 with a table already present: the file is readable and only behind, so it is
    // migrated in place rather than moved aside.
    ASSERT_TRUE(c->exec("CREATE TABLE marker (x); PRAGMA user_version = 0;"));
  }
  auto pool = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(version_of(**pool), outbox::migrations::kCurrentVersion);
  EXPECT_FALSE(fs::exists(db_of(dir).string() + ".corrupt.1718000000"));
}

// Each case's prepare leaves a file that the following open cannot use. The open must still
// succeed, with the old file kept under the corrupt name and a new one at the current version in
// its place.
TEST(OpenPool, UnreadableFilesAreQuarantinedAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, credentials::MemoryStore&)> prepare;
  } cases[] = {
      {"key lost while the file stays",
       [](const TempDir& d, credentials::MemoryStore& store) {
         // The file is made under a key that lives in another store and goes with it. The store
         // used for the open under test stays empty, so a new key is generated that does not fit
         // the file.
         auto other = std::make_shared<credentials::MemoryStore>();
         ASSERT_TRUE(outbox::open_pool_blocking(options(d.path(), other)));
         (void)store;
       }},
      {"not a database",
       [](const TempDir& d, credentials::MemoryStore&) {
         write_file(db_of(d), std::string(4096, 'x'));
       }},
      {"newer schema",
       [](const TempDir& d, credentials::MemoryStore& store) {
         // The deleter does nothing, since the caller owns the store. Using the caller's store
         // keeps the key right, so a version one above the current is the only reason to refuse
         // the file.
         auto p = outbox::open_pool_blocking(options(
             d.path(), std::shared_ptr<credentials::CredentialStore>(&store, [](auto*) {})));
         ASSERT_TRUE(p);
         auto c = (*p)->get();
         ASSERT_TRUE(
             outbox::migrations::set_user_version(**c, outbox::migrations::kCurrentVersion + 1));
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = std::make_shared<credentials::MemoryStore>();
    c.prepare(dir, *store);
    // Starts after prepare, which opens a pool itself in two of the cases, so the line found below
    // comes from the open under test.
    Logs logs;
    auto pool = outbox::open_pool_blocking(options(dir.path(), store));
    ASSERT_TRUE(pool) << c.name << ": " << pool.error().text();
    EXPECT_EQ(version_of(**pool), outbox::migrations::kCurrentVersion) << c.name;
    EXPECT_TRUE(fs::exists(dir.path() / "brindlecot" / "outbox.sqlite.corrupt.1718000000"))
        << c.name;
    EXPECT_TRUE(
        logs.has("[outbox] corrupt DB removed and fresh pool created: " + db_of(dir).string()))
        << c.name;
  }
}

// A file another process holds is not this build's to move aside: the
// open fails with SQLite's busy error and every row stays where it was.
TEST(OpenPool, AFileHeldByAnotherProcessIsLeftAlone) {
  TempDir dir;
  auto store = std::make_shared<credentials::MemoryStore>();
  {
    auto pool = outbox::open_pool_blocking(options(dir.path(), store));
    ASSERT_TRUE(pool);
    auto c = (*pool)->get();
    // Written and closed before the lock is taken; this is the row looked for at the end.
    ASSERT_TRUE((*c)->exec("INSERT INTO im_inbox_cursor VALUES ('kept', 7, 1)"));
  }
  {
    auto other = outbox::sql::Connection::open(db_of(dir).string());
    ASSERT_TRUE(other->exec("PRAGMA key = '" + *store->peek(kAppId, kAccount) + "'"));
    // In write-ahead mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking
    // mode, set before the transaction begins, keeps them out altogether.
    ASSERT_TRUE(other->exec("PRAGMA locking_mode = EXCLUSIVE"));
    ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));

    auto held = options(dir.path(), store);
    // Both waits are cut so the refusal comes soon. The busy wait of 100 ms is the shorter one,
    // and the text checked below is about the lock.
    held.settings.busy_timeout_ms = 100;
    held.settings.connection_timeout = std::chrono::milliseconds(300);
    auto pool = outbox::open_pool_blocking(held);
    ASSERT_FALSE(pool) << "a held file does not open";
    EXPECT_NE(pool.error().text().find("locked"), std::string::npos) << pool.error().text();
    for (auto& p : fs::directory_iterator(db_of(dir).parent_path())) {
      EXPECT_EQ(p.path().string().find("corrupt"), std::string::npos) << p.path();
    }
    // With the exclusive locking mode a commit does not release the file; closing the connection
    // at the end of the block does, so the reopening has to come after it.
    ASSERT_TRUE(other->exec("COMMIT"));
  }
  auto reopened = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto c = (*reopened)->get();
  auto st = (*c)->prepare("SELECT last_seq FROM im_inbox_cursor WHERE conversation_id = 'kept'");
  ASSERT_TRUE(*st->step()) << "the row is still there";
}

TEST(DatabaseSalt, AFailedRandomSourceGivesNoSalt) {
  struct Broken final : base::RandomSource {
    bool fill(uint8_t*, size_t) override { return false; }
  } broken;
  TempDir dir;
  // A missing file needs fresh random bytes, so the failing source leaves nothing to return.
  EXPECT_FALSE(outbox::salt_for(dir.path() / "missing.sqlite", broken));
  write_file(dir.path() / "existing.sqlite", std::string(32, 's'));
  auto salt = outbox::salt_for(dir.path() / "existing.sqlite", broken);
  ASSERT_TRUE(salt) << "an existing file's salt needs no randomness";
  // The file is filled with s, so an s at the front shows that the salt was read from it.
  EXPECT_EQ((*salt)[0], 's');
}

// A program that stopped with its last writes still in the write-ahead
// log, whose key is then lost: the quarantined copy opens with the old key
// and still holds those writes.
TEST(OpenPool, AQuarantinedCopyKeepsTheWritesInItsLog) {
  TempDir running, crashed;
  auto store = std::make_shared<credentials::MemoryStore>();
  {
    auto pool = outbox::open_pool_blocking(options(running.path(), store));
    ASSERT_TRUE(pool) << pool.error().text();
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (**c).exec("CREATE TABLE marker(v TEXT); INSERT INTO marker VALUES ('last write')"));
    ASSERT_TRUE(fs::exists(db_of(running).string() + "-wal"));
    // The files as a crash leaves them: the log not yet written back.
    fs::create_directories(db_of(crashed).parent_path());
    // Copied while the pool is still open: closing the last connection would write the log back
    // into the database and delete it. The empty suffix is the database itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::copy_file(db_of(running).string() + suffix, db_of(crashed).string() + suffix);
    }
  }
  // Finds the key stored by the first open; it is needed below to read the copy.
  auto key = outbox::get_or_create_key_blocking(*store, kAppId, kAccount);
  ASSERT_TRUE(key);

  // An empty store plays the lost key: a new one is generated, the crashed database cannot be read
  // with it, and it is moved aside.
  auto other_key = std::make_shared<credentials::MemoryStore>();
  auto fresh = outbox::open_pool_blocking(options(crashed.path(), other_key));
  ASSERT_TRUE(fresh) << fresh.error().text();
  const fs::path copy = crashed.path() / "brindlecot" / "outbox.sqlite.corrupt.1718000000";
  ASSERT_TRUE(fs::exists(copy));

  // Built directly on the copy with the old key, without going through open_pool_blocking. SQLite
  // looks for the log at the database's name plus -wal, so the log has to be moved under the
  // copy's name for the table to be found.
  auto old = outbox::Pool::build(copy, *key, outbox::PoolSettings{});
  ASSERT_TRUE(old) << old.error().text();
  auto c = (*old)->get();
  ASSERT_TRUE(c) << c.error().text();
  auto st = (**c).prepare("SELECT v FROM marker");
  ASSERT_TRUE(st) << "the table written last is in the copy";
  auto row = st->step();
  // The step gives a result that holds whether there is a row, so both the call and the row are
  // checked.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->column_text(0), "last write");
}

TEST(OpenPool, KeyringFailuresLeaveTheFileUntouched) {
  TempDir dir;
  write_file(db_of(dir), "existing bytes");
  auto store = std::make_shared<credentials::MemoryStore>();
  // A store that cannot be read is not the same as one without the key. Generating a key at this
  // point would make an existing database unreadable and send it to quarantine.
  store->fail_get("secret service not running");
  auto r = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "keyring entry com.brindlecot.bda.outbox.v1 is unavailable: secret service not running");
  EXPECT_EQ(read_file(db_of(dir)), "existing bytes");
  EXPECT_EQ(store->size(), 0u) << "no key is generated when the store cannot be read";

  // With reads working again the entry is simply absent, so a key is generated and the failure
  // moves to storing it.
  store->fail_get(std::nullopt);
  store->fail_set("read-only keyring");
  auto w = outbox::open_pool_blocking(options(dir.path(), store));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, outbox::BdaOutboxError::Kind::KeyringBackend);
}

TEST(OpenPool, RandomSourceFailureIsAKeyringBackendError) {
  struct Broken : base::RandomSource {
    bool fill(uint8_t*, size_t) override { return false; }
  } broken;
  credentials::MemoryStore store;
  // The store works and is empty, so the random source is reached; its failure must leave no entry
  // behind.
  auto r = outbox::get_or_create_key_blocking(store, kAppId, kAccount, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::KeyringBackend);
  EXPECT_EQ(store.size(), 0u);
}

TEST(OpenPool, NoDataDirectoryIsAnIoError) {
  auto o = options("/", std::make_shared<credentials::MemoryStore>());
  o.data_dir = std::nullopt;
  auto r = outbox::open_pool_blocking(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "outbox storage I/O error: data_dir unavailable");
}

TEST(Pool, CheckoutWaitsAndTimesOutWhenAllConnectionsAreTaken) {
  TempDir dir;
  auto o = options(dir.path(), std::make_shared<credentials::MemoryStore>(), 2);
  // Two connections and a 150 ms wait: a and b take both, so the third get waits that long and
  // then fails.
  o.settings.connection_timeout = std::chrono::milliseconds(150);
  auto pool = outbox::open_pool_blocking(o);
  ASSERT_TRUE(pool);
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a && b);
  auto c = (*pool)->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, outbox::BdaOutboxError::Kind::Pool);
  { auto released = std::move(a).value(); }
  // Moving a's connection into the block's local ended its loan at the closing brace. The other
  // one is still out with b, so this has to be the returned one.
  EXPECT_TRUE((*pool)->get()) << "a returned connection is handed out again";
}

TEST(Pool, AWriterWaitsForTheLockUntilItsHolderEndsOrTheBusyTimeout) {
  // Commits and RollsBack free the lock after about 50 ms, well inside the 300 ms busy timeout, so
  // the waiter gets it. Keeps holds on past the timeout, so the waiter fails.
  enum class Holder { Commits, RollsBack, Keeps };
  for (Holder holder : {Holder::Commits, Holder::RollsBack, Holder::Keeps}) {
    TempDir dir;
    auto o = options(dir.path(), std::make_shared<credentials::MemoryStore>(), 2);
    o.settings.busy_timeout_ms = 300;
    auto pool = outbox::open_pool_blocking(o);
    ASSERT_TRUE(pool);
    auto first = (*pool)->get();
    auto second = (*pool)->get();
    // Declared after the connections, so a transaction still open at the end of the pass is
    // destroyed before the connection it uses goes back.
    auto held = outbox::sql::Transaction::begin_immediate(**first);
    ASSERT_TRUE(held);
    // Filled in by the other thread, so it may be read only after the join.
    std::optional<outbox::sql::Result<outbox::sql::Transaction>> waited;
    std::thread waiter(
        [&] { waited.emplace(outbox::sql::Transaction::begin_immediate(**second)); });
    // Gives the waiter time to run into the lock. Should it start later, the outcome is the same:
    // the lock is free by then, or still held in the Keeps case.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (holder == Holder::Commits) {
      ASSERT_TRUE(held->commit());
    } else if (holder == Holder::RollsBack) {
      held->rollback();
    }
    waiter.join();
    if (holder == Holder::Keeps) {
      ASSERT_FALSE(*waited) << "gives up after the busy timeout";
      EXPECT_EQ(waited->error().message, "database is locked");
    } else {
      EXPECT_TRUE(*waited) << waited->error().message;
    }
  }
}

TEST(Pool, ManyWritersOfBothKindsAllGetTheirTurn) {
  // Immediate transactions and single writing statements from more threads
  // than connections: each waits its turn at the gate, none fails.
  TempDir dir;
  auto pool = outbox::open_pool_blocking(
      options(dir.path(), std::make_shared<credentials::MemoryStore>(), 4));
  ASSERT_TRUE(pool);
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE((*conn)->exec("CREATE TABLE t (n INTEGER)"));
  }
  // 12 threads with 60 writes each share 4 connections and make 720 rows. By (t + i) % 2 half of
  // each thread's writes go each way, 360 of each kind in all.
  constexpr int kThreads = 12, kEach = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it; the rest is shared by reference and
    // outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Taken and returned on each turn, so the threads queue for connections as well as for the
        // write lock.
        auto conn = (*pool)->get();
        if (!conn) {
          ++failures;
          continue;
        }
        if ((t + i) % 2) {
          auto tx = outbox::sql::Transaction::begin_immediate(**conn);
          // The count and the insert run under the lock taken when the transaction began, so no
          // other writer comes between them.
          auto st = (*conn)->prepare("INSERT INTO t (n) SELECT count(*) FROM t");
          if (!tx || !st || !st->run() || !tx->commit()) ++failures;
        } else {
          auto st = (*conn)->prepare("INSERT INTO t (n) VALUES (?1)");
          if (!st || !st->bind(1, int64_t{i}).run()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto conn = (*pool)->get();
  auto st = (*conn)->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  // Counting the rows also catches a write that reported success and was lost.
  EXPECT_EQ(st->column_int64(0), kThreads * kEach);
}

}  // namespace
