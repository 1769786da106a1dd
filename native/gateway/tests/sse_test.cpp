/*
 * Feeds hand-written event-stream bytes to the gateway's parser and compares the JSON events it
 * emits with expected lists. `run()` returns the events alone, while `tools::decode()` also ends
 * the stream with `finish()` and reads the failure and the stop reason; one table hands single
 * blocks straight to `handle_block`. Streams in Anthropic's and OpenAI's shapes are expected to
 * come out as one common set of events. Many streams are also cut at different offsets, because
 * the borders between chunks must not show in the result. The last test checks the UTF-8 stream
 * decoder by itself.
 */
#include "gateway/sse.hpp"

#include <gtest/gtest.h>

using base::json;

namespace {

// Each call builds a new parser, so no half-read block carries over from one call to the next.
// `finish()` is not called, so the result holds just what `push()` emitted by itself. `events` is
// declared before `p` and therefore outlives the parser whose callback writes to it.
std::vector<json> run(const std::vector<std::string>& chunks,
                      std::optional<std::string> rid = std::nullopt) {
  std::vector<json> events;
  gateway::SseParser p(std::move(rid), [&](const json& e) { events.push_back(e); });
  for (const auto& c : chunks) p.push(c);
  return events;
}

// This and the next two helpers build the events expected from the parser, not what a server
// sends: a `content_block_delta` with a nested `text_delta` is flattened to this form.
json delta(const std::string& t) {
  return json{{"type", "delta"}, {"text", t}};
}
json stop() {
  return json{{"type", "message_stop"}};
}
// The model comes from `message.model` in an Anthropic event and from the top-level `model` of an
// OpenAI chunk; both are expected in this one form.
json start(const std::string& m) {
  return json{{"type", "message_start"}, {"model", m}};
}

// Every way of cutting the same bytes into two pieces yields the same events.
TEST(SseParser, AnySplitOfTheStreamGivesTheSameEvents) {
  // The text holds characters of two, three and four bytes, so some cuts fall inside a character.
  // The third block mixes `\r\n` line ends with a bare `\n` as its blank line.
  const std::string stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m1\"}}\n\n"
      "data: {\"type\":\"ping\"}\n\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"H\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}}\r\n\n"
      "data: [DONE]\n\n";
  // Four blocks give three events: the ping leaves nothing, and `[DONE]` becomes `message_stop`.
  const std::vector<json> expected = {start("m1"),
                                      delta("H\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"), stop()};
  // Both ends are included: cut 0 makes the first chunk empty and cut `size()` the second, for
  // which `substr` still returns an empty string instead of throwing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(run({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
  }
  // A two-way cut puts one border into the stream. Single bytes put a border everywhere at once,
  // so the parser's state has to survive long runs of pushes that complete nothing.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), expected) << "one byte at a time";
}

