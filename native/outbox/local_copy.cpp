/*
 * Keeps a searchable SQLite copy of chat messages and conversation titles, with two full-text
 * indexes beside the message table. JSON arguments are converted first, then store, remove,
 * search, open, wipe and settings each work on the connection they are given. Writers turn on
 * overwriting of freed pages, open an immediate transaction, change index entries and table rows
 * together through Indexer, and commit at the end. Settings stores the owner that store, remove,
 * search and open demand, and wipe can delete it again. Search gathers candidates from the word
 * index, falls back to substrings, then loads one page with snippets.
 */
#include "outbox/local_copy.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "outbox/local_query.hpp"
#include "outbox/sql_error.hpp"

namespace lc = outbox::local_copy;

// Checks only shape and types; content rules such as blank ids, known kinds and size limits are
// left to validate, which store runs first. A missing `messages` is an error, while an empty array
// is accepted.
lc::StoreArgs base::FromJson<lc::StoreArgs>::convert(const base::json& v) {
  base::require_object(v, "StoreArgs");
  lc::StoreArgs a;
  a.account_id = base::field<std::string>(v, "account_id");
  const auto& messages = v.find("messages");
  if (messages == v.end()) throw base::ConvertError("missing field `messages`");
  if (!messages->is_array()) base::throw_invalid_type(*messages, "a sequence");
  for (const auto& m : *messages) {
    base::require_object(m, "Message");
    lc::Message out;
    out.kind = base::field<std::string>(m, "kind");
    out.conversation_id = base::field<std::string>(m, "conversation_id");
    out.id = base::field<std::string>(m, "id");
    out.sender_id = base::optional_field<std::string>(m, "sender_id");
    out.role = base::optional_field<std::string>(m, "role");
    out.text = base::field<std::string>(m, "text");
    out.created_at = base::field<int64_t>(m, "created_at");
    // A message without a version counts as version 0, so it replaces a stored row only if that
    // row's version is 0 or lower.
    out.version = base::optional_field<int64_t>(m, "version").value_or(0);
    out.extra = base::optional_field<base::json>(m, "extra");
    a.messages.push_back(std::move(out));
  }
  // Unlike `messages`, this list may be absent or null; both leave it empty, and store then
  // touches no titles.
  if (auto c = v.find("conversations"); c != v.end() && !c->is_null()) {
    if (!c->is_array()) base::throw_invalid_type(*c, "a sequence");
    for (const auto& e : *c) {
      base::require_object(e, "Conversation");
      a.conversations.push_back({base::field<std::string>(e, "kind"),
                                 base::field<std::string>(e, "id"),
                                 base::field<std::string>(e, "title")});
    }
  }
  return a;
}

// The initialisers are positional, so their order must follow the field order of the struct. Which
// combinations of fields are allowed is decided in remove.
lc::RemoveArgs base::FromJson<lc::RemoveArgs>::convert(const base::json& v) {
  base::require_object(v, "RemoveArgs");
  return {base::field<std::string>(v, "account_id"),
          base::optional_field<std::vector<std::string>>(v, "ids"),
          base::optional_field<std::string>(v, "kind"),
          base::optional_field<std::string>(v, "conversation_id"),
          base::optional_field<std::vector<std::string>>(v, "except"),
          base::optional_field<int64_t>(v, "before")};
}

// An absent `prefix` means true. The limit is taken as given here, and search brings it into its
// range.
lc::SearchArgs base::FromJson<lc::SearchArgs>::convert(const base::json& v) {
  base::require_object(v, "SearchArgs");
  lc::SearchArgs a;
  a.query = base::field<std::string>(v, "query");
  a.prefix = base::optional_field<bool>(v, "prefix").value_or(true);
  a.account_ids = base::optional_field<std::vector<std::string>>(v, "account_ids");
  a.kinds = base::optional_field<std::vector<std::string>>(v, "kinds");
  a.sender_id = base::optional_field<std::string>(v, "sender_id");
  a.conversation_id = base::optional_field<std::string>(v, "conversation_id");
  a.from = base::optional_field<int64_t>(v, "from");
  a.to = base::optional_field<int64_t>(v, "to");
  a.limit = base::optional_field<uint32_t>(v, "limit").value_or(20);
  a.offset = base::optional_field<uint32_t>(v, "offset").value_or(0);
  return a;
}

// Without a limit 50 messages are asked for; open clamps whatever arrives here.
lc::OpenArgs base::FromJson<lc::OpenArgs>::convert(const base::json& v) {
  base::require_object(v, "OpenArgs");
  return {base::field<std::string>(v, "account_id"), base::field<std::string>(v, "kind"),
          base::field<std::string>(v, "conversation_id"),
          base::optional_field<uint32_t>(v, "limit").value_or(50),
          base::optional_field<int64_t>(v, "before")};
}

// With neither `account_id` nor `keep_accounts`, the result asks wipe to empty the whole copy.
lc::WipeArgs base::FromJson<lc::WipeArgs>::convert(const base::json& v) {
  base::require_object(v, "WipeArgs");
  return {base::optional_field<std::string>(v, "account_id"),
          base::optional_field<std::vector<std::string>>(v, "keep_accounts"),
          base::optional_field<bool>(v, "forget_owner").value_or(false)};
}

// Both fields may be absent; settings then changes nothing and reports the retention in force.
lc::SettingsArgs base::FromJson<lc::SettingsArgs>::convert(const base::json& v) {
  base::require_object(v, "SettingsArgs");
  return {base::optional_field<std::string>(v, "user_id"),
          base::optional_field<std::string>(v, "retention")};
}

