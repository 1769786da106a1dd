#include "outbox/migrations.hpp"

#include <string>
#include <vector>

#include "outbox/sql_error.hpp"

namespace outbox::migrations {

namespace {

using Error = BdaOutboxError;

// This is the table as step 0 creates it; idempotency_fingerprint, metadata and waiting come from
// later steps. Adding such a column here as well would make its ALTER fail on a new database, and
// IF NOT EXISTS means an edit never reaches an existing table. Both indexes are partial: SQLite
// uses idx_outbox_drain only for queries whose condition implies state = 'pending', and
// idx_outbox_expiry leaves out rows in flight.
const char* const kOutboxTable = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY NOT NULL,
  channel TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  payload BLOB NOT NULL,
  enqueued_at INTEGER NOT NULL,
  not_before INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NULL,
  state TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  CHECK (channel IN ('ai', 'im', 'chat')),
  CHECK (state IN ('pending', 'in_flight', 'failed_terminal'))
);
CREATE INDEX IF NOT EXISTS idx_outbox_drain
  ON outbox (channel, conversation_id, not_before, enqueued_at)
  WHERE state = 'pending';
CREATE INDEX IF NOT EXISTS idx_outbox_expiry
  ON outbox (expires_at)
  WHERE state IN ('pending', 'failed_terminal');
)sql";

// The primary key allows one cursor per conversation, so moving it on means updating or replacing
// the row.
const char* const kCursorTable = R"sql(
CREATE TABLE IF NOT EXISTS im_inbox_cursor (
  conversation_id TEXT PRIMARY KEY NOT NULL,
  last_seq INTEGER NOT NULL,
  last_updated INTEGER NOT NULL
);
)sql";

// A conversation may have several gaps, but not two with the same start: a plain insert of a
// second one fails on the primary key.
const char* const kGapsTable = R"sql(
CREATE TABLE IF NOT EXISTS im_inbox_gaps (
  conversation_id TEXT NOT NULL,
  gap_start INTEGER NOT NULL,
  gap_end INTEGER NOT NULL,
  detected_at INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, gap_start)
);
)sql";

// Answers delivered through the outbox that still have to be written into
// their conversation (kept until written or expired).
const char* const kWritebacksTable = R"sql(
CREATE TABLE IF NOT EXISTS ai_writebacks (
  id TEXT PRIMARY KEY NOT NULL,
  account_id TEXT NOT NULL,
  metadata TEXT NOT NULL,
  answer TEXT NOT NULL,
  answer_message_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  not_before INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_writebacks_due ON ai_writebacks (account_id, not_before);
)sql";

// Turns of a chat (questions and answers, in the form the chat stores
// them) waiting to be written into it, in the order they were handed over.
const char* const kTurnWritesTable = R"sql(
CREATE TABLE IF NOT EXISTS turn_writes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  row TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  not_before INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_turn_writes_due ON turn_writes (account_id, not_before);
)sql";