// Blocks may also end with "\r\n\r\n", as some servers and proxies send them.
TEST(SseParser, CarriageReturnLineEndsSeparateBlocksToo) {
  // The middle block ends with `\n\n` and its neighbours with `\r\n\r\n`, so both separators must
  // work within one stream. Some cuts fall inside the four-byte separator, for instance after
  // `\r\n\r`, and must neither lose an event nor repeat one.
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

// `handle_block` gets the text of one block without the blank line that ends it. An empty event
// list in a row means that the block is passed over silently.
TEST(SseParser, PayloadCases) {
  // The rows fix choices that are easy to change by accident. `[DONE]` must match to the
  // character, spaces included. An empty Anthropic `text_delta` is sent on, but an empty OpenAI
  // `content` is not. A `type` that is not a string sends the payload to the OpenAI reading, so
  // `{"type":5,"model":"m3"}` still reports its model.
  struct Case {
    const char* name;
    std::string block;
    // One payload can give several events, in this order: a chunk with a model and a finish reason
    // gives a start and then a stop. Two data lines in a block count as two payloads and are not
    // joined into one.
    std::vector<json> events;
  } cases[] = {
      {"done", "data: [DONE]", {stop()}},
      {"done without space", "data:[DONE]", {}},
      {"done with trailing space", "data: [DONE] ", {}},
      {"ping", "data: {\"type\":\"ping\"}", {}},
      {"empty text delta is sent",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}",
       {delta("")}},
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

// Tool calls, as each provider streams them. A stream's events and what
// the decoder makes of its end: the failure (malformed calls end the
// answer) and the stop reason.
namespace tools {

// `dump()` without an indent writes a single line and escapes newlines inside strings, so a
// payload can't end its own block early.
std::string data(const json& v) {
  return "data: " + v.dump() + "\n\n";
}

// Anthropic.
std::string a_text(const std::string& t) {
  return data({{"type", "content_block_delta"},
               {"index", 0},
               {"delta", {{"type", "text_delta"}, {"text", t}}}});
}
// `id` and `name` are taken as JSON so that a row can pass null and test a call that lacks one.
// `input` starts out empty because the arguments follow in pieces through `a_args`.
std::string a_start(int i, const json& id, const json& name) {
  return data({{"type", "content_block_start"},
               {"index", i},
               {"content_block",
                {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
}
// `piece` is raw text that need not be valid JSON by itself: `{"qu`, `ery": ` and `"launch"}` make
// up one argument object.
std::string a_args(int i, const std::string& piece) {
  return data({{"type", "content_block_delta"},
               {"index", i},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
}
// The end of the block is where the collected arguments get parsed, so malformed ones are reported
// here and not at the piece that spoiled them.
std::string a_stop(int i) {
  return data({{"type", "content_block_stop"}, {"index", i}});
}
// The `message_delta` delivers the stop reason and gives no event of its own, so Anthropic rows
// end with a single `stop()`.
std::string a_end(const std::string& reason) {
  return data({{"type", "message_delta"}, {"delta", {{"stop_reason", reason}}}}) +
         data({{"type", "message_stop"}});
}

// OpenAI.
std::string o_text(const std::string& t) {
  // The extra pair of braces around the choice makes `choices` an array with one object; with one
  // pair fewer it would become the object itself.
  return data(
      {{"choices", {{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", nullptr}}}}});
}
// A null `id` or `name` is left out of the chunk altogether, whereas `a_start` sends it as an
// explicit null. Later pieces refer to the call by `i` alone.
std::string o_call(int i, const json& id, const json& name, const std::string& args) {
  json call{{"index", i}, {"type", "function"}, {"function", {{"arguments", args}}}};
  if (!id.is_null()) call["id"] = id;
  if (!name.is_null()) call["function"]["name"] = name;
  return data(
      {{"choices",
        {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}}}});
}
std::string o_args(int i, const std::string& piece) {
  return data(
      {{"choices",
        {{{"index", 0},
          {"delta", {{"tool_calls", {{{"index", i}, {"function", {{"arguments", piece}}}}}}}},
          {"finish_reason", nullptr}}}}});
}
// The finish reason and `[DONE]` each give a `message_stop`, which is why OpenAI rows that end
// normally expect `stop()` twice.
std::string o_end(const std::string& reason) {
  return data({{"choices",
                {{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}}}}) +
         "data: [DONE]\n\n";
}

json t_start(int i, const std::string& id, const std::string& name) {
  return {{"type", "tool_use_start"}, {"index", i}, {"id", id}, {"name", name}};
}
json t_args(int i, const std::string& piece) {
  return {{"type", "tool_use_delta"}, {"index", i}, {"json", piece}};
}
// The stop event repeats the id and name and carries the parsed arguments, so a receiver needn't
// put the pieces together. A call that got no arguments has an empty object here.
json t_stop(int i, const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use_stop"},
          {"index", i},
          {"id", id},
          {"name", name},
          {"input", std::move(input)}};
}

struct Outcome {
  std::vector<json> events;
  std::optional<std::string> failure, stop_reason;
};

// The failure and the stop reason are read after `finish()`, since a call still open when the data
// ends is closed or found to be cut off only at that point.
Outcome decode(const std::vector<std::string>& chunks) {
  Outcome o;
  gateway::SseParser p(std::nullopt, [&](const json& e) { o.events.push_back(e); });
  for (const auto& c : chunks) p.push(c);
  p.finish();
  o.failure = p.failure();
  o.stop_reason = p.stop_reason();
  return o;
}

}  // namespace tools

TEST(SseParser, ToolCallStreams) {
  using namespace tools;
  const json q{{"query", "launch"}};
  struct Case {
    const char* name;
    std::string stream;
    // OpenAI sends no end mark for a single call, so with two calls both stop events come together
    // at the finish reason, in index order. An empty first `arguments` string gives no
    // `tool_use_delta`.
    std::vector<json> events;
    const char* failure;  // a part of the failure's text, or null
    // OpenAI's `tool_calls` is expected as `tool_use`, so callers see one name for both providers;
    // `stop` and `end_turn` come through as sent. It stays empty when the stream fails or ends
    // without giving a reason.
    std::optional<std::string> stop_reason;
  } cases[] = {
      {"anthropic: one call",
       a_start(0, "tu_1", "files_search") + a_args(0, "{\"query\":\"launch\"}") + a_stop(0) +
           a_end("tool_use"),
       {t_start(0, "tu_1", "files_search"), t_args(0, "{\"query\":\"launch\"}"),
        t_stop(0, "tu_1", "files_search", q), stop()},
       nullptr,
       "tool_use"},
      {"anthropic: text before and after, arguments in many pieces",
       a_text("Let me look. ") + a_start(1, "tu_1", "files_search") + a_args(1, "{\"qu") +
           a_args(1, "ery\": ") + a_args(1, "\"launch\"}") + a_stop(1) + a_text("Done.") +
           a_end("tool_use"),
       {delta("Let me look. "), t_start(1, "tu_1", "files_search"), t_args(1, "{\"qu"),
        t_args(1, "ery\": "), t_args(1, "\"launch\"}"), t_stop(1, "tu_1", "files_search", q),
        delta("Done."), stop()},
       nullptr,
       "tool_use"},
      {"anthropic: two calls, one without arguments",
       a_start(0, "tu_1", "a") + a_args(0, "{\"x\":1}") + a_stop(0) + a_start(1, "tu_2", "b") +
           a_stop(1) + a_end("tool_use"),
       {t_start(0, "tu_1", "a"), t_args(0, "{\"x\":1}"), t_stop(0, "tu_1", "a", {{"x", 1}}),
        t_start(1, "tu_2", "b"), t_stop(1, "tu_2", "b", json::object()), stop()},
       nullptr,
       "tool_use"},
      {"anthropic: malformed arguments end the answer",
       a_start(0, "tu_1", "files_search") + a_args(0, "{\"query\":") + a_stop(0) +
           a_text("never sent"),
       {t_start(0, "tu_1", "files_search"), t_args(0, "{\"query\":")},
       "malformed arguments",
       std::nullopt},
      {"anthropic: arguments that are not an object",
       a_start(0, "tu_1", "t") + a_args(0, "[1]") + a_stop(0),
       {t_start(0, "tu_1", "t"), t_args(0, "[1]")},
       "not an object",
       std::nullopt},
      {"anthropic: a call without a name",
       a_start(0, "tu_1", nullptr) + a_stop(0),
       {},
       "without an id or a tool name",
       std::nullopt},
      {"anthropic: arguments for no call", a_args(3, "{}"), {}, "for no tool call", std::nullopt},
      {"anthropic: a plain answer says why it ended",
       a_text("Hi") + a_end("end_turn"),
       {delta("Hi"), stop()},
       nullptr,
       "end_turn"},
      {"openai: one call",
       o_call(0, "call_1", "files_search", "") + o_args(0, "{\"query\":") +
           o_args(0, "\"launch\"}") + o_end("tool_calls"),
       {t_start(0, "call_1", "files_search"), t_args(0, "{\"query\":"), t_args(0, "\"launch\"}"),
        t_stop(0, "call_1", "files_search", q), stop(), stop()},
       nullptr,
       "tool_use"},
      {"openai: text, then two calls",
       o_text("Looking. ") + o_call(0, "call_1", "a", "{}") + o_call(1, "call_2", "b", "{\"y\":") +
           o_args(1, "2}") + o_end("tool_calls"),
       {delta("Looking. "), t_start(0, "call_1", "a"), t_args(0, "{}"), t_start(1, "call_2", "b"),
        t_args(1, "{\"y\":"), t_args(1, "2}"), t_stop(0, "call_1", "a", json::object()),
        t_stop(1, "call_2", "b", {{"y", 2}}), stop(), stop()},
       nullptr,
       "tool_use"},
      {"openai: malformed arguments",
       o_call(0, "call_1", "a", "{\"y\"") + o_end("tool_calls"),
       {t_start(0, "call_1", "a"), t_args(0, "{\"y\"")},
       "malformed arguments",
       std::nullopt},
      {"openai: a first piece without an id",
       o_call(0, nullptr, "a", "{}"),
       {},
       "without an id or a tool name",
       std::nullopt},
      {"openai: tool calls that are not a list",
       data({{"choices", {{{"delta", {{"tool_calls", "x"}}}}}}}),
       {},
       "not a list",
       std::nullopt},
      {"openai: a call left open at the end is closed",
       o_call(0, "call_1", "a", "{\"z\":true}"),
       {t_start(0, "call_1", "a"), t_args(0, "{\"z\":true}"),
        t_stop(0, "call_1", "a", {{"z", true}})},
       nullptr,
       std::nullopt},
      {"openai: a call cut off at the end fails",
       o_call(0, "call_1", "a", "{\"z\":"),
       {t_start(0, "call_1", "a"), t_args(0, "{\"z\":")},
       "malformed arguments",
       std::nullopt},
      {"openai: a plain answer says why it ended",
       o_text("Hi") + o_end("stop"),
       {delta("Hi"), stop(), stop()},
       nullptr,
       "stop"},
  };
  for (const auto& c : cases) {
    auto whole = decode({c.stream});
    EXPECT_EQ(whole.events, c.events) << c.name;
    EXPECT_EQ(whole.stop_reason, c.stop_reason) << c.name;
    if (c.failure) {
      // This has to be an ASSERT, because the next check dereferences the optional. When it fails,
      // the rows after it don't run.
      ASSERT_TRUE(whole.failure) << c.name;
      EXPECT_NE(whole.failure->find(c.failure), std::string::npos)
          << c.name << ": " << *whole.failure;
    } else {
      EXPECT_FALSE(whole.failure) << c.name << ": " << whole.failure.value_or("");
    }
    // Cut anywhere, the stream decodes the same.
    for (size_t cut = 1; cut < c.stream.size(); cut += 7) {
      auto split = decode({c.stream.substr(0, cut), c.stream.substr(cut)});
      EXPECT_EQ(split.events, c.events) << c.name << " cut at " << cut;
      EXPECT_EQ(split.failure.has_value(), c.failure != nullptr) << c.name << " cut at " << cut;
    }
  }
}

TEST(SseParser, ToolCallsAreBounded) {
  using namespace tools;
  std::string many;
  // The `<=` starts one call more than the limit, and none is closed, so they all count as open.
  // Just the last start must fail.
  for (int i = 0; i <= static_cast<int>(gateway::EventDecoder::kMaxOpenCalls); ++i)
    many += a_start(i, "tu_" + std::to_string(i), "t");
  auto o = decode({many});
  ASSERT_TRUE(o.failure);
  EXPECT_EQ(o.events.size(), gateway::EventDecoder::kMaxOpenCalls)
      << "nothing is sent past the limit";

  const std::string piece(64 * 1024, ' ');
  std::string long_args = a_start(0, "tu_1", "t");
  // The loop adds one piece more than fits. With an imagined limit of 1,000,000 bytes the division
  // gives 15, and the 16 pieces hold 1,048,576 bytes, so the limit is passed even when it isn't a
  // multiple of the piece size.
  for (size_t n = 0; n <= gateway::EventDecoder::kMaxArgumentBytes / piece.size(); ++n)
    long_args += a_args(0, piece);
  auto l = decode({long_args});
  ASSERT_TRUE(l.failure);
  EXPECT_NE(l.failure->find("too long"), std::string::npos);
}

// The message quotes the payload exactly as it was received, so a reader can see details that the
// event has no field for.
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

// The single newline after the second `[DONE]` ends its line but not its block, so that payload is
// never handled.
TEST(SseParser, UnterminatedTailIsDropped) {
  EXPECT_EQ(run({"data: [DONE]\n\ndata: [DONE]\n"}), std::vector<json>{stop()});
}

TEST(Utf8StreamDecoder, HoldsBackSplitCharactersAndReplacesInvalidBytes) {
  base::Utf8StreamDecoder d;
  // The two bytes after `a` begin a three-byte character. They are held back instead of being
  // replaced, because the next push may complete them.
  EXPECT_EQ(d.push("a\xe2\x82"), "a");
  EXPECT_EQ(d.pending(), 2u);
  // The literals are split because `b` is a hex digit and would otherwise be read as part of the
  // `\xac` escape.
  EXPECT_EQ(d.push("\xac"
                   "b"),
            "\xe2\x82\xac"
            "b");
  // `\xef\xbf\xbd` is U+FFFD, the replacement character. After `\xf4` only `\x80` to `\x8f` may
  // follow, so in `\xf4\x90\x80\x80` the first byte is already invalid alone, and each of the
  // three others is a stray continuation byte: four replacements.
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
    // The added `!` gives the stream decoder a byte beyond the sequence, so nothing may stay held
    // back and its output has to agree with the one-shot function.
    EXPECT_EQ(s.push(c.in + "!"), c.out + "!");
  }
}

}  // namespace