namespace outbox::local_copy {

namespace {

using Error = BdaOutboxError;

// An empty string has no non-blank character either, so it counts as blank. Only ASCII white space
// is considered.
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// These names go into the index's `meta` tokens as they are, without hex, so a new kind must be a
// plain run of letters to remain one token.
bool is_kind(const std::string& k) {
  return k == "ai" || k == "team" || k == "dm";
}

Result<base::Unit> check_kind(const std::string& k) {
  if (is_kind(k)) return base::Unit{};
  return base::fail(Error::invalid_argument("kind must be 'ai', 'team' or 'dm', got '" + k + "'"));
}

// ---- settings -----------------------------------------------------------

Result<std::optional<std::string>> read_setting(sql::Connection& c, const char* key) {
  // A missing key is an empty optional and not an error, so callers can tell "never set" from a
  // failed read.
  auto st = c.prepare("SELECT value FROM local_copy_settings WHERE key = ?1");
  if (!st) return sql_fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->column_text(0)};
}

// Inserts the key or overwrites its value. Settings calls it inside its own transaction, so the
// value appears together with any wiping done in the same call.
Result<base::Unit> write_setting(sql::Connection& c, const char* key, const std::string& value) {
  auto st = c.prepare(
      "INSERT INTO local_copy_settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st) return sql_fail(st.error());
  if (auto r = st->bind(1, key).bind(2, value).run(); !r) return sql_fail(r.error());
  return base::Unit{};
}

// A setting that is missing, or holds a text retention_from does not know, reads as All, so
// nothing is dropped because of it.
Result<Retention> read_retention(sql::Connection& c) {
  auto v = read_setting(c, "retention");
  if (!v) return base::fail(v.error());
  if (!*v) return Retention::All;
  return retention_from(**v).value_or(Retention::All);
}

// Stores, reads and searches need a signed-in owner: nothing is kept or
// shown between a sign-out and the next sign-in.
Result<base::Unit> require_owner(sql::Connection& c) {
  // Only the presence of an owner is tested. Settings writes the key, and wipe with `forget_owner`
  // deletes it.
  auto owner = read_setting(c, "owner");
  if (!owner) return base::fail(owner.error());
  if (!*owner) return base::fail(Error::no_session_context());
  return base::Unit{};
}

// With secure_delete on, SQLite overwrites deleted content with zeros instead of just marking its
// space free. The setting belongs to the connection, so each writing function applies it to the
// one it is handed, ahead of its transaction.
Result<base::Unit> overwrite_freed(sql::Connection& c) {
  if (auto r = c.exec("PRAGMA secure_delete = ON"); !r) return sql_fail(r.error());
  return base::Unit{};
}

// ---- statements built with a variable number of parameters ---------------

// Numbered parameters collected while a statement's text is built.
class Params {
 public:
  // The value is stored first, so the new size is its 1-based number: the first call returns "?1",
  // the second "?2". Because placeholders are numbered, the pieces of SQL may be joined in another
  // order than they were built, provided they all use the same Params.
  std::string add(std::string value) {
    values_.emplace_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  std::string add(int64_t value) {
    values_.emplace_back(value);
    return "?" + std::to_string(values_.size());
  }
  // Two values added to an empty Params give "?1, ?2". No values give an empty text, and SQLite
  // reads the resulting "IN ()" as matching nothing.
  std::string list(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
      if (!out.empty()) out += ", ";
      out += add(v);
    }
    return out;
  }
  // Leaves the collected values in place, so one Params can fill several statements that share a
  // condition; wipe_where relies on this.
  void bind(sql::Statement& st) const {
    for (size_t i = 0; i < values_.size(); ++i) {
      // SQLite counts parameters from 1, the vector from 0.
      const int index = static_cast<int>(i + 1);
      if (const auto* s = std::get_if<std::string>(&values_[i]))
        st.bind(index, *s);
      else
        st.bind(index, std::get<int64_t>(values_[i]));
    }
  }

 private:
  std::vector<std::variant<std::string, int64_t>> values_;
};

// ---- store --------------------------------------------------------------

Result<base::Unit> validate(const StoreArgs& a) {
  // Runs over the whole batch before store writes anything, and the first bad entry rejects all of
  // it with an error naming the problem.
  if (blank(a.account_id))
    return base::fail(Error::invalid_argument("account_id must be non-empty"));
  if (a.messages.size() > kMaxBatch)
    return base::fail(Error::invalid_argument("a batch holds at most " + std::to_string(kMaxBatch) +
                                              " messages, got " +
                                              std::to_string(a.messages.size())));
  for (const auto& m : a.messages) {
    if (auto k = check_kind(m.kind); !k) return k;
    if (blank(m.id)) return base::fail(Error::invalid_argument("a message id must be non-empty"));
    if (blank(m.conversation_id))
      return base::fail(
          Error::invalid_argument("message " + m.id + ": conversation_id must be non-empty"));
    // The size is in UTF-8 bytes, not characters, so text outside ASCII reaches the limit with
    // fewer characters.
    if (m.text.size() > kMaxTextBytes)
      return base::fail(Error::invalid_argument("message " + m.id + ": its text is longer than " +
                                                std::to_string(kMaxTextBytes) + " bytes"));
    if (m.extra && !m.extra->is_object())
      return base::fail(Error::invalid_argument("message " + m.id + ": extra must be an object"));
    // Measured on the dumped form because that is the text store writes to the column.
    if (m.extra && base::dump(*m.extra).size() > kMaxExtraBytes)
      return base::fail(Error::invalid_argument("message " + m.id + ": extra is longer than " +
                                                std::to_string(kMaxExtraBytes) + " bytes"));
  }
  // Titles are held to the same kinds and non-blank ids as messages; the title text itself may be
  // empty.
  for (const auto& c : a.conversations) {
    if (auto k = check_kind(c.kind); !k) return k;
    if (blank(c.id))
      return base::fail(Error::invalid_argument("a conversation id must be non-empty"));
  }
  return base::Unit{};
}

// The hex digits of a text's UTF-8 bytes, as SQLite's hex() gives them.
std::string hex_of(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would be negative and index
  // outside the digits.
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// A message's place as the word index's tokens: what the table's generated
// `meta` column holds (the two must agree).
std::string meta_of(std::string_view account, std::string_view kind, std::string_view conversation,
                    const std::optional<std::string>& sender) {
  // Account "a1", kind "dm", conversation "c" and no sender give "a6131 kdm c63 s". Hex keeps
  // spaces and punctuation in an id from splitting it into several tokens, and the leading letter
  // keeps an account from matching a conversation with the same id. place_tokens builds its search
  // terms the same way.
  return "a" + hex_of(account) + " k" + std::string(kind) + " c" + hex_of(conversation) + " s" +
         hex_of(sender.value_or(""));
}

// Keeps both full-text indexes in step with the table, row by row, inside
// the caller's transaction: a row's entries go in once it is written and
// out before it changes or goes. Values are bound, never selected into the
// index: a statement that may write several rows opens a savepoint, and
// the index then writes its pending entries at every row.
class Indexer {
 public:
  // Prepares every statement once so that a batch can reuse them for each row. The first failure
  // is returned and no Indexer is handed out.
  static Result<Indexer> prepare(sql::Connection& c) {
    Indexer x;
    // The positions are fixed: 0 and 1 insert into the word and gram index, 2 and 3 delete from
    // them, and 4 reads a row. Add, remove and run address them by number, so a reordering here
    // must be made there too.
    const char* texts[] = {
        "INSERT INTO local_messages_words (rowid, body, meta) VALUES (?1, ?2, ?3)",
        "INSERT INTO local_messages_grams (rowid, body) VALUES (?1, ?2)",
        "INSERT INTO local_messages_words (local_messages_words, rowid, body, meta) VALUES "
        "('delete', ?1, ?2, ?3)",
        "INSERT INTO local_messages_grams (local_messages_grams, rowid, body) VALUES ('delete', "
        "?1, ?2)",
        "SELECT body, meta FROM local_messages WHERE id = ?1"};
    for (const char* t : texts) {
      auto st = c.prepare(t);
      if (!st) return sql_fail(st.error());
      x.statements_.push_back(std::move(*st));
    }
    return x;
  }
  // The body and meta passed in must equal what the table holds for this row, because a later
  // removal reads them back from the table.
  Result<base::Unit> add(int64_t rowid, const std::string& body, const std::string& meta) {
    return run(0, rowid, body, meta);
  }
  // An FTS5 'delete' has to be given the very values that were indexed. Other values would leave
  // stale entries behind and damage the index.
  Result<base::Unit> remove(int64_t rowid, const std::string& body, const std::string& meta) {
    return run(2, rowid, body, meta);
  }
  // Removes the entries of a row as the table holds it.
  Result<base::Unit> remove(int64_t rowid) {
    // Must run before the table row is changed or deleted, since it takes the indexed values from
    // that row.
    auto& read = statements_[4];
    read.reset();
    read.bind(1, rowid);
    auto row = read.step();
    if (!row) return sql_fail(row.error());
    // A row that does not exist has nothing to take out, so this is success. That also makes a
    // rowid listed twice harmless in delete_rows.
    if (!*row) return base::Unit{};
    // Both texts are copied out before the reset, which ends access to the current row.
    const std::string body = read.column_text(0), meta = read.column_text(1);
    read.reset();
    return remove(rowid, body, meta);
  }

 private:
  Result<base::Unit> run(size_t first, int64_t rowid, const std::string& body,
                         const std::string& meta) {
    // The pair lies at `first` and `first + 1`: 0 for inserting, 2 for deleting. Each statement is
    // reset before binding so that it can run again for the next row.
    auto& words = statements_[first];
    words.reset();
    if (auto r = words.bind(1, rowid).bind(2, body).bind(3, meta).run(); !r)
      return sql_fail(r.error());
    auto& grams = statements_[first + 1];
    grams.reset();
    if (auto r = grams.bind(1, rowid).bind(2, body).run(); !r) return sql_fail(r.error());
    return base::Unit{};
  }
  std::vector<sql::Statement> statements_;
};

// The rows `where` selects, with their index entries (and, with `titles`,
// the conversation titles it selects too: its columns must be theirs).
Result<int64_t> wipe_where(sql::Connection& c, const std::string& where, const Params& p,
                           bool titles = true);

// Deletes rows with their index entries.
Result<int64_t> delete_rows(sql::Connection& c, const std::vector<int64_t>& rowids) {
  // Expects the caller's transaction to be open: index entries and rows go in separate statements,
  // and only a common commit keeps them in step.
  auto index = Indexer::prepare(c);
  if (!index) return base::fail(index.error());
  auto del = c.prepare("DELETE FROM local_messages WHERE id = ?1");
  if (!del) return sql_fail(del.error());
  int64_t removed = 0;
  for (int64_t id : rowids) {
    // The index goes first because it reads the old text from the row that the next statement
    // deletes.
    if (auto r = index->remove(id); !r) return base::fail(r.error());
    del->reset();
    auto n = del->bind(1, id).run();
    if (!n) return sql_fail(n.error());
    removed += *n;
  }
  return removed;
}

}  // namespace

// An unknown text gives nullopt and leaves the choice to the caller: settings refuses it,
// read_retention falls back to All.
std::optional<Retention> retention_from(std::string_view text) {
  if (text == "all") return Retention::All;
  if (text == "90_days") return Retention::Days90;
  if (text == "none") return Retention::None;
  return std::nullopt;
}

// The inverse of retention_from. These names are stored in the settings table and returned to
// callers, so both functions must know the same texts.
const char* retention_name(Retention r) {
  switch (r) {
    case Retention::All:
      return "all";
    case Retention::Days90:
      return "90_days";
    case Retention::None:
      return "none";
  }
  // Reached only by a value outside the enumerators.
  return "all";
}

Result<base::json> store(sql::Connection& c, const StoreArgs& a, int64_t now_ms) {
  // Arguments are checked before the owner, so a malformed batch is reported as such even when
  // nobody is signed in.
  if (auto v = validate(a); !v) return base::fail(v.error());
  if (auto o = require_owner(c); !o) return base::fail(o.error());
  auto retention = read_retention(c);
  if (!retention) return base::fail(retention.error());
  // With retention off nothing is written, titles included, and every message counts as skipped.
  if (*retention == Retention::None)
    return base::json{{"stored", 0}, {"skipped", a.messages.size()}};
  // The smallest int64 as cutoff means that no message can be older than it, so the test in the
  // loop needs no separate case for All.
  const int64_t cutoff = *retention == Retention::Days90 ? now_ms - kNinetyDaysMs
                                                         : std::numeric_limits<int64_t>::min();
  if (auto r = overwrite_freed(c); !r) return base::fail(r.error());

  // Immediate mode takes the write lock at the start, so no other writer can add or change a
  // message between the look-up and the write that depends on it. Each early return below leaves
  // before the commit.
  auto tx = sql::Transaction::begin_immediate(c);
  if (!tx) return sql_fail(tx.error());
  auto index = Indexer::prepare(c);
  if (!index) return base::fail(index.error());
  // A message is identified by account and message id alone. If it arrives with another kind or
  // conversation, the same row is moved there and no second one is made.
  auto find = c.prepare(
      "SELECT id, version, kind, conversation_id, sender_id, body FROM local_messages WHERE "
      "account_id = ?1 AND message_id = ?2");
  auto insert = c.prepare(
      "INSERT INTO local_messages (account_id, kind, conversation_id, message_id, sender_id, role, "
      "body, created_at, version, extra, stored_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11)");
  auto update = c.prepare(
      "UPDATE local_messages SET kind = ?2, conversation_id = ?3, sender_id = ?4, role = ?5, body "
      "= ?6, created_at = ?7, version = ?8, extra = ?9, stored_at = ?10 WHERE id = ?1");
  if (!find) return sql_fail(find.error());
  if (!insert) return sql_fail(insert.error());
  if (!update) return sql_fail(update.error());
  int64_t stored = 0, skipped = 0;
  for (const auto& m : a.messages) {
    // A message exactly at the cutoff is kept, which matches the strict comparison settings uses
    // when it deletes old rows.
    if (m.created_at < cutoff) {
      ++skipped;
      continue;
    }
    const auto extra =
        m.extra ? std::optional<std::string>(base::dump(*m.extra)) : std::optional<std::string>();
    find->reset();
    find->bind(1, a.account_id).bind(2, m.id);
    auto found = find->step();
    if (!found) return sql_fail(found.error());
    if (!*found) {
      insert->reset();
      insert->bind(1, a.account_id)
          .bind(2, m.kind)
          .bind(3, m.conversation_id)
          .bind(4, m.id)
          .bind(5, m.sender_id)
          .bind(6, m.role)
          .bind(7, m.text)
          .bind(8, m.created_at)
          .bind(9, m.version)
          .bind(10, extra)
          .bind(11, now_ms);
      if (auto r = insert->run(); !r) return sql_fail(r.error());
      const auto meta = meta_of(a.account_id, m.kind, m.conversation_id, m.sender_id);
      // The rowid is read right after the table insert, before the index inserts run, because
      // those could change what last_insert_rowid reports.
      if (auto r = index->add(c.last_insert_rowid(), m.text, meta); !r)
        return base::fail(r.error());
      ++stored;
      continue;
    }
    const int64_t rowid = find->column_int64(0);
    // Only a strictly older version is refused. With version 3 stored, an incoming 2 is skipped,
    // while another 3 is written again and can still bring a new role or extra.
    if (m.version < find->column_int64(1)) {
      find->reset();
      ++skipped;  // older than the version kept
      continue;
    }
    // What the indexes hold of it: its text and its place.
    const bool reindex =
        find->column_text(2) != m.kind || find->column_text(3) != m.conversation_id ||
        find->column_optional_text(4) != m.sender_id || find->column_text(5) != m.text;
    // The comparison above reads this statement's current row, so the reset has to wait until it
    // is done.
    find->reset();
    // Removal comes before the update because it reads the old body and meta from the table. After
    // the update it would find the new ones, which were never indexed.
    if (reindex) {
      if (auto r = index->remove(rowid); !r) return base::fail(r.error());
    }
    update->reset();
    update->bind(1, rowid)
        .bind(2, m.kind)
        .bind(3, m.conversation_id)
        .bind(4, m.sender_id)
        .bind(5, m.role)
        .bind(6, m.text)
        .bind(7, m.created_at)
        .bind(8, m.version)
        .bind(9, extra)
        .bind(10, now_ms);
    if (auto r = update->run(); !r) return sql_fail(r.error());
    // The new entries go in once the row is written. If just the role, time, version or extra
    // changed, the indexes are left alone.
    if (reindex) {
      const auto meta = meta_of(a.account_id, m.kind, m.conversation_id, m.sender_id);
      if (auto r = index->add(rowid, m.text, meta); !r) return base::fail(r.error());
    }
    ++stored;
  }
  // Titles are written even if every message of the batch was skipped by version or age. The WHERE
  // on the upsert spares a write when the title is unchanged.
  if (!a.conversations.empty()) {
    auto title = c.prepare(
        "INSERT INTO local_conversations (account_id, kind, conversation_id, title) VALUES (?1, "
        "?2, ?3, ?4) ON CONFLICT (account_id, kind, conversation_id) DO UPDATE SET title = "
        "excluded.title WHERE title IS NOT excluded.title");
    if (!title) return sql_fail(title.error());
    for (const auto& conv : a.conversations) {
      title->reset();
      title->bind(1, a.account_id).bind(2, conv.kind).bind(3, conv.id).bind(4, conv.title);
      if (auto r = title->run(); !r) return sql_fail(r.error());
    }
  }
  // A little merging of the indexes' segments with every batch: a query
  // looks a word up in every segment, and many small ones make each search
  // (and each snippet) slower.
  for (const char* merge :
       {"INSERT INTO local_messages_words (local_messages_words, rank) VALUES ('merge', 64)",
        "INSERT INTO local_messages_grams (local_messages_grams, rank) VALUES ('merge', 64)"}) {
    // Runs inside the batch's transaction, so a failed merge also keeps the messages from being
    // committed.
    if (auto r = c.exec(merge); !r) return sql_fail(r.error());
  }
  // Rows, titles and both indexes become visible together here.
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  return base::json{{"stored", stored}, {"skipped", skipped}};
}

// ---- remove -------------------------------------------------------------

Result<base::json> remove(sql::Connection& c, const RemoveArgs& a) {
  if (blank(a.account_id))
    return base::fail(Error::invalid_argument("account_id must be non-empty"));
  const bool by_ids = a.ids.has_value();
  const bool by_conversation = a.conversation_id.has_value();
  // Equal flags mean that both forms were given or neither was, and each is refused.
  if (by_ids == by_conversation)
    return base::fail(
        Error::invalid_argument("give either ids or a conversation (kind and conversation_id)"));
  // Kind is needed only to name a conversation. In the form with ids, `kind`, `except` and
  // `before` are not looked at.
  if (by_conversation) {
    if (!a.kind) return base::fail(Error::invalid_argument("missing field `kind`"));
    if (auto k = check_kind(*a.kind); !k) return base::fail(k.error());
  }
  if (auto o = require_owner(c); !o) return base::fail(o.error());
  if (auto r = overwrite_freed(c); !r) return base::fail(r.error());

  auto tx = sql::Transaction::begin_immediate(c);
  if (!tx) return sql_fail(tx.error());
  // The rowids are collected first and deleted afterwards, so no select is walking the table while
  // its rows disappear.
  std::vector<int64_t> doomed;
  if (by_ids) {
    auto st = c.prepare("SELECT id FROM local_messages WHERE account_id = ?1 AND message_id = ?2");
    if (!st) return sql_fail(st.error());
    for (const auto& id : *a.ids) {
      st->reset();
      st->bind(1, a.account_id).bind(2, id);
      auto row = st->step();
      if (!row) return sql_fail(row.error());
      // An id that is not stored is passed over, and shows only as a smaller count in the answer.
      if (*row) doomed.push_back(st->column_int64(0));
    }
  } else {
    std::unordered_set<std::string> keep;
    // The exceptions are tested in code, not as SQL parameters, so the length of the list does not
    // run into SQLite's limit on bound values.
    if (a.except) keep.insert(a.except->begin(), a.except->end());
    auto st = c.prepare(
        "SELECT id, message_id FROM local_messages WHERE account_id = ?1 AND kind = ?2 AND "
        "conversation_id = ?3 AND (?4 IS NULL OR created_at < ?4)");
    if (!st) return sql_fail(st.error());
    st->bind(1, a.account_id).bind(2, *a.kind).bind(3, *a.conversation_id);
    // A null ?4 makes the date condition true for every row; otherwise only messages strictly
    // older than `before` are chosen.
    if (a.before)
      st->bind(4, *a.before);
    else
      st->bind_null(4);
    for (;;) {
      auto row = st->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      if (!keep.count(st->column_text(1))) doomed.push_back(st->column_int64(0));
    }
  }
  auto removed = delete_rows(c, doomed);
  if (!removed) return base::fail(removed.error());
  if (by_conversation && !a.except) {
    auto title = c.prepare(
        "DELETE FROM local_conversations WHERE account_id = ?1 AND kind = ?2 AND conversation_id "
        "= ?3");
    if (!title) return sql_fail(title.error());
    if (auto r = title->bind(1, a.account_id).bind(2, *a.kind).bind(3, *a.conversation_id).run();
        !r)
      return sql_fail(r.error());
  }
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  return base::json{{"removed", *removed}};
}

// ---- search -------------------------------------------------------------

namespace {

// The newest matches a ranking looks at: relevance orders these, older
// matches follow by time. Bounds a common word's cost.
constexpr int64_t kRankWindow = 200;
// The most tokens FTS5 may put in a snippet. Snippets made by manual_snippet are measured in bytes
// instead.
constexpr int kSnippetTokens = 14;
// Private-use characters around a match in a snippet.
const std::string kOpen = "\xEE\x80\x80";   // U+E000
// fts_snippets writes the same two characters as char(57344) and char(57345), which are 0xE000 and
// 0xE001. They must stay equal, because segments splits the text at these bytes.
const std::string kClose = "\xEE\x80\x81";  // U+E001

// A hit before its display data is loaded. Search can sort, merge and page these small records and
// read full rows for the requested page alone.
struct Candidate {
  int64_t rowid = 0;
  int64_t created_at = 0;
  // Set only for matches from the word index; the other two sources leave it at 0 and are ordered
  // by time.
  double score = 0;
  // Decides which index is asked for the snippet. A Like match has no index behind it and gets
  // manual_snippet.
  enum class From { Words, Grams, Like } from = From::Words;
};

// The filters as SQL over the table `m`: all of them, or (`place` false,
// where the word index's own tokens already hold to the place) the dates.
std::string filters(const SearchArgs& a, Params& p, bool place = true) {
  // Each condition starts with " AND", so the result can follow any existing condition and is
  // empty without filters. The values join the caller's Params, which must be the one bound to
  // that statement. Both date bounds are inclusive.
  std::string w;
  if (a.from) w += " AND m.created_at >= " + p.add(*a.from);
  if (a.to) w += " AND m.created_at <= " + p.add(*a.to);
  if (!place) return w;
  // "+": not through the table's indexes. The search goes through the
  // full-text index newest first and stops at its limit; looking its
  // candidates up by conversation would test the text of each message there.
  if (a.account_ids) w += " AND +m.account_id IN (" + p.list(*a.account_ids) + ")";
  if (a.kinds) w += " AND +m.kind IN (" + p.list(*a.kinds) + ")";
  if (a.sender_id) w += " AND +m.sender_id = " + p.add(*a.sender_id);
  if (a.conversation_id) w += " AND +m.conversation_id = " + p.add(*a.conversation_id);
  return w;
}

// The place filters as a match on the `meta` tokens (see the schema):
// " AND {meta} : (a… OR a…) AND …", empty without filters.
std::string place_tokens(const SearchArgs& a) {
  // Accounts "a1" with kinds "ai" and "dm" give " AND {meta} : (a6131) AND {meta} : (kai OR kdm)",
  // with each term passed through fts_string. Values of one filter are alternatives; separate
  // filters must all hold.
  std::string out;
  auto any_of = [&](const std::vector<std::string>& values, const char* prefix, bool hex) {
    std::string group;
    for (const auto& v : values) {
      if (!group.empty()) group += " OR ";
      group += fts_string(prefix + (hex ? hex_of(v) : v));
    }
    // An empty list still produces a group, made from "-", so the condition is not silently
    // dropped.
    out += " AND {meta} : (" + (group.empty() ? fts_string("-") : group) + ")";
  };
  if (a.account_ids) any_of(*a.account_ids, "a", true);
  // Kinds are not turned into hex because meta_of stores them plainly; the other three are.
  if (a.kinds) any_of(*a.kinds, "k", false);
  if (a.conversation_id) any_of({*a.conversation_id}, "c", true);
  if (a.sender_id) any_of({*a.sender_id}, "s", true);
  return out;
}

// Relevance (bm25, higher is better) weighed up to twice for a message of
// today, fading over weeks: a strong older match still beats a weak new one.
double weigh(double bm25, int64_t created_at, int64_t now_ms) {
  // FTS5 gives better matches a more negative bm25, so the sign is turned. The factor is 2 today,
  // 1.5 after 14 days and 1.25 after 42. A relevance of 5 at 42 days scores 6.25 and beats a
  // relevance of 3 from today, which scores 6.
  const double relevance = -bm25;
  // A time in the future counts as age 0. Without the floor a negative age could push the factor
  // beyond 2 or make the divisor zero.
  const double age_days =
      std::max<double>(0, static_cast<double>(now_ms - created_at) / 86'400'000.0);
  return relevance * (1.0 + 1.0 / (1.0 + age_days / 14.0));
}

// The SQL must select the rowid first, the creation time second and, for `with_rank`, bm25 third.
// Rows stay in the order the statement yields them, and `p` must be the Params its text was built
// with.
Result<std::vector<Candidate>> run_candidates(sql::Connection& c, const std::string& sql,
                                              const Params& p, Candidate::From from, bool with_rank,
                                              int64_t now_ms) {
  auto st = c.prepare(sql);
  if (!st) return sql_fail(st.error());
  p.bind(*st);
  std::vector<Candidate> out;
  for (;;) {
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    Candidate k;
    k.rowid = st->column_int64(0);
    k.created_at = st->column_int64(1);
    k.from = from;
    if (with_rank) {
      k.score = weigh(st->column_double(2), k.created_at, now_ms);
    }
    out.push_back(k);
  }
  return out;
}

// Turns a marked text into pieces with a match flag. "ab", open, "cd", close, "e" becomes "ab"
// false, "cd" true, "e" false. An empty text gives no pieces, and a match that is never closed
// runs to the end.
std::vector<base::json> segments(const std::string& marked) {
  std::vector<base::json> out;
  size_t i = 0;
  bool match = false;
  while (i <= marked.size()) {
    // Only the marker that can come next is looked for, so the flag alternates strictly.
    const std::string& marker = match ? kClose : kOpen;
    size_t next = marked.find(marker, i);
    const size_t end = next == std::string::npos ? marked.size() : next;
    if (end > i) {
      // Two matches with nothing between them arrive as neighbours with the same flag, since empty
      // pieces are dropped. They are joined into one piece.
      if (!out.empty() && out.back()["match"].get<bool>() == match)
        out.back()["text"] = out.back()["text"].get<std::string>() + marked.substr(i, end - i);
      else
        out.push_back(base::json{{"text", marked.substr(i, end - i)}, {"match", match}});
    }
    if (next == std::string::npos) break;
    i = next + marker.size();
    match = !match;
  }
  return out;
}

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so letters such
// as "É" and "é" remain different here.
char lower(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Returns a byte offset, or npos. An empty needle is never found, which manual_snippet depends on:
// a match of length 0 would keep its loop from advancing.
size_t find_folded(const std::string& hay, const std::string& needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == lower(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string::npos;
}

// Steps back over UTF-8 continuation bytes so that a cut never splits a character. In a two-byte
// character at 0, index 1 becomes 0. An index at the end of the text is returned as it is.
size_t char_start(const std::string& s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// A snippet of a match found by LIKE: some text around the first term found,
// every term in it marked.
std::string manual_snippet(const std::string& text, const std::vector<std::string>& terms) {
  size_t first = std::string::npos;
  // npos is the largest size_t, so min ignores the terms that were not found.
  for (const auto& t : terms) first = std::min(first, find_folded(text, t, 0));
  // With no term found by this ASCII folding, the snippet shows the start of the text, without
  // marks.
  if (first == std::string::npos) first = 0;
  // The window runs from 60 bytes before the match to 120 after its start, each end moved back to
  // a character boundary. A match at 100 gives about 40 to 220; one at 30 starts at 0.
  const size_t start = char_start(text, first > 60 ? first - 60 : 0);
  const size_t stop = char_start(text, std::min(text.size(), first + 120));
  std::string window = text.substr(start, stop - start);
  std::string out = start > 0 ? "…" : "";
  for (size_t i = 0; i < window.size();) {
    size_t best = std::string::npos, len = 0;
    for (const auto& t : terms) {
      size_t at = find_folded(window, t, i);
      // The earliest match wins, and among those at one position the longest: with "ab" and "abc"
      // both found at the same place, all of "abc" is marked.
      if (at < best || (at == best && t.size() > len)) best = at, len = t.size();
    }
    if (best == std::string::npos) {
      out += window.substr(i);
      break;
    }
    out.append(window, i, best - i).append(kOpen).append(window, best, len).append(kClose);
    i = best + len;
  }
  if (stop < text.size()) out += "…";
  return out;
}

// The query must be the one that found the rows, as FTS5 marks what that query matches. Rows it
// does not match are absent from the map, and search makes their snippet by hand.
Result<std::unordered_map<int64_t, std::string>> fts_snippets(sql::Connection& c, const char* table,
                                                              const std::string& query,
                                                              const std::vector<int64_t>& rowids) {
  std::unordered_map<int64_t, std::string> out;
  // Also keeps an empty gram query from being run when no hit came from that index.
  if (rowids.empty()) return out;
  // One row at a time: the index goes straight to a rowid it is given,
  // where a list of them would have it evaluate the whole query again.
  const std::string t(table);
  // A table name cannot be a bound parameter, so it is spliced in; search passes only its two
  // constant names. Column 0 is the body, so the meta tokens never show up in a snippet.
  auto st = c.prepare("SELECT snippet(" + t + ", 0, char(57344), char(57345), '…', " +
                      std::to_string(kSnippetTokens) + ") FROM " + t + " WHERE " + t +
                      " MATCH ?1 AND rowid = ?2");
  if (!st) return sql_fail(st.error());
  for (int64_t id : rowids) {
    st->reset();
    st->bind(1, query).bind(2, id);
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (*row) out[id] = st->column_text(0);
  }
  return out;
}

}  // namespace

Result<base::json> search(sql::Connection& c, const SearchArgs& a, int64_t now_ms) {
  if (a.kinds)
    for (const auto& k : *a.kinds)
      if (auto v = check_kind(k); !v) return base::fail(v.error());
  // A limit of 0 becomes 1, and one of 500 becomes 100.
  const uint32_t limit = std::clamp<uint32_t>(a.limit, 1, 100);
  if (auto o = require_owner(c); !o) return base::fail(o.error());
  const SearchTerms terms = build_search(a.query, a.prefix);
  base::json none{{"hits", base::json::array()}, {"next_offset", nullptr}};
  // A query without usable terms is an ordinary empty answer, not an error.
  if (terms.empty()) return none;
  // One more than the page needs, to learn whether another page follows: offset 40 and limit 20
  // give 61. The cast comes first so that the sum does not wrap in 32 bits.
  const size_t wanted = static_cast<size_t>(a.offset) + limit + 1;

  // Words: the newest matches, ranked.
  // The typed words in the text only; the place filters as the word index's
  // own tokens (so a filtered search stops early too).
  const std::string words_match = "{body} : (" + terms.words + ")" + place_tokens(a);
  std::vector<Candidate> found;
  {
    Params p;
    const std::string q = p.add(words_match);
    // Only the dates are added as SQL, because place_tokens already put the other filters into the
    // match.
    const std::string where = filters(a, p, false);
    // The ranked window, and beyond it (paging deep) older matches by time.
    const std::string window = p.add(std::max<int64_t>(kRankWindow, static_cast<int64_t>(wanted)));
    auto words = run_candidates(
        c,
        "SELECT m.id, m.created_at, bm25(local_messages_words) FROM local_messages_words JOIN "
        "local_messages m ON m.id = local_messages_words.rowid WHERE local_messages_words MATCH " +
            q + where + " ORDER BY local_messages_words.rowid DESC LIMIT " + window,
        p, Candidate::From::Words, true, now_ms);
    if (!words) return base::fail(words.error());
    found = std::move(*words);
    const auto ranked =
        found.begin() + std::min<long>(kRankWindow, static_cast<long>(found.size()));
    // Only the first 200 are sorted by score, ties going to the newer message. Anything after them
    // keeps the index order, highest rowid first.
    std::stable_sort(found.begin(), ranked, [](const Candidate& x, const Candidate& y) {
      if (x.score != y.score) return x.score > y.score;
      return x.created_at > y.created_at;
    });
  }

  // Substrings, where the words fail: one term that is no word's start (the
  // middle of a word), or a term of a script written without spaces (a
  // word there is a whole run of text). Newest first. (Several terms none
  // of whose words match are rarely pieces of words, and looking for all of
  // them inside every message is the slowest search there is.)
  const bool unspaced = std::any_of(terms.terms.begin(), terms.terms.end(), [](const auto& t) {
    // Any byte with its high bit set counts, so one accented letter triggers the substring search
    // just as a script without spaces does.
    return std::any_of(t.begin(), t.end(), [](char ch) { return (ch & 0x80) != 0; });
  });
  // For non-ASCII terms this runs even when words were found, and adds to them. For plain ASCII it
  // runs only if a single term found nothing.
  if (unspaced || (found.empty() && terms.terms.size() == 1)) {
    Params p;
    std::string sql;
    std::string like;
    if (!terms.grams.empty()) {
      const std::string q = p.add(terms.grams);
      for (const auto& pat : terms.short_patterns)
        like += " AND m.body LIKE " + p.add(pat) + " ESCAPE '\\'";
      // The place filters are needed as SQL here, since the gram index holds just the body and has
      // no meta column.
      const std::string where = filters(a, p);
      // Up to found.size() of these rows may repeat word matches. Asking for that many more leaves
      // enough new ones after the duplicates are dropped.
      sql =
          "SELECT m.id, m.created_at FROM local_messages_grams JOIN local_messages m ON m.id = "
          "local_messages_grams.rowid WHERE local_messages_grams MATCH " +
          q + like + where + " ORDER BY local_messages_grams.rowid DESC LIMIT " +
          p.add(static_cast<int64_t>(wanted + found.size()));
    } else {
      // Without grams no index can help, so the patterns are tested against the message table
      // itself, starting from the highest rowid. The "WHERE 1" lets each condition begin with AND.
      for (const auto& pat : terms.short_patterns)
        like += " AND m.body LIKE " + p.add(pat) + " ESCAPE '\\'";
      const std::string where = filters(a, p);
      sql = "SELECT m.id, m.created_at FROM local_messages m WHERE 1" + like + where +
            " ORDER BY m.id DESC LIMIT " + p.add(static_cast<int64_t>(wanted + found.size()));
    }
    auto more = run_candidates(c, sql, p,
                               terms.grams.empty() ? Candidate::From::Like : Candidate::From::Grams,
                               false, now_ms);
    if (!more) return base::fail(more.error());
    // A message both searches found keeps its word entry, with its score and snippet source; just
    // the new rowids are appended, after all word matches.
    std::unordered_set<int64_t> seen;
    for (const auto& k : found) seen.insert(k.rowid);
    // The SQL ordered by rowid, which is the order of storing. Messages stored late can be older,
    // so they are put in order of their own time.
    std::stable_sort(more->begin(), more->end(), [](const Candidate& x, const Candidate& y) {
      return x.created_at > y.created_at;
    });
    for (const auto& k : *more)
      if (!seen.count(k.rowid)) found.push_back(k);
  }

  // An offset at or past the end yields no hits and a null next_offset, which ends the paging.
  if (found.size() <= a.offset) return none;
  // With offset 40 and limit 20, 61 candidates give an end of 60 and a next offset of 60. With 55
  // the end is 55 and there is no next page.
  const size_t end = std::min(found.size(), static_cast<size_t>(a.offset) + limit);
  std::vector<Candidate> page(found.begin() + a.offset, found.begin() + static_cast<long>(end));

  std::vector<int64_t> by_words, by_grams;
  for (const auto& k : page) {
    if (k.from == Candidate::From::Words) by_words.push_back(k.rowid);
    if (k.from == Candidate::From::Grams) by_grams.push_back(k.rowid);
  }
  auto word_snips = fts_snippets(c, "local_messages_words", words_match, by_words);
  if (!word_snips) return base::fail(word_snips.error());
  auto gram_snips = fts_snippets(c, "local_messages_grams", terms.grams, by_grams);
  if (!gram_snips) return base::fail(gram_snips.error());

  // A fresh Params, so numbering starts at ?1 again for this statement.
  Params p;
  std::string ids;
  for (const auto& k : page) ids += (ids.empty() ? "" : ", ") + p.add(k.rowid);
  // The left join keeps messages whose conversation has no stored title; their title is null.
  auto st = c.prepare(
      "SELECT m.id, m.account_id, m.kind, m.conversation_id, m.message_id, m.sender_id, m.role, "
      "m.created_at, t.title, m.body FROM local_messages m LEFT JOIN local_conversations t ON "
      "t.account_id = m.account_id AND t.kind = m.kind AND t.conversation_id = m.conversation_id "
      "WHERE m.id IN (" +
      ids + ")");
  if (!st) return sql_fail(st.error());
  p.bind(*st);
  // An IN list promises no order, so rows are kept by rowid and put back into the page's order
  // below.
  std::unordered_map<int64_t, base::json> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    const int64_t rowid = st->column_int64(0);
    std::string marked;
    if (auto w = word_snips->find(rowid); w != word_snips->end())
      marked = w->second;
    else if (auto g = gram_snips->find(rowid); g != gram_snips->end())
      marked = g->second;
    else
      marked = manual_snippet(st->column_text(9), terms.terms);
    auto text_or_null = [&](int i) {
      return st->column_is_null(i) ? base::json(nullptr) : base::json(st->column_text(i));
    };
    rows[rowid] = base::json{{"account_id", st->column_text(1)},
                             {"kind", st->column_text(2)},
                             {"conversation_id", st->column_text(3)},
                             {"id", st->column_text(4)},
                             {"sender_id", text_or_null(5)},
                             {"role", text_or_null(6)},
                             {"created_at", st->column_int64(7)},
                             {"title", text_or_null(8)},
                             {"snippet", segments(marked)}};
  }
  // A candidate whose row the last select did not return is left out, so a page can be shorter
  // than its limit.
  base::json hits = base::json::array();
  for (const auto& k : page)
    if (auto r = rows.find(k.rowid); r != rows.end()) hits.push_back(std::move(r->second));
  base::json next =
      found.size() > end ? base::json(static_cast<int64_t>(end)) : base::json(nullptr);
  return base::json{{"hits", std::move(hits)}, {"next_offset", std::move(next)}};
}

// ---- open ---------------------------------------------------------------

Result<base::json> open(sql::Connection& c, const OpenArgs& a) {
  if (blank(a.account_id))
    return base::fail(Error::invalid_argument("account_id must be non-empty"));
  if (auto k = check_kind(a.kind); !k) return base::fail(k.error());
  if (auto o = require_owner(c); !o) return base::fail(o.error());
  // A limit of 0 becomes 1. The signed 64-bit type leaves room for the extra row requested below.
  const int64_t limit = std::clamp<int64_t>(a.limit, 1, 5000);
  // Newest first, so the limit cuts off the oldest messages; the page is turned round before it is
  // returned.
  auto st = c.prepare(
      "SELECT message_id, sender_id, role, body, created_at, version, extra FROM local_messages "
      "WHERE account_id = ?1 AND kind = ?2 AND conversation_id = ?3 AND (?4 IS NULL OR created_at "
      "< ?4) ORDER BY created_at DESC, id DESC LIMIT ?5");
  if (!st) return sql_fail(st.error());
  // One row beyond the limit is requested just to detect that older messages remain.
  st->bind(1, a.account_id).bind(2, a.kind).bind(3, a.conversation_id).bind(5, limit + 1);
  if (a.before)
    st->bind(4, *a.before);
  else
    st->bind_null(4);
  base::json messages = base::json::array();
  bool more = false;
  for (;;) {
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    // With a limit of 50, reading a 51st row sets `more`, and that row is not returned.
    if (static_cast<int64_t>(messages.size()) == limit) {
      more = true;
      break;
    }
    base::json extra = nullptr;
    if (!st->column_is_null(6)) {
      // Stored by this module from an object; one that does not parse is left out.
      if (auto parsed = base::parse(st->column_text(6))) extra = std::move(*parsed);
    }
    messages.push_back(base::json{
        {"id", st->column_text(0)},
        {"sender_id", st->column_is_null(1) ? base::json(nullptr) : base::json(st->column_text(1))},
        {"role", st->column_is_null(2) ? base::json(nullptr) : base::json(st->column_text(2))},
        {"text", st->column_text(3)},
        {"created_at", st->column_int64(4)},
        {"version", st->column_int64(5)},
        {"extra", std::move(extra)}});
  }
  // Callers receive the page oldest first.
  std::reverse(messages.begin(), messages.end());
  auto title = c.prepare(
      "SELECT title FROM local_conversations WHERE account_id = ?1 AND kind = ?2 AND "
      "conversation_id = ?3");
  if (!title) return sql_fail(title.error());
  title->bind(1, a.account_id).bind(2, a.kind).bind(3, a.conversation_id);
  auto has = title->step();
  if (!has) return sql_fail(has.error());
  return base::json{{"messages", std::move(messages)},
                    {"title", *has ? base::json(title->column_text(0)) : base::json(nullptr)},
                    {"more", more}};
}

// ---- wipe ---------------------------------------------------------------

namespace {

// Everything: the index entries go at once ('delete-all'), then the rows.
Result<int64_t> wipe_all(sql::Connection& c) {
  // 'delete-all' empties an index without being given the old texts, so the row-by-row removal of
  // delete_rows is not needed. The caller's transaction ties it to the deletes that follow.
  for (const char* step :
       {"INSERT INTO local_messages_words (local_messages_words) VALUES ('delete-all')",
        "INSERT INTO local_messages_grams (local_messages_grams) VALUES ('delete-all')"}) {
    if (auto r = c.exec(step); !r) return sql_fail(r.error());
  }
  auto del = c.prepare("DELETE FROM local_messages");
  if (!del) return sql_fail(del.error());
  auto n = del->run();
  if (!n) return sql_fail(n.error());
  if (auto r = c.exec("DELETE FROM local_conversations"); !r) return sql_fail(r.error());
  // Counts messages only; deleted titles are not included.
  return *n;
}

// The rows `where` selects (and, with `titles`, the conversation titles it
// selects too: its columns must be the titles' own).
Result<int64_t> wipe_where(sql::Connection& c, const std::string& where, const Params& p,
                           bool titles) {
  auto st = c.prepare("SELECT id FROM local_messages WHERE " + where);
  if (!st) return sql_fail(st.error());
  p.bind(*st);
  std::vector<int64_t> doomed;
  for (;;) {
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    doomed.push_back(st->column_int64(0));
  }
  auto n = delete_rows(c, doomed);
  // A failure is passed on, and without `titles` the count is already the final result.
  if (!n || !titles) return n;
  auto del = c.prepare("DELETE FROM local_conversations WHERE " + where);
  if (!del) return sql_fail(del.error());
  // The second statement has the same condition, so the same values fit its placeholders.
  p.bind(*del);
  if (auto r = del->run(); !r) return sql_fail(r.error());
  return n;
}

// A given account wins, then a non-empty list of accounts to keep. Everything else, an empty keep
// list included, empties the whole copy.
Result<int64_t> wipe_in(sql::Connection& c, const WipeArgs& a) {
  Params p;
  if (a.account_id) {
    if (blank(*a.account_id))
      return base::fail(Error::invalid_argument("account_id must be non-empty"));
    // The condition adds its value to `p` while the arguments are evaluated. As `p` is passed by
    // reference, wipe_where sees it filled.
    return wipe_where(c, "account_id = " + p.add(*a.account_id), p);
  }
  if (a.keep_accounts && !a.keep_accounts->empty())
    return wipe_where(c, "account_id NOT IN (" + p.list(*a.keep_accounts) + ")", p);
  return wipe_all(c);
}

}  // namespace

// Needs no owner, unlike store, remove, search and open, so the copy can still be cleared when
// nobody is signed in.
Result<base::json> wipe(sql::Connection& c, const WipeArgs& a) {
  if (a.account_id && a.keep_accounts)
    return base::fail(Error::invalid_argument("give account_id or keep_accounts, not both"));
  if (auto r = overwrite_freed(c); !r) return base::fail(r.error());
  auto tx = sql::Transaction::begin_immediate(c);
  if (!tx) return sql_fail(tx.error());
  auto n = wipe_in(c, a);
  if (!n) return base::fail(n.error());
  // Part of the same transaction, so the owner is forgotten only if the wipe is committed too.
  // After that, calls that need an owner fail until settings stores one.
  if (a.forget_owner) {
    if (auto r = c.exec("DELETE FROM local_copy_settings WHERE key = 'owner'"); !r)
      return sql_fail(r.error());
  }
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  // Comes after the commit, because a checkpoint cannot run inside the connection's own write
  // transaction.
  flush_log(c);
  return base::json{{"removed", *n}};
}

// Moves the write-ahead log into the database and cuts the log to zero length, so deleted text
// does not linger in it. The result is ignored on purpose, and callers treat their work as done
// either way.
void flush_log(sql::Connection& c) {
  // Busy (a reader holds the log) is not an error here: the next checkpoint
  // overwrites those pages.
  (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- settings -----------------------------------------------------------

Result<base::json> settings(sql::Connection& c, const SettingsArgs& a, int64_t now_ms) {
  // Both arguments are checked before the transaction starts, so a bad retention cannot leave a
  // new owner behind.
  std::optional<Retention> wanted;
  if (a.retention) {
    wanted = retention_from(*a.retention);
    if (!wanted)
      return base::fail(Error::invalid_argument(
          "retention must be 'all', '90_days' or 'none', got '" + *a.retention + "'"));
  }
  if (a.user_id && blank(*a.user_id))
    return base::fail(Error::invalid_argument("user_id must be non-empty"));
  if (auto r = overwrite_freed(c); !r) return base::fail(r.error());
  auto tx = sql::Transaction::begin_immediate(c);
  if (!tx) return sql_fail(tx.error());
  bool owner_changed = false, wiped = false;
  if (a.user_id) {
    auto owner = read_setting(c, "owner");
    if (!owner) return base::fail(owner.error());
    // Two optionals are compared, so a missing owner also counts as a change. Signing in again as
    // the stored owner leaves the copy alone.
    if (*owner != a.user_id) {
      owner_changed = true;
      // Someone else's copy (a sign-out that did not finish wiping) goes first.
      if (*owner) {
        // Comes before the new owner is written, in one transaction, so the new owner never sees
        // the previous one's messages. The retention setting survives, as wipe_all does not touch
        // the settings table.
        if (auto n = wipe_all(c); !n) return base::fail(n.error());
        wiped = true;
      }
      if (auto w = write_setting(c, "owner", *a.user_id); !w) return base::fail(w.error());
    }
  }
  if (wanted) {
    if (auto w = write_setting(c, "retention", retention_name(*wanted)); !w)
      return base::fail(w.error());
    // Choosing none clears what is already stored at once, while store refuses whatever comes
    // later.
    if (*wanted == Retention::None) {
      if (auto n = wipe_all(c); !n) return base::fail(n.error());
      wiped = true;
    }
  }
  // Read back inside the transaction, so it reflects the value just written, the earlier one, or
  // the default All.
  auto retention = read_retention(c);
  if (!retention) return base::fail(retention.error());
  // What is older than 90 days goes when that is chosen and at every sign-in
  // (a store takes nothing older, so the copy never holds much beyond it).
  if (*retention == Retention::Days90 && (wanted || a.user_id)) {
    Params p;
    // `titles` is false because the condition is on a message's time, so conversation titles stay
    // even when all their messages go.
    auto n = wipe_where(c, "created_at < " + p.add(now_ms - kNinetyDaysMs), p, false);
    if (!n) return base::fail(n.error());
    wiped = wiped || *n > 0;
  }
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  // The log is flushed only if messages may have been deleted, and after the commit, as in wipe.
  if (wiped) flush_log(c);
  return base::json{{"retention", retention_name(*retention)}, {"owner_changed", owner_changed}};
}

}  // namespace outbox::local_copy