// The local copy of the messages the user has seen or sent, in every
// account, with the decrypted text of encrypted ones (this file is the only
// place it is kept), and two full-text indexes over that text: words
// (accents folded) and trigrams (substrings, scripts without spaces). The
// indexes hold no copy of the text. The word index also holds each
// message's place as tokens (`meta`: account, kind, conversation, sender),
// so a search within a conversation or of one person is answered by the
// index alone. The local copy's code keeps the indexes in step with the
// table (not triggers: a trigger's statement makes the index write its
// pending entries at every row), and deletes their entries outright
// (secure-delete) rather than marking them.
const char* const kLocalCopyTables = R"sql(
CREATE TABLE IF NOT EXISTS local_messages (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  sender_id TEXT NULL,
  role TEXT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  extra TEXT NULL,
  stored_at INTEGER NOT NULL,
  meta TEXT GENERATED ALWAYS AS ('a' || hex(account_id) || ' k' || kind || ' c' ||
    hex(conversation_id) || ' s' || hex(coalesce(sender_id, ''))) VIRTUAL,
  CHECK (kind IN ('ai', 'team', 'dm')),
  UNIQUE (account_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_local_messages_conversation
  ON local_messages (conversation_id, created_at);
CREATE TABLE IF NOT EXISTS local_conversations (
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  title TEXT NOT NULL,
  PRIMARY KEY (account_id, kind, conversation_id)
);
CREATE TABLE IF NOT EXISTS local_copy_settings (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS local_messages_words USING fts5 (
  body, meta, content = 'local_messages', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3'
);
CREATE VIRTUAL TABLE IF NOT EXISTS local_messages_grams USING fts5 (
  body, content = 'local_messages', content_rowid = 'id',
  tokenize = 'trigram remove_diacritics 1'
);
INSERT INTO local_messages_words (local_messages_words, rank) VALUES ('secure-delete', 1);
INSERT INTO local_messages_grams (local_messages_grams, rank) VALUES ('secure-delete', 1);
)sql";

// One step: its batches run inside one transaction.
base::Result<void, Error> run_step(sql::Connection& conn, const std::vector<const char*>& batches) {
  // SQLite rolls back schema changes too, so if the third batch of step 0 fails, the tables made
  // by the first two disappear with it.
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return sql_fail(tx.error());
  for (const char* batch : batches) {
    if (auto r = conn.exec(batch); !r) return sql_fail(r.error());  // tx rolls back
  }
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  return {};
}

}  // namespace

// A new SQLite database reports 0, which is why the first step starts from 0.
base::Result<uint32_t, Error> user_version(sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return sql_fail(st.error());
  auto row = st->step();
  if (!row) return sql_fail(row.error());
  // Taking a missing row as 0 would replay the steps on a filled database, where the ALTER
  // statements fail on columns that already exist.
  if (!*row) return base::fail(Error::sql("PRAGMA user_version returned no row"));
  int64_t v = st->column_int64(0);
  // SQLite keeps this value as a signed 32-bit number, so it can be negative; the cast below would
  // turn -1 into 4294967295.
  if (v < 0 || v > UINT32_MAX) {
    return base::fail(Error::sql("user_version " + std::to_string(v) + " is out of range"));
  }
  return static_cast<uint32_t>(v);
}

base::Result<void, Error> set_user_version(sql::Connection& conn, uint32_t version) {
  if (auto r = conn.exec("PRAGMA user_version = " + std::to_string(version)); !r) {
    return sql_fail(r.error());
  }
  return {};
}

base::Result<void, Error> run_migrations(sql::Connection& conn) {
  return migrate_to(conn, kCurrentVersion);
}

base::Result<void, Error> migrate_to(sql::Connection& conn, uint32_t target) {
  auto v = user_version(conn);
  if (!v) return base::fail(v.error());
  uint32_t version = *v;
  if (version > kCurrentVersion) {
    return base::fail(Error::migration(static_cast<int32_t>(kCurrentVersion),
                                       "database at version " + std::to_string(version) +
                                           " is newer than this build (" +
                                           std::to_string(kCurrentVersion) + ")"));
  }
  struct Step {
    uint32_t from;
    std::vector<const char*> batches;
  };
  const Step steps[] = {
      {0, {kOutboxTable, kCursorTable, kGapsTable}},
      {1, {"ALTER TABLE outbox ADD COLUMN idempotency_fingerprint TEXT NULL;"}},
      {2, {"ALTER TABLE outbox ADD COLUMN metadata TEXT NULL;"}},
      {3, {kWritebacksTable}},
      {4, {kTurnWritesTable}},
      // A failed row whose failure can pass (an outage, an expired token)
      // waits for its channel to come back online.
      {5, {"ALTER TABLE outbox ADD COLUMN waiting INTEGER NOT NULL DEFAULT 0;"}},
      {6, {kLocalCopyTables}},
  };
  for (const auto& step : steps) {
    if (version != step.from || version >= target) continue;
    if (auto r = run_step(conn, step.batches); !r) return r;
    if (auto r = set_user_version(conn, step.from + 1); !r) return r;
    version = step.from + 1;
  }
  return {};
}

}  // namespace outbox::migrations
