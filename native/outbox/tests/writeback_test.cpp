#include <gtest/gtest.h>

#include "base/log.hpp"
#include "outbox/writeback.hpp"
#include "testing/loopback_server.hpp"

using base::json;

namespace {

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
      {"anthropic", R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t"},{"type":"text","text":"B"}]})", true, "AB"},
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
      std::string prefix = c.provider == "openai" ? "outbox storage I/O error: failed to parse OpenAI response: "
                                                  : "outbox storage I/O error: failed to parse Anthropic response: ";
      EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
    }
  }
}

TEST(AiMetadata, RequiresItsFourMembers) {
  EXPECT_TRUE(outbox::parse_ai_metadata(R"({"chat_id":"c","provider":"openai","model":"m","account_id":"a"})"));
  EXPECT_FALSE(outbox::parse_ai_metadata(R"({"chat_id":"c","provider":"openai","account_id":"a"})"));
  EXPECT_FALSE(outbox::parse_ai_metadata(R"({"chat_id":1,"provider":"openai","model":"m","account_id":"a"})"));
  EXPECT_FALSE(outbox::parse_ai_metadata("not json"));
}

class WriteBack : public ::testing::Test {
 protected:
  WriteBack() {
    state->set_access_token("tok");
    state->set_supabase_url(srv.url() + "/");
    srv.server().Post("/rest/v1/desktop_messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      bodies.push_back(req.body);
      auth = req.get_header_value("Authorization");
      res.status = reply;
    });
    log_id = base::log::add_observer([this](base::log::Level, std::string_view target, std::string_view m) {
      std::lock_guard lk(mu);
      logs.emplace_back(std::string(target) + " | " + std::string(m));
    });
  }
  ~WriteBack() override { base::log::remove_observer(log_id); }

  testing_support::LoopbackServer srv;
  std::shared_ptr<outbox::OutboxState> state = std::make_shared<outbox::OutboxState>(std::string("n/a"));
  outbox::SupabaseResponseWriter writer{std::make_shared<base::HttpClient>(), state};
  std::mutex mu;
  std::vector<std::string> bodies, logs;
  std::string auth;
  int reply = 201;
  int log_id;
  const std::string meta = R"({"chat_id":"chat-1","provider":"openai","model":"gpt-x","account_id":"a"})";
};

TEST_F(WriteBack, WritesThePlainAssistantMessage) {
  outbox::write_back_delivered_row(writer, "row1", meta, R"({"choices":[{"message":{"content":"Hi"}}]})");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"chat_id":"chat-1","content":{"plaintext":"Hi"},"model":"gpt-x","provider":"openai","role":"assistant","sender_id":null})");
  EXPECT_EQ(auth, "Bearer tok");
  EXPECT_TRUE(logs.empty());
}

TEST_F(WriteBack, BadMetadataStopsSilentlyAndBadAnswersAreLogged) {
  outbox::write_back_delivered_row(writer, "row2", R"({"chat_id":"c","provider":"openai","account_id":"a"})", "{}");
  outbox::write_back_delivered_row(writer, "row3", std::nullopt, "{}");
  EXPECT_TRUE(bodies.empty());
  EXPECT_TRUE(logs.empty());
  outbox::write_back_delivered_row(writer, "row4", meta, "<html>200 but not JSON</html>");
  EXPECT_TRUE(bodies.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("brindlecot_desktop_lib::outbox::drain | [outbox] AI response parse failed for row4: "
                          "outbox storage I/O error: failed to parse OpenAI response: ", 0),
            0u)
      << logs[0];
}

TEST_F(WriteBack, RefusedWritesAreLoggedWithStatusAndReason) {
  reply = 401;
  outbox::write_back_delivered_row(writer, "row5", meta, R"({"choices":[]})");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "brindlecot_desktop_lib::outbox::drain | [outbox] AI write-back failed for row5: outbox storage I/O error: "
            "response write-back returned 401 Unauthorized");
  state->set_access_token(std::nullopt);
  outbox::write_back_delivered_row(writer, "row6", meta, R"({"choices":[]})");
  EXPECT_NE(logs.back().find("outbox session context not set"), std::string::npos);
}

}  // namespace
