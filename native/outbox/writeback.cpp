/*
 * Delivers chat messages to the backend's message table by way of two local tables, so that a
 * failed network call loses nothing before its expiry. AI answers enter ai_writebacks through
 * record_writeback, and turns handed over by the client enter turn_writes through parse_turn_write
 * and record_turn_write. run_writeback_loop calls flush_writebacks, which sends the current
 * account's due answers first and its turns after them. A row is deleted once written or expired;
 * a failed one gets a later not_before. Message ids are fixed before the first send, and the
 * insert ignores an id already there, so sending again is harmless. Connections are given back
 * before each network call.
 */
#include "outbox/writeback.hpp"

#include <set>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "outbox/sql_error.hpp"

namespace outbox {

namespace {

// Member readers that distinguish absent/null from a wrong type.
const base::json* member(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  // An explicit null counts as absent. The pointer returned otherwise points into obj and is valid
  // only as long as that document lives unchanged.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> opt_string(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (!v) return std::nullopt;
  // The throw leaves the whole parse: parse_assistant_response catches it and returns an io error
  // that starts with the provider's prefix.
  if (!v->is_string())
    throw base::ConvertError(std::string("invalid type for `") + name + "`, expected a string");
  return v->get<std::string>();
}

std::optional<int64_t> opt_int(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (!v) return std::nullopt;
  return base::FromJson<int64_t>::convert(*v);
}

const base::json* opt_array(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (v && !v->is_array()) base::throw_invalid_type(*v, "a sequence");
  return v;
}

const base::json* opt_object(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (v && !v->is_object()) base::throw_invalid_type(*v, std::string("struct ") + name);
  return v;
}

}  // namespace

// Gives metadata or nothing: a single field of the wrong type discards the lot, and the caller
// isn't told which one. record_writeback then records no answer.
std::optional<OutboxAiMetadata> parse_ai_metadata(const std::string& text) {
  auto doc = base::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    OutboxAiMetadata m;
    m.chat_id = base::field<std::string>(*doc, "chat_id");
    m.provider = base::field<std::string>(*doc, "provider");
    m.model = base::field<std::string>(*doc, "model");
    m.account_id = base::field<std::string>(*doc, "account_id");
    m.sender_id = base::optional_field<std::string>(*doc, "sender_id");
    m.is_team_chat = base::optional_field<bool>(*doc, "is_team_chat");
    m.user_message_id = base::optional_field<std::string>(*doc, "user_message_id");
    m.replaces = base::optional_field<std::string>(*doc, "replaces");
    if (const base::json* c = member(*doc, "user_content")) {
      // A null user_content counts as absent, but a string or an array rejects the metadata as a
      // whole.
      if (!c->is_object()) return std::nullopt;
      m.user_content = *c;
    }
    return m;
  } catch (const base::ConvertError&) {
    return std::nullopt;
  }
}

Result<AssistantResponse> parse_assistant_response(const std::string& provider,
                                                   const std::string& body) {
  // Only the exact string "openai" selects the chat completion layout; any other provider is read
  // as an Anthropic message.
  const bool openai = provider == "openai";
  const std::string prefix =
      openai ? "failed to parse OpenAI response: " : "failed to parse Anthropic response: ";
  std::string error;
  auto doc = base::parse(body, &error);
  if (!doc) return base::fail(BdaOutboxError::io(prefix + error));
  try {
    if (!doc->is_object())
      base::throw_invalid_type(*doc, openai ? "struct ChatCompletion" : "struct MessagesResponse");
    AssistantResponse r;
    r.model = opt_string(*doc, "model");
    // A missing or null usage leaves both token counts unset and is no error; a usage that isn't
    // an object fails the parse.
    if (const base::json* usage = opt_object(*doc, "usage")) {
      r.input_tokens = opt_int(*usage, openai ? "prompt_tokens" : "input_tokens");
      r.output_tokens = opt_int(*usage, openai ? "completion_tokens" : "output_tokens");
    }
    if (openai) {
      // Only the first choice can supply the answer. The later ones are still checked for type, so
      // a malformed second choice fails the parse.
      bool first = true;
      if (const base::json* choices = opt_array(*doc, "choices")) {
        for (const auto& c : *choices) {
          if (!c.is_object()) base::throw_invalid_type(c, "struct Choice");
          const base::json* msg = opt_object(c, "message");
          std::optional<std::string> content = msg ? opt_string(*msg, "content") : std::nullopt;
          if (first && content) r.content = *content;
          // Cleared even if the first choice had no content, so the second never stands in for it.
          first = false;
        }
      }
    } else if (const base::json* blocks = opt_array(*doc, "content")) {
      for (const auto& b : *blocks) {
        if (!b.is_object()) base::throw_invalid_type(b, "struct ContentBlock");
        auto type = base::field<std::string>(b, "type");
        auto text = opt_string(b, "text");
        // Text blocks are joined without a separator: "a", a block of another type, then "b" gives
        // "ab". The other blocks add nothing to the answer.
        if (type == "text" && text) r.content += *text;
      }
    }
    return r;
  } catch (const base::ConvertError& e) {
    return base::fail(BdaOutboxError::io(prefix + e.what()));
  }
}

