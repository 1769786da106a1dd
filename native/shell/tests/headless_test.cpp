/*
 * Feeds request lines to the headless bridge and checks the JSON lines it writes: answers carrying
 * the call's id, events, and channel messages. The fixture's run() passes the whole input as one
 * stream, returns when the bridge has finished with it, and parses everything written. Each test
 * is therefore one session whose lines are judged together at the end.
 */
#include "shell/bridge/headless.hpp"

#include <gtest/gtest.h>

#include <sstream>

using base::json;

namespace {

// Parsing throws on a line that is not whole JSON, so output from two threads mixed within a line
// fails the test.
std::vector<json> lines_of(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() : dispatcher(runtime), bridge(dispatcher, out) {
    dispatcher.add(
        "echo", [](std::string text) { return shell::ok(text); },
        shell::Required<std::string>{"text"});
    dispatcher.add(
        "stream",
        [this](std::shared_ptr<shell::Channel> ch) {
          ch->send(json{{"type", "delta"}, {"text", "a"}});
          // Sent between two channel messages so the test can check that events and messages keep
          // the order in which the body sent them.
          bridge.emit("test://event", json{{"n", 1}});
          ch->send(json{{"type", "message_stop"}});
          return shell::ok(json{{"done", true}});
        },
        shell::ChannelArg{"onEvent"});
  }

  // The output is not cleared, so a second run in one test would return the first one's lines
  // again.
  std::vector<json> run(const std::string& input) {
    std::istringstream in(input);
    bridge.run(in);
    return lines_of(out.str());
  }

  base::Runtime runtime;
  shell::Dispatcher dispatcher;
  // Declared before the bridge, which is given it on construction.
  std::ostringstream out;
  shell::HeadlessBridge bridge;
};

TEST_F(HeadlessTest, RoundTripsCallsErrorsEventsAndChannelMessages) {
  auto lines =
      run("{\"id\":1,\"cmd\":\"echo\",\"args\":{\"text\":\"hi\"}}\n"
          "{\"id\":2,\"cmd\":\"nope\",\"args\":{}}\n"
          "{\"id\":\"s\",\"cmd\":\"stream\",\"args\":{\"onEvent\":{\"$channel\":\"c1\"}}}\n");
  // End of input waits for all three answers.
  std::map<std::string, json> answers;
  std::vector<json> stream_lines;
  for (auto& l : lines) {
    // Keyed by the id's JSON text, so the number 1 is found under 1 and the string s under "s"
    // with its quotes. Answers can then arrive in any order.
    if (l.contains("id")) answers[l["id"].dump()] = l;
    if (l.contains("channel") || l.contains("event")) stream_lines.push_back(l);
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers["1"], (json{{"id", 1}, {"ok", true}, {"result", "hi"}}));
  EXPECT_EQ(
      answers["2"],
      (json{{"id", 2},
            {"ok", false},
            {"error", {{"kind", "unknown_command"}, {"message", "Command nope not found"}}}}));
  EXPECT_EQ(answers["\"s\""]["result"], (json{{"done", true}}));
  ASSERT_EQ(stream_lines.size(), 3u);
  EXPECT_EQ(stream_lines[0],
            (json{{"channel", "c1"}, {"message", {{"type", "delta"}, {"text", "a"}}}}));
  EXPECT_EQ(stream_lines[1], (json{{"event", "test://event"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(stream_lines[2]["message"]["type"], "message_stop");
  // The channel's messages come before the call's answer.
  size_t stop_at = 0, answer_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].contains("channel") && lines[i]["message"]["type"] == "message_stop") stop_at = i;
    // Lines without an id yield null here and never match.
    if (lines[i].value("id", json()) == "s") answer_at = i;
  }
  EXPECT_LT(stop_at, answer_at);
}

TEST_F(HeadlessTest, MalformedLinesGetAnErrorAndTheSessionGoesOn) {
  const std::string bad[] = {
      "not json",
      "[1,2]",
      "{\"cmd\":\"echo\"}",
      "{\"id\":1.5,\"cmd\":\"echo\"}",
      "{\"id\":3,\"cmd\":5}",
      "{\"id\":4,\"cmd\":\"echo\",\"args\":[]}",
      std::string(200, '[') + std::string(200, ']'),
      "{\"id\":5,\"cmd\":\"echo\",\"args\":{\"text\":99999999999999999999999999}}",
  };
  std::string input;
  for (auto& b : bad) input += b + "\n";
  // The empty line and the one of spaces get no answer, so eight bad lines and one good call make
  // nine lines.
  input += "\n   \n{\"id\":9,\"cmd\":\"echo\",\"args\":{\"text\":\"still here\"}}\n";
  auto lines = run(input);
  ASSERT_EQ(lines.size(), std::size(bad) + 1);
  // Stops before the last line, which answers the good call.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_FALSE(lines[i]["ok"].get<bool>()) << lines[i];
    EXPECT_TRUE(lines[i]["error"]["message"].is_string()) << lines[i];
    EXPECT_TRUE(lines[i]["error"]["kind"].is_string()) << lines[i];
  }
  EXPECT_EQ(lines.back(), (json{{"id", 9}, {"ok", true}, {"result", "still here"}}));
}

}  // namespace
