#pragma once
// The local copy of the user's messages: AI-chat turns, team-chat messages
// and direct messages of every account, as the web client read them (the
// text of encrypted ones decrypted), kept in the outbox's encrypted
// database so they can be searched and shown before the backend answers,
// or when it cannot.
//
// Every function takes a connection of the outbox pool (or any connection
// to a file migrated to the current schema) and runs on the caller's
// thread. Texts never reach a log or an error. Writes set SQLite's
// secure_delete on their connection, so what is removed or replaced is
// overwritten in the file, not only unlinked.
//
// The copy belongs to one user at a time (the owner, set at sign-in);
// everything but wipe and settings answers NoSessionContext without one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace outbox::local_copy {

template <class T>
using Result = base::Result<T, BdaOutboxError>;

// What is kept: everything, the last 90 days, or nothing.
enum class Retention { All, Days90, None };
std::optional<Retention> retention_from(std::string_view text);  // "all", "90_days", "none"
const char* retention_name(Retention r);

inline constexpr size_t kMaxBatch = 2000;
inline constexpr size_t kMaxTextBytes = 1 << 20;
inline constexpr size_t kMaxExtraBytes = 65536;
inline constexpr int64_t kNinetyDaysMs = 90LL * 24 * 60 * 60 * 1000;

struct Message {
  std::string kind;  // "ai", "team" or "dm"
  std::string conversation_id;
  std::string id;
  std::optional<std::string> sender_id, role;
  std::string text;
  int64_t created_at = 0;  // Unix ms
  // Later versions replace earlier ones; an older one handed over late is
  // ignored (an edit seen before the original).
  int64_t version = 0;
  // What a view needs to show the message beside its text (a JSON object).
  std::optional<base::json> extra;
};

struct Conversation {
  std::string kind, id, title;
};

struct StoreArgs {
  std::string account_id;
  std::vector<Message> messages;
  std::vector<Conversation> conversations;
};

// Removes messages by id, or a conversation's messages (all, or all but
// `except`, created before `before`: what a complete read of the
// conversation from the backend no longer holds).
struct RemoveArgs {
  std::string account_id;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> kind, conversation_id;
  std::optional<std::vector<std::string>> except;
  std::optional<int64_t> before;
};

struct SearchArgs {
  std::string query;
  // The last word is still being typed: it matches as a word's start.
  bool prefix = true;
  std::optional<std::vector<std::string>> account_ids, kinds;
  std::optional<std::string> sender_id, conversation_id;
  std::optional<int64_t> from, to;  // created_at range, Unix ms, inclusive
  uint32_t limit = 20;              // at most 100
  uint32_t offset = 0;
};

struct OpenArgs {
  std::string account_id, kind, conversation_id;
  uint32_t limit = 50;  // at most 5000
  std::optional<int64_t> before;
};

// One account, every account but `keep_accounts`, or (neither) everything.
// `forget_owner` (at sign-out): nothing is stored again before the next
// sign-in names its user.
struct WipeArgs {
  std::optional<std::string> account_id;
  std::optional<std::vector<std::string>> keep_accounts;
  bool forget_owner = false;
};

// `user_id`: the signed-in user; a copy of another user's is wiped first.
// `retention`: the new setting; "none" wipes at once. With "90_days", what
// is older goes when it is chosen and at every sign-in (stores take nothing
// older).
struct SettingsArgs {
  std::optional<std::string> user_id;
  std::optional<std::string> retention;
};

// {stored, skipped}: skipped are stale versions and what the retention
// setting does not keep. All or nothing: one transaction.
Result<base::json> store(sql::Connection& conn, const StoreArgs& args, int64_t now_ms);
// {removed}
Result<base::json> remove(sql::Connection& conn, const RemoveArgs& args);
// {hits: [{account_id, kind, conversation_id, id, sender_id, role,
// created_at, title, snippet: [{text, match}]}], next_offset}: word matches
// ranked by relevance and recency first, then substring matches, newest
// first.
Result<base::json> search(sql::Connection& conn, const SearchArgs& args, int64_t now_ms);
// {messages: [{id, sender_id, role, text, created_at, version, extra}]
// (oldest first), title, more}: the newest `limit` messages of a
// conversation (before `before`).
Result<base::json> open(sql::Connection& conn, const OpenArgs& args);
// {removed}. The index entries go with the rows, and the file's freed
// pages are overwritten.
Result<base::json> wipe(sql::Connection& conn, const WipeArgs& args);
// {retention, owner_changed}
Result<base::json> settings(sql::Connection& conn, const SettingsArgs& args, int64_t now_ms);

// Moves the write-ahead log's pages into the file and empties it, so pages
// a wipe overwrote are not kept there either. Best effort: a reader that
// holds the log leaves it for a later checkpoint.
void flush_log(sql::Connection& conn);

}  // namespace outbox::local_copy

template <>
struct base::FromJson<outbox::local_copy::StoreArgs> {
  static outbox::local_copy::StoreArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::local_copy::RemoveArgs> {
  static outbox::local_copy::RemoveArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::local_copy::SearchArgs> {
  static outbox::local_copy::SearchArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::local_copy::OpenArgs> {
  static outbox::local_copy::OpenArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::local_copy::WipeArgs> {
  static outbox::local_copy::WipeArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::local_copy::SettingsArgs> {
  static outbox::local_copy::SettingsArgs convert(const base::json& v);
};