// Sends one row and sorts the result into three outcomes: Written, Retry for what may pass, and
// Refused for what will not. `what` only labels the message, which ends up in logs, last_error and
// events.
RowWrite SupabaseResponseWriter::insert(const base::json& row, const std::string& what) {
  using Outcome = RowWrite::Outcome;
  const SessionContext context = state_->session();
  const auto& base_url = context.supabase_url;
  const auto& token = context.access_token;
  // With no session nothing is sent. The outcome is Retry because a later sign-in can supply what
  // is missing.
  if (!base_url || !token) return {Outcome::Retry, what + " write-back: no session"};
  base::HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(*base_url) + "/rest/v1/desktop_messages?on_conflict=id";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + *token},
                 {"apikey", state_->apikey_for(*token)},
                 {"Prefer", "return=minimal,resolution=ignore-duplicates"}};
  req.body = base::dump(row);
  req.connect_timeout = limits_.connect;
  req.stall_timeout = limits_.stall;
  auto [resp, err] = client_->send_head_only(req);
  // No response means it is unknown whether the row arrived. Retry fits both cases because a
  // repeat is ignored.
  if (!resp) {
    return {Outcome::Retry, what + " write-back: " + err->message};
  }
  const long status = resp->status;
  if (base::http_succeeded(status)) return {Outcome::Written, ""};
  const std::string message = what + " write-back returned " + base::status_with_reason(status);
  // An expired token, a timeout, "too early", rate limiting and server
  // errors pass; any other refusal will meet the same answer again.
  const bool passes = status < 400 || status == 401 || status == 408 || status == 425 ||
                      status == 429 || status >= 500;
  // For example, 503 gives Retry and 403 gives Refused. Success has already returned above, so a
  // status under 400 here is one such as a redirect.
  return {passes ? Outcome::Retry : Outcome::Refused, message};
}

namespace {

// Retry and Refused both become an io error here, so flush_writebacks treats them alike and tries
// again until the row expires.
Result<base::Unit> as_result(const RowWrite& w) {
  if (w.outcome == RowWrite::Outcome::Written) return base::Unit{};
  return base::fail(BdaOutboxError::io(w.message));
}

}  // namespace

RowWrite SupabaseResponseWriter::write_row(const base::json& row) {
  const auto role = row.find("role");
  // The role only chooses the label in messages; the row is sent unchanged.
  const bool question = role != row.end() && *role == "user";
  return insert(row, question ? "question" : "response");
}

