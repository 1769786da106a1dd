/*
 * Checks how model lists are mapped and fetched and how the health check reports its outcome. The
 * mapping is tested on literal JSON bodies, while the fetching and health calls run against a
 * loopback server or a closed port. The handlers record what they received in local variables that
 * each request overwrites, so those are checked before the next call reaches them.
 */
#include <gtest/gtest.h>

#include "gateway/gateway.hpp"
#include "testing/loopback_server.hpp"

using base::json;

namespace {

std::vector<std::string> ids(const std::vector<gateway::ModelInfo>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(m.id);
  return out;
}

// Entries of another type are dropped and the rest sorted by display name, byte by byte: "B"
// (0x42) comes before "a" (0x61) and "b" (0x62). The equal names of d and e keep their input
// order.
TEST(ModelMapping, FiltersMapsAndSortsByBytes) {
  auto anth = gateway::map_models(
      R"({"data":[{"id":"c","display_name":"b","type":"model"},{"id":"x","type":"embedding"},)"
      R"({"id":"a","display_name":"B","type":"model"},{"id":"d","display_name":"a","type":"model"},)"
      R"({"id":"e","display_name":"a","type":"model"}]})",
      "anthropic");
  ASSERT_TRUE(anth);
  EXPECT_EQ(ids(*anth), (std::vector<std::string>{"a", "d", "e", "c"})) << "B, a, a (stable), b";

  auto openai =
      gateway::map_models(R"({"data":[{"id":"gpt-z"},{"id":"gpt-a","object":"model"}]})", "openai");
  ASSERT_TRUE(openai);
  ASSERT_EQ(openai->size(), 2u);
  EXPECT_EQ((*openai)[0].id, "gpt-a");
  // Without a display name the id stands in for it.
  EXPECT_EQ((*openai)[0].display_name, "gpt-a");
  EXPECT_EQ((*openai)[0].type, "model");
}

TEST(ModelMapping, EmptyResultsFallBackAndBadBodiesFail) {
  EXPECT_EQ(ids(*gateway::map_models(R"({"data":[]})", "openai")),
            (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "gpt-4-turbo"}));
  // Here the list is not empty, but filtering leaves nothing, which leads to the same built-in
  // defaults.
  EXPECT_EQ(ids(*gateway::map_models(R"({"data":[{"id":"e","type":"embedding"}]})", "anthropic")),
            ids(gateway::default_models("anthropic")));
  // No data member, no object, no JSON, a missing id and an id of the wrong type. One unusable
  // entry fails the whole list, and all five give the same retryable error.
  for (const char* bad :
       {"{}", "[]", "nope", R"({"data":[{"display_name":"x"}]})", R"({"data":[{"id":5}]})"}) {
    auto r = gateway::map_models(bad, "anthropic");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_json(), (json{{"kind", "network"},
                                         {"message", "Failed to parse models response"},
                                         {"retryable", true}}));
  }
}

// An error status and an unreachable server differ: the 401 still yields a successful result
// holding the defaults, while a refused connection yields a Network error.
TEST(ListModels, AsksTheRightEndpointAndFallsBackOnErrorStatuses) {
  testing_support::LoopbackServer srv;
  std::string last_path, last_version_header;
  // The base URL already ends in /v1, hence the second /v1 in the path.
  srv.server().Get("/v1/anthropic/v1/models",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     last_path = req.path;
                     last_version_header = req.get_header_value("anthropic-version");
                     res.status = 401;
                   });
  srv.server().Get("/v1/openai/v1/models",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     last_path = req.path;
                     last_version_header = req.get_header_value("anthropic-version");
                     res.set_content(R"({"data":[{"id":"gpt-q"}]})", "application/json");
                   });
  gateway::Settings s{srv.url("/v1"), srv.url(), "1.9.7"};
  auto anth = gateway::list_models(s, "k", std::nullopt, "anthropic");
  ASSERT_TRUE(anth);
  EXPECT_EQ(ids(*anth), ids(gateway::default_models("anthropic")));
  EXPECT_EQ(last_version_header, "2023-06-01");

  // The provider name is matched with its case: "OpenAI" is not "openai" and goes to the Anthropic
  // endpoint, whose 401 gives the Anthropic defaults.
  auto mixed = gateway::list_models(s, "k", std::nullopt, "OpenAI");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(last_path, "/v1/anthropic/v1/models");
  EXPECT_EQ(last_version_header, "2023-06-01")
      << "the Anthropic-form endpoint gets its version header, as streams do";
  EXPECT_EQ(ids(*mixed), ids(gateway::default_models("anthropic")));

  auto openai = gateway::list_models(s, "k", "own", "openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(ids(*openai), std::vector<std::string>{"gpt-q"});

  gateway::Settings nowhere{
      "http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/v1", "", "1.9.7"};
  auto down = gateway::list_models(nowhere, "k", std::nullopt, "anthropic");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, common::AppError::Kind::Network);
}

TEST(CheckConnection, ReportsStatusFamilies) {
  struct Case {
    int status;
    bool connected;
    std::optional<std::string> error;
  } cases[] = {{200, true, std::nullopt},
               {301, true, std::nullopt},
               {404, false, "Platform returned HTTP 404"},
               {503, false, "Platform returned HTTP 503"}};
  for (const auto& c : cases) {
    // A new server for each case; its handler refers to c, which outlives it within the iteration.
    testing_support::LoopbackServer srv;
    srv.server().Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
    });
    auto h = gateway::check_connection({"", srv.url(), "1.9.7"});
    EXPECT_EQ(h.connected, c.connected) << c.status;
    EXPECT_EQ(h.error, c.error);
  }
  auto refused = gateway::check_connection(
      {"", "http://127.0.0.1:" + std::to_string(testing_support::closed_port()), "1.9.7"});
  EXPECT_FALSE(refused.connected);
  ASSERT_TRUE(refused.error);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the transport's own wording open.
  EXPECT_EQ(refused.error->rfind("Connection failed: ", 0), 0u);
  auto j = refused.to_json();
  EXPECT_EQ(j.begin().key(), "connected");
}

}  // namespace
