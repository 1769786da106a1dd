/*
 * Drives a real dispatcher on a real runtime and checks the answer a call gets: ok with the body's
 * value, or not ok with an error object. The fixture registers a few small commands, and its
 * call() turns the callback style of dispatch into a return value by blocking on a future. Tests
 * that need a channel or many calls at once use dispatch directly. Error texts are compared whole,
 * so rewording a message in the dispatcher breaks these tests.
 */
#include "shell/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

using base::json;
using shell::ChannelArg;
using shell::Optional;
using shell::Required;

namespace {

// What the dispatch callback was given: the result when ok is true, the error object when it is
// false.
struct Answer {
  bool ok;
  json value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher(runtime) {
    dispatcher.add(
        "keychain_set_item",
        [this](std::string key, std::string value) {
          ++body_runs;
          return shell::ok(json{{"key", key}, {"value", value}});
        },
        Required<std::string>{"key"}, Required<std::string>{"value"});
    dispatcher.add(
        "list_models",
        [](std::string api_key, std::optional<std::string> token,
           std::optional<std::string> provider) {
          // An absent token shows as null and an absent provider as "anthropic", so a test can
          // read from the answer how each Optional reached the body.
          return shell::ok(json{{"apiKey", api_key},
                                {"token", token ? json(*token) : json(nullptr)},
                                {"provider", provider.value_or("anthropic")}});
        },
        Required<std::string>{"apiKey"}, Optional<std::string>{"anthropicToken"},
        Optional<std::string>{"provider"});
    dispatcher.add("fails", [] {
      return shell::err(json{{"kind", "validation"}, {"message", "no"}});
    });
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    dispatcher.add("throws", []() -> shell::Outcome { throw std::runtime_error("boom"); });
  }

  // Passes null where a channel maker would go, so a command that really opens a channel has to be
  // dispatched by hand. A call that is never answered hangs here instead of failing.
  Answer call(const std::string& name, const json& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    dispatcher.dispatch(name, args, nullptr, [&p](bool ok, json v) {
      p.set_value({ok, std::move(v)});
    });
    return f.get();
  }