// Sends the question, if there is one, and then the answer. If the answer fails, the next attempt
// sends both again, and the question already stored is ignored by its id.
Result<base::Unit> SupabaseResponseWriter::write_turns(const PendingWriteback& w) {
  const auto& m = w.metadata;
  // Both the id and the content are needed to write the question; with either missing only the
  // answer is sent.
  const bool question = m.user_message_id && m.user_content;
  // Only set when the client asked for a new version of a turn.
  const auto replacing = [&](base::json row, bool replaces) {
    // At most one of the two rows carries `replaces`: the question when it is sent, otherwise the
    // answer, which is why the answer passes !question.
    if (replaces && m.replaces) row["replaces"] = *m.replaces;
    return row;
  };
  if (question) {
    auto r = insert(replacing(base::json{{"chat_id", m.chat_id},
                                         {"content", *m.user_content},
                                         {"id", *m.user_message_id},
                                         {"model", m.model},
                                         {"provider", m.provider},
                                         {"role", "user"},
                                         {"sender_id", m.sender_id ? base::json(*m.sender_id)
                                                                   : base::json(nullptr)}},
                              true),
                    "question");
    // Stops before the answer, so that an answer does not appear in the chat ahead of its
    // question.
    if (r.outcome != RowWrite::Outcome::Written) return as_result(r);
  }
  return as_result(insert(replacing(base::json{{"chat_id", m.chat_id},
                                               {"content", {{"plaintext", w.answer}}},
                                               {"id", w.answer_message_id},
                                               {"model", m.model},
                                               {"provider", m.provider},
                                               {"role", "assistant"},
                                               {"sender_id", nullptr}},
                                    !question),
                          "response"));
}

