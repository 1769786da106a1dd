#include "gateway/sse.hpp"

#include <gtest/gtest.h>

using base::json;

namespace {

std::vector<json> run(const std::vector<std::string>& chunks,
                      std::optional<std::string> rid = std::nullopt) {
  std::vector<json> events;
  gateway::SseParser p(std::move(rid), [&](const json& e) { events.push_back(e); });
  for (const auto& c : chunks) p.push(c);
  return events;
}

json delta(const std::string& t) {
  return json{{"type", "delta"}, {"text", t}};
}
json stop() {
  return json{{"type", "message_stop"}};
}
json start(const std::string& m) {
  return json{{"type", "message_start"}, {"model", m}};
}

// Every way of cutting the same bytes into two pieces yields the same events.
TEST(SseParser, AnySplitOfTheStreamGivesTheSameEvents) {
  const std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m1\"}}\n\n"
      "data: {\"type\":\"ping\"}\n\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"H\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}}\r\n\n"
      "data: [DONE]\n\n";
  const std::vector<json> expected = {start("m1"),
                                      delta("H\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"), stop()};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(run({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), expected) << "one byte at a time";
}

// Blocks may also end with "\r\n\r\n", as some servers and proxies send them.
TEST(SseParser, CarriageReturnLineEndsSeparateBlocksToo) {
  const std::string stream =
      "data: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}"
      "\r\n\r\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n"
      "data: [DONE]\r\n\r\n";
  const std::vector<json> expected = {delta("a"), delta("b"), stop()};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(run({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
  }
}

TEST(SseParser, PayloadCases) {
  struct Case {
    const char* name;
    std::string block;
    std::vector<json> events;
  } cases[] = {
      {"done", "data: [DONE]", {stop()}},
      {"done without space", "data:[DONE]", {}},
      {"done with trailing space", "data: [DONE] ", {}},
      {"ping", "data: {\"type\":\"ping\"}", {}},
      {"empty text delta is sent",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}",
       {delta("")}},
      {"non-text delta",
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_"
       "json\":\"{\"}}",
       {}},
      {"message_stop", "data: {\"type\":\"message_stop\"}", {stop()}},
      {"message_start without model", "data: {\"type\":\"message_start\",\"message\":{}}", {}},
      {"openai chunk",
       "data: "
       "{\"model\":\"m2\",\"choices\":[{\"delta\":{\"content\":\"He\"},\"finish_reason\":null}]}",
       {start("m2"), delta("He")}},
      {"openai last chunk",
       "data: {\"model\":\"m2\",\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}",
       {start("m2"), stop()}},
      {"openai empty content", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}", {}},
      {"typed event with choices",
       "data: "
       "{\"type\":\"chunk\",\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":"
       "\"length\"}]}",
       {delta("x"), stop()}},
      {"neither shape", "data: [1,2,3]", {}},
      {"not json", "data: hello", {}},
      {"trailing garbage", "data: {\"type\":\"message_stop\"} x", {}},
      {"wrong field type falls back to chunk",
       "data: {\"type\":5,\"model\":\"m3\"}",
       {start("m3")}},
      {"comments and other fields ignored", ": keepalive\nevent: x\nid: 4\nretry: 10", {}},
      {"two data lines in one block",
       "data: {\"type\":\"message_stop\"}\ndata: [DONE]",
       {stop(), stop()}},
  };
  for (const auto& c : cases) {
    std::vector<json> got;
    gateway::handle_block(c.block, std::nullopt, [&](const json& e) { got.push_back(e); });
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(SseParser, StreamErrorsCarryTheRawPayloadAndRequestId) {
  const std::string payload = "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}";
  auto events = run({"data: " + payload + "\n\n"}, "req-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"type", "error"},
                             {"code", "STREAM_ERROR"},
                             {"message", "Stream error: " + payload},
                             {"request_id", "req-1"}}));
  EXPECT_EQ(run({"data: " + payload + "\n\n"})[0]["request_id"], nullptr);
}

TEST(SseParser, UnterminatedTailIsDropped) {
  EXPECT_EQ(run({"data: [DONE]\n\ndata: [DONE]\n"}), std::vector<json>{stop()});
}

TEST(Utf8StreamDecoder, HoldsBackSplitCharactersAndReplacesInvalidBytes) {
  base::Utf8StreamDecoder d;
  EXPECT_EQ(d.push("a\xe2\x82"), "a");
  EXPECT_EQ(d.pending(), 2u);
  EXPECT_EQ(d.push("\xac"
                   "b"),
            "\xe2\x82\xac"
            "b");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3(", "\xef\xbf\xbd("},
      {"\xe2\x82(", "\xef\xbf\xbd("},                            // maximal subpart: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate half
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::decode_utf8_lossy(c.in), c.out);
    base::Utf8StreamDecoder s;
    EXPECT_EQ(s.push(c.in + "!"), c.out + "!");
  }
}

}  // namespace
