/*
 * Runs the outbox schema migrations against real SQLite files and checks the schema, the stored
 * version and the rows they leave behind. Each test opens its own file in a fresh temporary
 * directory, puts it into a starting state (empty, older, newer or inconsistent), calls
 * run_migrations and inspects the result through small query helpers. The starting state is a
 * table layout plus the version number set with set_user_version, and the two must agree unless
 * the test wants a failure.
 */
#include "outbox/migrations.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

using outbox_test::TempDir;

namespace {

// A plain (unencrypted) SQLite file is enough to exercise the steps.
outbox::sql::Connection open_plain(const TempDir& dir) {
  // Callers declare the TempDir before the connection, so the connection is destroyed first, while
  // the directory still exists.
  auto c = outbox::sql::Connection::open((dir.path() / "m.sqlite").string());
  EXPECT_TRUE(c);
  return std::move(c).value();
}

// Names come back in declaration order, so comparisons also catch a column in the wrong place. A
// table that does not exist gives an empty list.
std::vector<std::string> columns(outbox::sql::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  while (*st->step()) out.push_back(st->column_text(0));
  return out;
}

// Expects a query that always yields a row, as COUNT(*) does even when nothing matches.
int64_t count(outbox::sql::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

// The order matters: ALTER TABLE adds columns at the end, so a new file and an upgraded one must
// both end in this sequence. A column added by a later migration belongs last.
const std::vector<std::string> kAllColumns = {"id",         "channel",    "conversation_id",
                                              "account_id", "payload",    "enqueued_at",
                                              "not_before", "attempts",   "last_error",
                                              "state",      "expires_at", "idempotency_fingerprint",
                                              "metadata",   "waiting"};

TEST(Migrations, NewFileEndsAtTheCurrentVersionWithEverySchemaObject) {
  TempDir dir;
  auto c = open_plain(dir);
  ASSERT_TRUE(outbox::migrations::run_migrations(c));
  EXPECT_EQ(*outbox::migrations::user_version(c), outbox::migrations::kCurrentVersion);
  EXPECT_EQ(columns(c, "outbox"), kAllColumns);
  EXPECT_EQ(columns(c, "im_inbox_cursor"),
            (std::vector<std::string>{"conversation_id", "last_seq", "last_updated"}));
  EXPECT_EQ(columns(c, "im_inbox_gaps"),
            (std::vector<std::string>{"conversation_id", "gap_start", "gap_end", "detected_at"}));
  // sqlite_master keeps the text of each CREATE INDEX, so a count of 2 means both indexes exist
  // and both are partial, with a condition on state.
  EXPECT_EQ(count(c,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                  "('idx_outbox_drain','idx_outbox_expiry') AND sql LIKE '%WHERE state%'"),
            2);
  EXPECT_EQ(columns(c, "ai_writebacks"),
            (std::vector<std::string>{"id", "account_id", "metadata", "answer", "answer_message_id",
                                      "created_at", "not_before", "expires_at", "attempts",
                                      "last_error"}));
  EXPECT_EQ(columns(c, "turn_writes"),
            (std::vector<std::string>{"seq", "id", "account_id", "chat_id", "row", "created_at",
                                      "not_before", "expires_at", "attempts", "last_error"}));
}

TEST(Migrations, OlderFilesGainOnlyTheMissingColumns) {
  for (uint32_t from : {1u, 2u}) {
    TempDir dir;
    auto c = open_plain(dir);
    // The first run creates the other tables, which stay in place, so the second run below also
    // has to cope with finding them.
    ASSERT_TRUE(outbox::migrations::run_migrations(c));
    // Rebuild the older layout: version 1 had eleven columns, version 2 twelve.
    ASSERT_TRUE(c.exec("DROP TABLE outbox"));
    std::string cols =
        "id TEXT PRIMARY KEY NOT NULL, channel TEXT NOT NULL, conversation_id TEXT NOT NULL, "
        "account_id TEXT "
        "NOT NULL, payload BLOB NOT NULL, enqueued_at INTEGER NOT NULL, not_before INTEGER NOT "
        "NULL, attempts "
        "INTEGER NOT NULL DEFAULT 0, last_error TEXT NULL, state TEXT NOT NULL, expires_at INTEGER "
        "NOT NULL";
    // Without this column a file marked as version 2 would not match its number, and the final
    // column list would lack it.
    if (from == 2) cols += ", idempotency_fingerprint TEXT NULL";
    ASSERT_TRUE(c.exec("CREATE TABLE outbox (" + cols + ")"));
    ASSERT_TRUE(c.exec(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
        "not_before, state, expires_at) VALUES ('r', 'ai', 'c', 'a', x'00', 1, 1, 'pending', 2)"));
    // Dropping the table did not change the stored version, so it is set back here; otherwise the
    // next run would find a current file and add nothing.
    ASSERT_TRUE(outbox::migrations::set_user_version(c, from));
    ASSERT_TRUE(outbox::migrations::run_migrations(c)) << from;
    EXPECT_EQ(*outbox::migrations::user_version(c), outbox::migrations::kCurrentVersion);
    EXPECT_EQ(columns(c, "outbox"), kAllColumns);
    // The row inserted before the upgrade must survive it, with NULL in the two optional columns
    // and 0 in waiting.
    EXPECT_EQ(count(c,
                    "SELECT COUNT(*) FROM outbox WHERE idempotency_fingerprint IS NULL AND "
                    "metadata IS NULL AND waiting = 0"),
              1);
  }
}

TEST(Migrations, CurrentFileIsLeftAloneAndNewerFileRefused) {
  TempDir dir;
  auto c = open_plain(dir);
  ASSERT_TRUE(outbox::migrations::run_migrations(c));
  ASSERT_TRUE(outbox::migrations::run_migrations(c));
  // One above the current version 7. This number and the message expected below need updating
  // whenever kCurrentVersion rises.
  ASSERT_TRUE(outbox::migrations::set_user_version(c, 8));
  auto r = outbox::migrations::run_migrations(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "outbox migration error (target version 7): database at version 8 is newer than this "
            "build (7)");
  EXPECT_EQ(*outbox::migrations::user_version(c), 8u);
}

TEST(Migrations, AFailedStepRollsBackAndKeepsTheVersion) {
  TempDir dir;
  auto c = open_plain(dir);
  // The table already has the column that version 2 adds, while the stored version says 1, so the
  // step fails on a duplicate column.
  ASSERT_TRUE(c.exec("CREATE TABLE outbox (id TEXT, idempotency_fingerprint TEXT)"));
  ASSERT_TRUE(outbox::migrations::set_user_version(c, 1));
  auto r = outbox::migrations::run_migrations(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::Sql);
  EXPECT_NE(r.error().text().find("duplicate column name"), std::string::npos) << r.error().text();
  EXPECT_EQ(*outbox::migrations::user_version(c), 1u);
  // A transaction left open would make a later BEGIN on this connection fail.
  EXPECT_FALSE(c.in_transaction());
}

TEST(Migrations, CheckConstraintsGuardChannelAndState) {
  TempDir dir;
  auto c = open_plain(dir);
  ASSERT_TRUE(outbox::migrations::run_migrations(c));
  // Each refused case has one bad value beside a good one, so it tests a single constraint; "AI"
  // shows that the channel comparison is case-sensitive.
  struct Case {
    std::string channel, state;
    bool ok;
  } cases[] = {{"ai", "pending", true},           {"im", "in_flight", true},
               {"chat", "failed_terminal", true}, {"mail", "pending", false},
               {"AI", "pending", false},          {"ai", "done", false}};
  int n = 0;
  for (const auto& k : cases) {
    auto st = c.prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
        "not_before, state, "
        "expires_at) VALUES (?1, ?2, 'c', 'a', x'00', 1, 1, ?3, 2)");
    // Ids run r0, r1 and so on, so no insert can be refused for a repeated primary key.
    st->bind(1, "r" + std::to_string(n++)).bind(2, k.channel).bind(3, k.state);
    auto r = st->run();
    EXPECT_EQ(r.ok(), k.ok) << k.channel << "/" << k.state;
    if (!r) {
      EXPECT_NE(r.error().message.find("CHECK constraint failed"), std::string::npos);
    }
  }
}

}  // namespace
