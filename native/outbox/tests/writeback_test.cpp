/*
 * Checks how finished AI answers and chat turns are kept in the local store and later written to
 * the backend. An answer is parsed and recorded under its outbox row's id, and a flush then sends
 * what is due, removes what was accepted and holds refused entries for a later try until their
 * lifetime ends. The derived fixture puts single turns through the same flush and also watches the
 * events it emits. Time is passed in as a millisecond number, so tests jump past the back-off or
 * the lifetime without sleeping. A loopback server plays the backend, and its reply members decide
 * which inserts fail.
 */
#include "outbox/writeback.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.hpp"
#include "fixtures.hpp"
#include "testing/loopback_server.hpp"

using base::json;

namespace {

// Missing parts give an empty answer, while a part of the wrong type, a text block without a type
// or invalid JSON is an error. Text blocks are joined in order and other blocks skipped, so A,
// tool_use, B gives "AB". An empty provider name is read in the Anthropic form.
TEST(ParseAssistantResponse, BothAnswerForms) {
  struct Case {
    std::string provider, body;
    bool ok;
    std::string content;
  } cases[] = {
      {"openai", R"({"choices":[{"message":{"content":"Hi"}}]})", true, "Hi"},
      {"openai", R"({"choices":[]})", true, ""},
      {"openai", R"({"choices":[{"message":{"content":null}}]})", true, ""},
      {"openai", R"({"model":"m","usage":{"prompt_tokens":3,"completion_tokens":4}})", true, ""},
      {"anthropic",
       R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t"},{"type":"text","text":"B"}]})",
       true, "AB"},
      {"", R"({"content":[]})", true, ""},
      {"anthropic", R"({"choices":[{"message":{"content":"Hi"}}]})", true, ""},
      {"anthropic", "<html>oops</html>", false, ""},
      {"openai", R"({"choices":[]} trailing)", false, ""},
      {"openai", R"({"choices":"nope"})", false, ""},
      {"anthropic", R"({"content":[{"text":"no type"}]})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = outbox::parse_assistant_response(c.provider, c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r->content, c.content) << c.body;
    } else {
      EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::Io);
      std::string prefix = c.provider == "openai"
                               ? "outbox storage I/O error: failed to parse OpenAI response: "
                               : "outbox storage I/O error: failed to parse Anthropic response: ";
      // rfind with position 0 is a starts-with test; the parser's own message after the prefix is
      // left open.
      EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
    }
  }
}

// A missing member and one of the wrong type, such as the number 1 as chat_id, both make the whole
// parse fail.
TEST(AiMetadata, RequiresItsFourMembers) {
  EXPECT_TRUE(outbox::parse_ai_metadata(
      R"({"chat_id":"c","provider":"openai","model":"m","account_id":"a"})"));
  EXPECT_FALSE(
      outbox::parse_ai_metadata(R"({"chat_id":"c","provider":"openai","account_id":"a"})"));
  EXPECT_FALSE(outbox::parse_ai_metadata(
      R"({"chat_id":1,"provider":"openai","model":"m","account_id":"a"})"));
  EXPECT_FALSE(outbox::parse_ai_metadata("not json"));
}