namespace {

std::string uuid_v4(base::RandomSource& random) {
  uint8_t b[16] = {};
  // If the given source fails, the system's generator fills the buffer, so the id isn't made from
  // the zeros it started with.
  if (!random.fill(b, sizeof b)) base::OsRandom::instance().fill(b, sizeof b);
  // The high four bits become the version, 4, and the top two bits of byte 8 the variant. For
  // example 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Checks a connection out into `holder`, which keeps it until reset.
Result<sql::Connection*> connection(OutboxState& state, std::optional<PooledConnection>& holder) {
  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  holder.emplace(std::move(*conn));
  // The pointer refers to the connection owned by `holder`. Resetting or refilling the holder
  // makes it dangle, so callers must fetch a new one afterwards.
  return &**holder;
}

}  // namespace

// False means that nothing was recorded: no metadata, metadata that doesn't parse, or a body that
// isn't a readable answer. True also covers a row id that was already there. Only database trouble
// is an error.
Result<bool> record_writeback(OutboxState& state, const std::string& row_id,
                              const std::optional<std::string>& metadata, const std::string& body,
                              int64_t now_ms, base::RandomSource& random) {
  if (!metadata) return false;
  auto meta = parse_ai_metadata(*metadata);
  if (!meta) return false;
  auto parsed = parse_assistant_response(meta->provider, body);
  if (!parsed) {
    base::log::warn(kDrainLogTarget, "[outbox] AI response parse failed for " + row_id + ": " +
                                         parsed.error().text());
    return false;
  }
  std::optional<PooledConnection> holder;
  auto conn = connection(state, holder);
  if (!conn) return base::fail(conn.error());
  // OR IGNORE keeps the first record for a row id, including its answer_message_id. ?6 fills both
  // created_at and not_before, so the answer is due at once.
  auto st = (*conn)->prepare(
      "INSERT OR IGNORE INTO ai_writebacks (id, account_id, metadata, answer, answer_message_id, "
      "created_at, "
      "not_before, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)");
  if (!st) return base::fail(sql_error(st.error()));
  st->bind(1, row_id).bind(2, meta->account_id).bind(3, *metadata).bind(4, parsed->content);
  // The answer's id is drawn once and stored with it. Were it drawn at each send, a retry after a
  // lost reply would add a second copy of the answer to the chat.
  st->bind(5, uuid_v4(random)).bind(6, now_ms).bind(7, base::sat_add(now_ms, kWritebackLifetimeMs));
  if (auto r = st->run(); !r) return base::fail(sql_error(r.error()));
  return true;
}

namespace {

constexpr const char* kSelectWritebacks =
    "SELECT id, metadata, answer, answer_message_id, attempts, expires_at FROM ai_writebacks ";

// Reads the rows matching `where`, oldest first, with id breaking ties. The clause becomes part of
// the SQL text, so it must be a literal from this code; values go in through `bind`.
Result<std::vector<PendingWriteback>> read_writebacks(
    sql::Connection& conn, const std::string& where,
    const std::function<void(sql::Statement&)>& bind) {
  auto st = conn.prepare(std::string(kSelectWritebacks) + where + " ORDER BY created_at, id");
  if (!st) return base::fail(sql_error(st.error()));
  bind(*st);
  std::vector<PendingWriteback> out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(sql_error(row.error()));
    // An empty step marks the end of the rows, while a failed one returns an error and drops what
    // was read so far.
    if (!*row) break;
    PendingWriteback w;
    w.id = st->column_text(0);
    auto meta = parse_ai_metadata(st->column_text(1));
    if (!meta) continue;  // recorded only after parsing; kept out of the way if it ever fails
    w.metadata = std::move(*meta);
    w.answer = st->column_text(2);
    w.answer_message_id = st->column_text(3);
    w.attempts = clamp_attempts(st->column_int64(4));
    w.expires_at = st->column_int64(5);
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Lists the answers of every account, due or not, unlike the filtered read in flush_writebacks.
Result<std::vector<PendingWriteback>> pending_writebacks(OutboxState& state) {
  std::optional<PooledConnection> holder;
  auto conn = connection(state, holder);
  if (!conn) return base::fail(conn.error());
  return read_writebacks(**conn, "", [](sql::Statement&) {});
}

namespace {

constexpr size_t kMaxTurnBytes = 262144;

bool blank(const std::string& s) {
  // An empty string is blank too, since the search finds nothing in it.
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Refuses a missing, non-string or blank member. The text comes back as it was given, with
// surrounding spaces kept.
Result<std::string> required_text(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string() || blank(it->get<std::string>())) {
    return base::fail(
        BdaOutboxError::invalid_argument(std::string(name) + " must be a non-empty string"));
  }
  return it->get<std::string>();
}

}  // namespace

// Checks a turn from the client and builds the row to store. The first problem found is the one
// reported, and nothing is written here.
Result<TurnWrite> parse_turn_write(const base::json& args) {
  using E = BdaOutboxError;
  if (!args.is_object()) return base::fail(E::invalid_argument("the turn must be an object"));
  auto account = required_text(args, "account_id");
  if (!account) return base::fail(account.error());
  auto chat = required_text(args, "chat_id");
  if (!chat) return base::fail(chat.error());
  auto message = args.find("message");
  if (message == args.end() || !message->is_object()) {
    return base::fail(E::invalid_argument("message must be an object"));
  }
  auto id = required_text(*message, "id");
  if (!id) return base::fail(id.error());
  auto role = required_text(*message, "role");
  if (!role) return base::fail(role.error());
  if (*role != "user" && *role != "assistant") {
    return base::fail(
        E::invalid_argument("role must be 'user' or 'assistant', got '" + *role + "'"));
  }
  auto content = message->find("content");
  if (content == message->end() || !content->is_object()) {
    return base::fail(E::invalid_argument("content must be an object"));
  }
  // The row is built from named members only, so anything else in the message is left out and
  // doesn't reach the backend.
  base::json row{{"id", *id}, {"chat_id", *chat}, {"role", *role}, {"content", *content}};
  for (const char* name : {"provider", "model", "sender_id"}) {
    auto it = message->find(name);
    if (it == message->end() || it->is_null()) {
      // Absent and null both become an explicit null, so these three keys are present in each row.
      // `replaces` differs: it is left out when not given.
      row[name] = nullptr;
    } else if (it->is_string()) {
      row[name] = *it;
    } else {
      return base::fail(E::invalid_argument(std::string(name) + " must be a string or null"));
    }
  }
  // A new version of a turn names the turn it replaces; older rows carry nothing.
  if (auto it = message->find("replaces"); it != message->end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return base::fail(E::invalid_argument("replaces must be a non-empty string or null"));
    row["replaces"] = *it;
  }
  const std::string text = base::dump(row);
  // The limit applies to the serialised row, which is the text record_turn_write stores. Exactly
  // 262144 bytes still pass.
  if (text.size() > kMaxTurnBytes) {
    return base::fail(E::payload_too_large(static_cast<int64_t>(text.size())));
  }
  return TurnWrite{*account, *chat, std::move(row)};
}

// Returns true if the turn is new and false if its id is already kept; in that case the first
// version stays and this one is ignored.
Result<bool> record_turn_write(OutboxState& state, const TurnWrite& turn, int64_t now_ms) {
  std::optional<PooledConnection> holder;
  auto conn = connection(state, holder);
  if (!conn) return base::fail(conn.error());
  auto st = (*conn)->prepare(
      "INSERT OR IGNORE INTO turn_writes (id, account_id, chat_id, row, created_at, not_before, "
      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
  if (!st) return base::fail(sql_error(st.error()));
  // at() throws if the row has no id, so the turn must come from parse_turn_write or be built the
  // same way.
  st->bind(1, turn.row.at("id").get<std::string>()).bind(2, turn.account_id).bind(3, turn.chat_id);
  st->bind(4, base::dump(turn.row))
      .bind(5, now_ms)
      .bind(6, base::sat_add(now_ms, kWritebackLifetimeMs));
  auto n = st->run();
  if (!n) return base::fail(sql_error(n.error()));
  // Ends the wait in run_writeback_loop, so the turn is tried now and not after the rest of the
  // period. This happens for a duplicate as well.
  state.writeback_wake().notify();
  return *n > 0;
}

namespace {

// A stored turn together with its retry state, which pending_turn_writes strips off again.
struct KeptTurn {
  TurnWrite turn;
  std::string id;
  uint32_t attempts = 0;
  int64_t not_before = 0, expires_at = 0;
};

// Reads in order of seq, for one account or, with nullopt, for all. Turns not yet due are included
// because flush_turn_writes needs them to see which chats must wait.
Result<std::vector<KeptTurn>> read_turn_writes(sql::Connection& conn,
                                               const std::optional<std::string>& account) {
  auto st = conn.prepare(
      std::string("SELECT id, account_id, chat_id, row, attempts, not_before, expires_at FROM "
                  "turn_writes ") +
      (account ? "WHERE account_id = ?1 " : "") + "ORDER BY seq");
  if (!st) return base::fail(sql_error(st.error()));
  if (account) st->bind(1, *account);
  std::vector<KeptTurn> out;
  for (;;) {
    auto row = st->step();
    if (!row) return base::fail(sql_error(row.error()));
    if (!*row) break;
    auto doc = base::parse(st->column_text(3));
    if (!doc || !doc->is_object()) continue;  // written only after parsing
    KeptTurn k;
    k.id = st->column_text(0);
    k.turn = {st->column_text(1), st->column_text(2), std::move(*doc)};
    k.attempts = clamp_attempts(st->column_int64(4));
    k.not_before = st->column_int64(5);
    k.expires_at = st->column_int64(6);
    out.push_back(std::move(k));
  }
  return out;
}

// The outbox's back-off with jitter: when the attempt after `attempts` may run.
int64_t next_attempt_at(uint32_t attempts, int64_t now_ms, base::RandomSource& random) {
  uint64_t delay = backoff_base_ms(attempts);
  // The wait falls between half and the whole of the delay: 8000 ms gives 4000 + roll % 4001, so
  // 4000 to 8000. The + 1 also keeps the divisor above zero for a delay of 0 or 1. If no random
  // bytes are available, the full delay is used.
  uint64_t roll = 0;
  if (random.fill(reinterpret_cast<uint8_t*>(&roll), sizeof roll))
    delay = delay / 2 + roll % (delay / 2 + 1);
  return base::sat_add(now_ms, static_cast<int64_t>(delay));
}

Result<base::Unit> forget_turn(sql::Connection& conn, const std::string& id) {
  auto del = conn.prepare("DELETE FROM turn_writes WHERE id = ?1");
  if (!del) return base::fail(sql_error(del.error()));
  if (auto r = del->bind(1, id).run(); !r) return base::fail(sql_error(r.error()));
  return base::Unit{};
}

base::json turn_event(const TurnWrite& t, const std::string& id) {
  return base::json{{"account_id", t.account_id}, {"chat_id", t.chat_id}, {"id", id}};
}

// Writes the due turns of `account` in the order they were handed over; a
// chat whose turn could not be written yet keeps its later turns back.
Result<size_t> flush_turn_writes(OutboxState& state, ResponseWriter& writer,
                                 const std::string& account, int64_t now_ms,
                                 base::RandomSource& random) {
  // The turns are copied out in a scope of their own, so the connection goes back before the first
  // network call.
  std::vector<KeptTurn> kept;
  {
    std::optional<PooledConnection> holder;
    auto conn = connection(state, holder);
    if (!conn) return base::fail(conn.error());
    auto rows = read_turn_writes(**conn, account);
    if (!rows) return base::fail(rows.error());
    kept = std::move(*rows);
  }
  // Chats with a turn still waiting in this pass. If turn 1 of chat A is not due, turn 2 of A is
  // skipped even if it is due, while chat B goes on.
  std::set<std::string> held_back;
  size_t written = 0;
  for (const auto& k : kept) {
    if (held_back.contains(k.turn.chat_id)) continue;
    if (k.not_before > now_ms) {
      held_back.insert(k.turn.chat_id);
      continue;
    }
    std::optional<PooledConnection> holder;
    // An expired turn is dropped without another send. It doesn't hold its chat back, so the next
    // turn of that chat is tried in the same pass.
    if (k.expires_at <= now_ms) {
      base::log::warn(kDrainLogTarget, "[outbox] chat turn " + k.id + " expired unwritten");
      auto conn = connection(state, holder);
      if (!conn) return base::fail(conn.error());
      if (auto r = forget_turn(**conn, k.id); !r) return base::fail(r.error());
      auto event = turn_event(k.turn, k.id);
      event["message"] = "The message could not be saved to the chat in time.";
      state.emit_event(kTurnFailedEvent, event);
      continue;
    }
    const RowWrite w = writer.write_row(k.turn.row);  // no connection held across it
    auto conn = connection(state, holder);
    // If no connection can be had after the send, the turn stays stored. The next pass sends it
    // again, and the backend ignores the repeated id.
    if (!conn) return base::fail(conn.error());
    if (w.outcome == RowWrite::Outcome::Written) {
      // The local row goes before the event is emitted, so a listener told that the turn is stored
      // won't find it still pending.
      if (auto r = forget_turn(**conn, k.id); !r) return base::fail(r.error());
      ++written;
      state.emit_event(kTurnStoredEvent, turn_event(k.turn, k.id));
      continue;
    }
    if (w.outcome == RowWrite::Outcome::Refused) {
      base::log::warn(kDrainLogTarget,
                      "[outbox] chat turn " + k.id + " refused by the backend: " + w.message);
      if (auto r = forget_turn(**conn, k.id); !r) return base::fail(r.error());
      auto event = turn_event(k.turn, k.id);
      event["message"] = "The chat refused the message: " + w.message;
      state.emit_event(kTurnFailedEvent, event);
      // The chat's later turns follow the refused one: they go on trying.
      continue;
    }
    // What remains is Retry. The chat is held back so that a later turn can't overtake this one.
    held_back.insert(k.turn.chat_id);
    const uint32_t attempts = base::sat_add(k.attempts, uint32_t{1});
    base::log::warn(kDrainLogTarget, "[outbox] chat turn " + k.id + " not written (attempt " +
                                         std::to_string(attempts) + "): " + w.message);
    // The row stays and only its retry state changes. not_before counts from the start of the
    // pass, since now_ms is read once for all turns.
    auto upd = (*conn)->prepare(
        "UPDATE turn_writes SET attempts = ?2, not_before = ?3, last_error = ?4 WHERE id = ?1");
    if (!upd) return base::fail(sql_error(upd.error()));
    upd->bind(1, k.id)
        .bind(2, static_cast<int64_t>(attempts))
        .bind(3, next_attempt_at(attempts, now_ms, random))
        .bind(4, cut_last_error(w.message));
    if (auto u = upd->run(); !u) return base::fail(sql_error(u.error()));
  }
  return written;
}

}  // namespace

// Lists the turns of every account in hand-over order, including those not yet due.
Result<std::vector<TurnWrite>> pending_turn_writes(OutboxState& state) {
  std::optional<PooledConnection> holder;
  auto conn = connection(state, holder);
  if (!conn) return base::fail(conn.error());
  auto rows = read_turn_writes(**conn, std::nullopt);
  if (!rows) return base::fail(rows.error());
  std::vector<TurnWrite> out;
  for (auto& k : *rows) out.push_back(std::move(k.turn));
  return out;
}

Result<size_t> flush_writebacks(OutboxState& state, ResponseWriter& writer, int64_t now_ms,
                                base::RandomSource& random) {
  auto account = state.current_account();
  // With nobody signed in there is nothing to send, which counts as zero rows written and not as a
  // failure.
  if (!account) return size_t{0};
  // Held for the whole pass. Two passes at once with the same writer would read the same due rows,
  // send them twice and count the attempts twice.
  std::lock_guard flush(writer.flush_mu);
  std::vector<PendingWriteback> due;
  {
    std::optional<PooledConnection> holder;
    auto conn = connection(state, holder);
    if (!conn) return base::fail(conn.error());
    auto rows = read_writebacks(**conn, "WHERE account_id = ?1 AND not_before <= ?2",
                                [&](sql::Statement& st) { st.bind(1, *account).bind(2, now_ms); });
    if (!rows) return base::fail(rows.error());
    due = std::move(*rows);
  }
  size_t written = 0;
  // Answers don't wait for each other: a failed one is put off and the next is tried. A database
  // error, by contrast, ends the pass, turns included.
  for (const auto& w : due) {
    std::optional<PooledConnection> holder;
    auto conn = connection(state, holder);
    if (!conn) return base::fail(conn.error());
    // Checked before sending, so an answer past its time isn't sent again. Only the log tells of
    // it; no event is emitted, unlike for an expired turn.
    if (w.expires_at <= now_ms) {
      base::log::warn(kDrainLogTarget,
                      "[outbox] AI write-back expired for " + w.id + "; the answer is dropped");
      auto del = (*conn)->prepare("DELETE FROM ai_writebacks WHERE id = ?1");
      if (!del) return base::fail(sql_error(del.error()));
      if (auto r = del->bind(1, w.id).run(); !r) return base::fail(sql_error(r.error()));
      continue;
    }
    holder.reset();  // no connection is held across the network call
    auto r = writer.write_turns(w);
    // The reset above left the earlier pointer dangling, so a connection is fetched again before
    // either the delete or the update.
    conn = connection(state, holder);
    if (!conn) return base::fail(conn.error());
    if (r) {
      auto del = (*conn)->prepare("DELETE FROM ai_writebacks WHERE id = ?1");
      if (!del) return base::fail(sql_error(del.error()));
      if (auto d = del->bind(1, w.id).run(); !d) return base::fail(sql_error(d.error()));
      ++written;
      continue;
    }
    // Any failure counts, a refusal by the backend included. The count saturates and so can't wrap
    // back to a short delay.
    const uint32_t attempts = base::sat_add(w.attempts, uint32_t{1});
    const int64_t next = next_attempt_at(attempts, now_ms, random);
    base::log::warn(kDrainLogTarget, "[outbox] AI write-back failed for " + w.id + " (attempt " +
                                         std::to_string(attempts) + "): " + r.error().text());
    auto upd = (*conn)->prepare(
        "UPDATE ai_writebacks SET attempts = ?2, not_before = ?3, last_error = ?4 WHERE id = ?1");
    if (!upd) return base::fail(sql_error(upd.error()));
    upd->bind(1, w.id)
        .bind(2, static_cast<int64_t>(attempts))
        .bind(3, next)
        .bind(4, cut_last_error(r.error().text()));
    if (auto u = upd->run(); !u) return base::fail(sql_error(u.error()));
  }
  // Runs under the same lock and for the same account as the answers, with the same now_ms.
  auto turns = flush_turn_writes(state, writer, *account, now_ms, random);
  if (!turns) return base::fail(turns.error());
  return written + *turns;
}

// Blocks its thread until stop is requested. The first pass runs before any wait, so rows left
// from an earlier run are tried at once.
void run_writeback_loop(std::stop_token stop, const std::shared_ptr<OutboxState>& state,
                        const std::shared_ptr<ResponseWriter>& writer,
                        std::chrono::milliseconds period) {
  while (!stop.stop_requested()) {
    if (auto r = flush_writebacks(*state, *writer, base::now_ms()); !r) {
      // Disabled is passed over quietly, as it would otherwise be logged in each period. Other
      // errors are logged, and the loop goes on.
      if (r.error().kind != BdaOutboxError::Kind::Disabled) {
        base::log::warn(kDrainLogTarget, "[outbox] AI write-back pass failed: " + r.error().text());
      }
    }
    // Returns after the period, on a notify such as the one in record_turn_write, or when stop is
    // requested.
    state->writeback_wake().wait_for(period, stop);
  }
}

}  // namespace outbox