  // Declared before the dispatcher, which is built from it; destruction runs in reverse, so the
  // runtime outlives the dispatcher.
  base::Runtime runtime;
  shell::Dispatcher dispatcher;
  // Counts runs of the keychain_set_item body only.
  std::atomic<int> body_runs{0};
};

// A Required argument refuses absence, null and a wrong type, each with its own text. Command
// names must match exactly: a capital letter or a suffix makes them unknown.
TEST_F(DispatcherTest, RefusesBadCallsBeforeTheBodyRuns) {
  struct Case {
    std::string name;
    json args;
    std::string message;
  } cases[] = {
      {"keychain_set_item",
       {{"key", "k"}},
       "invalid args `value` for command `keychain_set_item`: command keychain_set_item missing "
       "required key value"},
      {"keychain_set_item",
       {{"key", 7}, {"value", "v"}},
       "invalid args `key` for command `keychain_set_item`: invalid type: integer `7`, expected a "
       "string"},
      {"keychain_set_item",
       {{"key", "k"}, {"value", nullptr}},
       "invalid args `value` for command `keychain_set_item`: invalid type: null, expected a "
       "string"},
      {"Keychain_set_item", {{"key", "k"}, {"value", "v"}}, "Command Keychain_set_item not found"},
      {"keychain_set_item_x",
       {{"key", "k"}, {"value", "v"}},
       "Command keychain_set_item_x not found"},
      {"", json::object(), "Command  not found"},
      {"list_models",
       {{"apiKey", "a"}, {"provider", 3}},
       "invalid args `provider` for command `list_models`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    // The expected kind follows from the message: "Command  not found", for the empty name, still
    // starts with "Command " and so is unknown_command, while "invalid args ..." is
    // invalid_argument.
    const bool unknown = c.message.starts_with("Command ");
    EXPECT_EQ(a.value, (json{{"kind", unknown ? "unknown_command" : "invalid_argument"},
                             {"message", c.message}}))
        << c.name;
  }
  EXPECT_EQ(body_runs, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsAcceptNullAndAbsence) {
  for (const json& args :
       {json{{"apiKey", "a"}},
        json{{"apiKey", "a"}, {"anthropicToken", nullptr}, {"provider", nullptr}}}) {
    auto a = call("list_models", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["token"], nullptr);
    EXPECT_EQ(a.value["provider"], "anthropic");
  }
  // "extra" is not declared by list_models; undeclared arguments do not fail a call.
  auto a = call("list_models", {{"apiKey", "a"}, {"anthropicToken", "t"}, {"extra", 1}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["token"], "t");
}

TEST_F(DispatcherTest, AnswersWithTheBodyResultOrItsErrorValue) {
  auto a = call("keychain_set_item", {{"key", "k"}, {"value", "v"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, (json{{"key", "k"}, {"value", "v"}}));
  auto b = call("fails", json::object());
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.value, (json{{"kind", "validation"}, {"message", "no"}}));
  // An exception from the body becomes kind "internal", with its what() text after the command's
  // name, while a returned error keeps its own kind.
  auto c = call("throws", json::object());
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, (json{{"kind", "internal"}, {"message", "command throws failed: boom"}}));
}

// A missing kind becomes "command". A missing message is taken from detail if that is a string
// ("row 1"), else made from the kind ("Disabled"). Other fields, such as status, pass through.
TEST_F(DispatcherTest, EveryErrorValueReachesTheWireInOneShape) {
  struct Case {
    json body_error;
    json wire;
  } cases[] = {
      {"plain text", {{"kind", "command"}, {"message", "plain text"}}},
      {{{"kind", "NotFound"}, {"detail", "row 1"}},
       {{"kind", "NotFound"}, {"detail", "row 1"}, {"message", "row 1"}}},
      {{{"kind", "Disabled"}, {"detail", {{"why", 1}}}},
       {{"kind", "Disabled"},
        {"detail", {{"why", 1}}},
        {"message", "The command failed (Disabled)"}}},
      {{{"message", "no kind"}}, {{"message", "no kind"}, {"kind", "command"}}},
      {42, {{"kind", "command"}, {"message", "The command failed: 42"}}},
      {{{"kind", "api"}, {"message", "slow down"}, {"status", 429}, {"retryable", true}},
       {{"kind", "api"}, {"message", "slow down"}, {"status", 429}, {"retryable", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::wire_error(c.body_error), c.wire) << c.body_error;
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnceUnderConcurrency) {
  std::atomic<int> answers{0};
  for (int i = 0; i < 200; ++i) {
    // Odd numbers call a command that fails and even ones a name nobody registered, 100 of each,
    // so both ways to an answer are counted.
    dispatcher.dispatch(i % 2 ? "fails" : "missing", json::object(), nullptr,
                        [&](bool, json) { ++answers; });
  }
  // Must come before the count is read, and before answers goes out of scope, since the callbacks
  // hold it by reference.
  dispatcher.wait_idle();
  EXPECT_EQ(answers, 200);
  EXPECT_EQ(dispatcher.in_flight(), 0u);
}

TEST_F(DispatcherTest, ChannelArgumentsNeedTheChannelForm) {
  struct Sink : shell::Channel {
    // Has no lock: the test reads it only after the answer has arrived, which follows the body's
    // sends.
    std::vector<json> got;
    bool send(const json& m) override {
      got.push_back(m);
      return true;
    }
  };
  auto sink = std::make_shared<Sink>();
  dispatcher.add(
      "stream",
      [](std::shared_ptr<shell::Channel> ch) {
        ch->send(1);
        ch->send(2);
        return shell::ok();
      },
      ChannelArg{"onEvent"});
  std::promise<Answer> p;
  dispatcher.dispatch(
      "stream", {{"onEvent", {{"$channel", "c1"}}}},
      [&](const std::string& name) {
        // The maker receives the name inside {"$channel": "c1"}, and the sink it returns is what
        // the body gets as ch.
        EXPECT_EQ(name, "c1");
        return sink;
      },
      [&](bool ok, json v) {
        p.set_value({ok, v});
      });
  EXPECT_TRUE(p.get_future().get().ok);
  EXPECT_EQ(sink->got, (std::vector<json>{1, 2}));

  // The bare name is refused; only the object form counts as a channel.
  auto bad = call("stream", {{"onEvent", "c1"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value,
            (json{{"kind", "invalid_argument"},
                  {"message",
                   "invalid args `onEvent` for command `stream`: invalid type: string \"c1\", "
                   "expected a channel"}}));
}

TEST_F(DispatcherTest, CallsAfterShutdownAreStillAnswered) {
  runtime.shutdown();
  auto a = call("fails", json::object());
  EXPECT_FALSE(a.ok);
  // The body of "fails" would have answered with kind "validation", so this kind shows that the
  // answer did not come from it.
  EXPECT_EQ(a.value, (json{{"kind", "shutting_down"},
                           {"message", "command fails failed: application is shutting down"}}));
}

}  // namespace