TEST(AiMetadata, CarriesTheQuestionWhenGiven) {
  auto m = outbox::parse_ai_metadata(
      R"({"chat_id":"c","provider":"openai","model":"m","account_id":"a","user_message_id":"u1",)"
      R"("user_content":{"plaintext":"Why?"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_message_id, "u1");
  EXPECT_EQ(m->user_content, (json{{"plaintext", "Why?"}}));
  // The question is optional, but when given it must be an object. A plain string rejects all of
  // the metadata instead of just dropping the question.
  EXPECT_FALSE(outbox::parse_ai_metadata(
      R"({"chat_id":"c","provider":"openai","model":"m","account_id":"a","user_content":"text"})"));
}

// A backend that records each insert and answers with `reply`; rows with an
// id it has already seen are ignored, as the real one does with the
// ignore-duplicates preference.
class WriteBack : public ::testing::Test {
 protected:
  WriteBack() {
    state->set_account("a");
    state->set_access_token("tok");
    state->set_supabase_url(srv.url() + "/");
    state->set_backend_key("public-key");
    srv.server().Post("/rest/v1/desktop_messages", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
      // Requests arrive on a server thread, and log messages may come from another thread than the
      // test's, so both callbacks take the same lock.
      std::lock_guard lk(mu);
      auto row = json::parse(req.body);
      // The && binds tighter than ?:, so 503 applies only to assistant rows while fail_answers is
      // set; user rows still get reply. This lets a test break a flush between question and
      // answer.
      res.status = fail_answers && row["role"] == "assistant" ? 503 : reply;
      // A status set for one chat overrides both choices above, so a single chat can fail while
      // others succeed.
      if (auto it = chat_reply.find(row["chat_id"].get<std::string>()); it != chat_reply.end())
        res.status = it->second;
      // A refused row must leave before its id is noted below. Otherwise the retry would count as
      // a duplicate and never reach rows.
      if (res.status >= 300) return;
      // A repeated id is still answered with the success status, so the sender sees its retry
      // accepted while rows keeps one copy.
      if (!ids.insert(row["id"].get<std::string>()).second) return;
      rows.push_back(row);
      // Filled together with rows, so headers[i] belongs to rows[i].
      headers.push_back(req.get_header_value("Authorization") + " | " +
                        req.get_header_value("apikey") + " | " + req.get_header_value("Prefer"));
    });
    log_id = base::log::add_observer(
        [this](base::log::Level, std::string_view target, std::string_view m) {
          std::lock_guard lk(mu);
          logs.emplace_back(std::string(target) + " | " + std::string(m));
        });
  }
  // The observer captures this fixture, so it must be removed before the members it writes to are
  // gone.
  ~WriteBack() override { base::log::remove_observer(log_id); }

  // Tells whether an answer is now kept. False without a test failure means the input was turned
  // down as unusable, which is not an error of the call; an actual error fails the test through
  // EXPECT_TRUE.
  bool record(const std::string& id, const std::optional<std::string>& metadata,
              const std::string& body, int64_t now = 1000) {
    auto r = outbox::record_writeback(*state, id, metadata, body, now);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
  // Returns the number of finished entries, not of inserted rows: an answer with its question
  // makes two inserts but counts as one.
  size_t flush(int64_t now) {
    auto r = outbox::flush_writebacks(*state, *writer, now);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : 0;
  }
  std::vector<outbox::PendingWriteback> waiting() { return *outbox::pending_writebacks(*state); }

  outbox_test::OpenOutbox ob;
  std::shared_ptr<outbox::OutboxState> state = ob.state;
  testing_support::LoopbackServer srv;
  // The writer holds a reference to the state, so a test that wants to close the store has to
  // release the writer too.
  std::shared_ptr<outbox::ResponseWriter> writer =
      std::make_shared<outbox::SupabaseResponseWriter>(std::make_shared<base::HttpClient>(), state);
  std::mutex mu;
  std::vector<json> rows;
  std::vector<std::string> headers, logs;
  std::set<std::string> ids;
  int reply = 201;
  std::map<std::string, int> chat_reply;
  bool fail_answers = false;
  int log_id;
  // Names no question, so just the answer is written.
  const std::string meta =
      R"({"chat_id":"chat-1","provider":"openai","model":"gpt-x","account_id":"a"})";
  const std::string meta_with_question =
      R"({"chat_id":"chat-1","provider":"openai","model":"gpt-x","account_id":"a","sender_id":"user-1",)"
      R"("user_message_id":"11111111-1111-4111-8111-111111111111","user_content":{"plaintext":"Why?"}})";
  const std::string answer = R"({"choices":[{"message":{"content":"Because."}}]})";
};

TEST_F(WriteBack, WritesTheQuestionThenTheAnswerWithStableIds) {
  ASSERT_TRUE(record("row1", meta_with_question, answer));
  EXPECT_EQ(flush(1000), 1u);
  ASSERT_EQ(rows.size(), 2u);
  // The whole object is compared, so an extra member such as replaces would fail the test.
  EXPECT_EQ(rows[0], (json{{"chat_id", "chat-1"},
                           {"content", {{"plaintext", "Why?"}}},
                           {"id", "11111111-1111-4111-8111-111111111111"},
                           {"model", "gpt-x"},
                           {"provider", "openai"},
                           {"role", "user"},
                           {"sender_id", "user-1"}}));
  EXPECT_EQ(rows[1]["role"], "assistant");
  EXPECT_EQ(rows[1]["content"], (json{{"plaintext", "Because."}}));
  EXPECT_EQ(rows[1]["sender_id"], nullptr);
  // The metadata gives no id for the answer, so one is made for it; 36 characters is the length of
  // a UUID with its hyphens.
  EXPECT_EQ(rows[1]["id"].get<std::string>().size(), 36u);
  // The backend gets its public key as apikey and the user's token as bearer.
  EXPECT_EQ(headers[0], "Bearer tok | public-key | return=minimal,resolution=ignore-duplicates");
  EXPECT_TRUE(waiting().empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(WriteBack, ANewVersionNamesTheTurnItReplaces) {
  // An edited question replaces the old question; its answer is new.
  ASSERT_TRUE(
      record("row1",
             R"({"chat_id":"chat-1","provider":"openai","model":"gpt-x","account_id":"a",)"
             R"("sender_id":"user-1","user_message_id":"11111111-1111-4111-8111-111111111111",)"
             R"("user_content":{"plaintext":"Why not?"},"replaces":"q-old"})",
             answer));
  // Another answer to the same question replaces the old answer.
  ASSERT_TRUE(record("row2",
                     R"({"chat_id":"chat-2","provider":"openai","model":"gpt-x","account_id":"a",)"
                     R"("replaces":"a-old"})",
                     answer));
  // Two entries finish but three rows arrive: the first entry has a question and an answer, the
  // second only an answer.
  EXPECT_EQ(flush(1000), 2u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value("replaces", ""), "q-old");
  // replaces goes on the first row an entry writes. With a question that is the question's row,
  // and the new answer must not carry it too; without one, as in row2, it is the answer's row.
  EXPECT_FALSE(rows[1].contains("replaces"));
  EXPECT_EQ(rows[2].value("replaces", ""), "a-old");
  EXPECT_EQ(rows[2]["role"], "assistant");
}

TEST_F(WriteBack, AnAnswerWithoutItsQuestionWritesTheAnswerAlone) {
  ASSERT_TRUE(record("row1", meta, answer));
  EXPECT_EQ(flush(1000), 1u);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "assistant");
}

TEST_F(WriteBack, ARefusedWriteIsKeptAcrossARestartAndWrittenOnceLater) {
  ASSERT_TRUE(record("row1", meta_with_question, answer));
  reply = 401;  // the token expired while offline
  // The question is sent first and refused, so the answer is not tried in this round. One attempt
  // is counted and one line logged for the entry, not one per row.
  EXPECT_EQ(flush(1000), 0u);
  auto kept = waiting();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].attempts, 1u);
  // Remembered from before the restart, to show that the later write uses the stored id and not a
  // new one. A changing id would defeat the backend's duplicate check.
  const std::string answer_id = kept[0].answer_message_id;
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("AI write-back failed for row1 (attempt 1): outbox storage I/O error: "
                         "question write-back "
                         "returned 401 Unauthorized"),
            std::string::npos)
      << logs[0];
  // Not due yet: the back-off holds it.
  reply = 201;
  EXPECT_EQ(flush(1001), 0u);
  EXPECT_TRUE(rows.empty());

  // Restart: the store is closed and opened again.
  auto dir = ob.dir.path();
  // Both values are copied out first because they are needed to open the same store again.
  auto store = ob.store;
  // The old store closes only when its last owner lets go. The writer, both state pointers and the
  // pool are therefore all released before the reopen.
  writer.reset();
  state.reset();
  ob.state.reset();
  ob.pool.reset();
  auto pool = outbox::open_pool_blocking(outbox_test::options(dir, store));
  ASSERT_TRUE(pool) << pool.error().text();
  state = std::make_shared<outbox::OutboxState>(*pool);
  // Account, token and URL belong to the session and are set again on the new state; only the
  // waiting answer comes from the store.
  state->set_account("a");
  state->set_access_token("fresh-token");
  state->set_supabase_url(srv.url());
  writer =
      std::make_shared<outbox::SupabaseResponseWriter>(std::make_shared<base::HttpClient>(), state);

  // Recorded and refused at 1000, the entry is tried again at 121000, two minutes later, which is
  // past the back-off of a first failure.
  EXPECT_EQ(flush(1000 + 120'000), 1u);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1]["id"], answer_id);
  EXPECT_TRUE(waiting().empty());
}

TEST_F(WriteBack, ATurnWrittenBeforeAFailureIsNotWrittenTwice) {
  ASSERT_TRUE(record("row1", meta_with_question, answer));
  // The question goes in; the answer's insert fails (the backend drops out).
  fail_answers = true;
  EXPECT_EQ(flush(1000), 0u);
  ASSERT_EQ(rows.size(), 1u);
  fail_answers = false;
  EXPECT_EQ(flush(1000 + 120'000), 1u);
  // Whether the question is skipped or sent again under its old id, the backend holds it once.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1]["role"], "assistant");
}

TEST_F(WriteBack, WhatCannotBeWrittenIsNotKeptAndExpiredAnswersAreDropped) {
  // Here the model is missing, and in the next case there is no metadata at all. Both are turned
  // down without a log line, unlike an unreadable body, which is reported below.
  EXPECT_FALSE(record("row2", R"({"chat_id":"c","provider":"openai","account_id":"a"})", "{}"));
  EXPECT_FALSE(record("row3", std::nullopt, "{}"));
  EXPECT_TRUE(logs.empty());
  EXPECT_FALSE(record("row4", meta, "<html>200 but not JSON</html>"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(
      logs[0].rfind(
          "brindlecot_desktop_lib::outbox::drain | [outbox] AI response parse failed for row4: "
          "outbox storage I/O error: failed to parse OpenAI response: ",
          0),
      0u)
      << logs[0];
  EXPECT_TRUE(waiting().empty());

  ASSERT_TRUE(record("row5", meta, answer));
  // Recorded at 1000, the answer is exactly one lifetime old here. It is already expired at that
  // point and is dropped without being sent, although the backend would accept it.
  EXPECT_EQ(flush(1000 + outbox::kWritebackLifetimeMs), 0u);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(waiting().empty());
  EXPECT_NE(logs.back().find("AI write-back expired for row5"), std::string::npos);
}

TEST_F(WriteBack, OnlyTheSignedInAccountsAnswersAreWritten) {
  ASSERT_TRUE(record(
      "row1", R"({"chat_id":"c","provider":"openai","model":"m","account_id":"other"})", answer));
  EXPECT_EQ(flush(1000), 0u);
  // An answer of another account is passed over, not deleted, so it is still there if that account
  // signs in.
  EXPECT_EQ(waiting().size(), 1u);
  // With nobody signed in, nothing is written either.
  state->clear_account();
  EXPECT_EQ(flush(1000), 0u);
  EXPECT_TRUE(rows.empty());
}

TEST_F(WriteBack, RecordingTheSameRowTwiceKeepsOneAnswer) {
  ASSERT_TRUE(record("row1", meta, answer));
  // The second call also reports success, because an answer for row1 is kept, but the first
  // content stays. Repeating a record after an interruption thus cannot change what gets written.
  ASSERT_TRUE(record("row1", meta, R"({"choices":[{"message":{"content":"Other"}}]})"));
  auto kept = waiting();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].answer, "Because.");
}

// Turns the page hands over while it streams an answer.
json turn(const std::string& id, const std::string& chat, const std::string& role,
          json content = {{"plaintext", "text"}}) {
  // The account stands beside the message, not inside it. No provider is given, which is why the
  // parsed row further down has a null there.
  return json{{"account_id", "a"},
              {"chat_id", chat},
              {"message", {{"id", id}, {"role", role}, {"content", content}, {"model", "m"}}}};
}

// Each case breaks one rule, and the message must name the member at fault. A chat_id of one blank
// counts as empty, and so does an empty replaces object count as wrong: it has to be a string or
// null.
TEST(TurnWrite, MalformedTurnsAreRefusedWithTheReason) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::array(), "the turn must be an object"},
      {json{{"chat_id", "c"}, {"message", json::object()}},
       "account_id must be a non-empty string"},
      {json{{"account_id", "a"}, {"chat_id", " "}, {"message", json::object()}},
       "chat_id must be a non-empty string"},
      {json{{"account_id", "a"}, {"chat_id", "c"}, {"message", "hi"}}, "message must be an object"},
      {turn("", "c", "user"), "id must be a non-empty string"},
      {turn("t", "c", "system"), "role must be 'user' or 'assistant', got 'system'"},
      {turn("t", "c", "user", "plain text"), "content must be an object"},
      {[] {
         auto t = turn("t", "c", "user");
         t["message"]["model"] = 4;
         return t;
       }(),
       "model must be a string or null"},
      {[] {
         auto t = turn("t", "c", "user");
         t["message"]["replaces"] = json::object();
         return t;
       }(),
       "replaces must be a non-empty string or null"},
  };
  for (const auto& c : cases) {
    auto r = outbox::parse_turn_write(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::InvalidArgument) << c.args.dump();
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // The content has a valid shape but is too long, so the kind is PayloadTooLarge and not
  // InvalidArgument.
  auto big = outbox::parse_turn_write(
      turn("t", "c", "user", json{{"plaintext", std::string(300'000, 'x')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, outbox::BdaOutboxError::Kind::PayloadTooLarge);

  auto ok = outbox::parse_turn_write(turn("t", "c", "assistant"));
  ASSERT_TRUE(ok) << ok.error().text();
  // The row holds just what the backend stores: the account is left out, and absent provider and
  // sender become null. replaces is different, being left out altogether when not given.
  EXPECT_EQ(ok->row, (json{{"id", "t"},
                           {"chat_id", "c"},
                           {"role", "assistant"},
                           {"content", {{"plaintext", "text"}}},
                           {"provider", nullptr},
                           {"model", "m"},
                           {"sender_id", nullptr}}));
  auto version = turn("t2", "c", "assistant");
  version["message"]["replaces"] = "t";
  auto replacing = outbox::parse_turn_write(version);
  ASSERT_TRUE(replacing) << replacing.error().text();
  EXPECT_EQ(replacing->row.value("replaces", ""), "t");
}

// Adds helpers for single turns to the same backend, store and clock values; flush handles
// recorded turns as well as answers.
class TurnWrites : public WriteBack {
 protected:
  void hand_over(const std::string& id, const std::string& chat, const std::string& role,
                 int64_t now = 1000) {
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test still
    // runs on.
    auto t = outbox::parse_turn_write(turn(id, chat, role));
    ASSERT_TRUE(t) << t.error().text();
    auto kept = outbox::record_turn_write(*state, *t, now);
    ASSERT_TRUE(kept) << kept.error().text();
  }
  std::vector<std::string> written_ids() {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
    return out;
  }
  std::vector<std::string> events_seen() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : ob.events()) {
      // Other events are skipped. The rest become "name chat/id", so one comparison checks kind,
      // target and order.
      if (name.rfind("outbox://turn_", 0) != 0) continue;
      out.push_back(name + " " + payload["chat_id"].get<std::string>() + "/" +
                    payload["id"].get<std::string>());
    }
    return out;
  }
};

TEST_F(TurnWrites, AChatsTurnsAreWrittenInOrderAndOneChatsOutageHoldsUpNoOther) {
  hand_over("q1", "chat-1", "user");
  hand_over("q2", "chat-2", "user");
  hand_over("a1", "chat-1", "assistant");
  // With chat-1 down, q1 fails and a1 must wait behind it, even though a1 was never refused
  // itself. q2 belongs to another chat and still goes through, which gives the count of 1.
  chat_reply["chat-1"] = 503;
  EXPECT_EQ(flush(1000), 1u);
  EXPECT_EQ(written_ids(), (std::vector<std::string>{"q2"}));
  ASSERT_EQ(outbox::pending_turn_writes(*state)->size(), 2u) << "chat-1 keeps both turns";
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"outbox://turn_stored chat-2/q2"}));

  chat_reply.clear();
  // The backend is healthy again, but q1 failed just 1 ms ago. a1 has to be held as well, or it
  // would be stored before its question.
  EXPECT_EQ(flush(1001), 0u) << "the back-off holds the chat's turns";
  EXPECT_EQ(flush(1000 + 120'000), 2u);
  EXPECT_EQ(written_ids(), (std::vector<std::string>{"q2", "q1", "a1"}))
      << "the answer never overtakes its question";
  EXPECT_TRUE(outbox::pending_turn_writes(*state)->empty());
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"outbox://turn_stored chat-2/q2",
                                                     "outbox://turn_stored chat-1/q1",
                                                     "outbox://turn_stored chat-1/a1"}));
}

// Statuses 400, 403 and 409 are final: the turn is removed and a failure event sent. After 401,
// 429 and 500 a later try can succeed, so the turn stays and no failure event is sent.
TEST_F(TurnWrites, ARefusalDropsTheTurnAndSaysSoWhileAnExpiredTokenKeepsIt) {
  struct Case {
    int status;
    bool kept;
  } cases[] = {{403, false}, {400, false}, {409, false}, {401, true}, {429, true}, {500, true}};
  for (const auto& c : cases) {
    // Every case gets its own turn and chat, for example t403 in chat-403. Turns kept by earlier
    // cases would otherwise hold back later ones in the same chat.
    const std::string id = "t" + std::to_string(c.status);
    const std::string chat = "chat-" + std::to_string(c.status);
    chat_reply[chat] = c.status;
    hand_over(id, chat, "user");
    flush(1000);
    auto pending = *outbox::pending_turn_writes(*state);
    const bool kept = std::any_of(pending.begin(), pending.end(),
                                  [&](const auto& t) { return t.row["id"] == id; });
    EXPECT_EQ(kept, c.kept) << c.status;
    bool failed_event = false;
    for (const auto& [name, payload] : ob.events()) {
      if (name == outbox::kTurnFailedEvent && payload["id"] == id) {
        failed_event = true;
        // The event's message must contain the status, so the page can tell why the turn was
        // dropped.
        EXPECT_NE(payload["message"].get<std::string>().find(std::to_string(c.status)),
                  std::string::npos);
      }
    }
    // A turn is either kept or reported as failed, never both and never neither.
    EXPECT_EQ(failed_event, !c.kept) << c.status;
  }
  EXPECT_TRUE(rows.empty());
}

TEST_F(TurnWrites, HandingTheSameTurnOverTwiceKeepsOneAndExpiredTurnsAreReported) {
  hand_over("q1", "chat-1", "user");
  auto again = outbox::parse_turn_write(turn("q1", "chat-1", "user", {{"plaintext", "other"}}));
  ASSERT_TRUE(again);
  // Unlike a repeated answer record, a repeated turn returns false: the call worked, but nothing
  // new was stored. The first content stays.
  EXPECT_FALSE(*outbox::record_turn_write(*state, *again, 2000));
  auto pending = *outbox::pending_turn_writes(*state);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].row["content"]["plaintext"], "text");

  // The age counts from the first hand-over at 1000. Had the repeat at 2000 restarted it, the turn
  // would be 1000 ms short of its lifetime and would be sent instead of dropped.
  EXPECT_EQ(flush(1000 + outbox::kWritebackLifetimeMs), 0u);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(outbox::pending_turn_writes(*state)->empty());
  // Expiry is reported with the same event as a refusal, so a turn does not vanish unannounced.
  EXPECT_EQ(events_seen(), (std::vector<std::string>{"outbox://turn_failed chat-1/q1"}));
}

}  // namespace
