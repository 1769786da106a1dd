/*
 * Exercises the queue that collects JSON messages for a page and hands them over as JSON arrays. A
 * push tells its caller whether a flush has to be scheduled, and take answers that flush with the
 * messages waiting for one page generation. push_channel can also bring a joiner, which folds a
 * message into the one waiting before it, so that a run of small text pieces leaves as one.
 * receive_script, tested on its own, turns a batch into script text.
 */
#include "shell/bridge/outgoing.hpp"

#include <gtest/gtest.h>

#include <thread>

using base::json;
using shell::OutgoingQueue;

TEST(OutgoingQueue, AsksForOneFlushPerBatchAndKeepsOrder) {
  OutgoingQueue q;
  // The push into the empty queue returns true: schedule a flush. The next two return false,
  // because that same flush will carry them too.
  EXPECT_TRUE(q.push(1, json{{"channel", "c1"}, {"message", 1}}));
  EXPECT_FALSE(q.push(1, json{{"channel", "c1"}, {"message", 2}}));
  EXPECT_FALSE(q.push(1, json{{"id", 7}, {"ok", true}, {"result", nullptr}}));
  auto batch = q.take(1);
  ASSERT_TRUE(batch);
  EXPECT_EQ(
      json::parse(*batch),
      json::parse(
          R"([{"channel":"c1","message":1},{"channel":"c1","message":2},{"id":7,"ok":true,"result":null}])"));
  EXPECT_FALSE(q.take(1));
  EXPECT_TRUE(q.push(1, json{{"event", "x"}, {"payload", nullptr}}))
      << "a new batch needs a new flush";
}

TEST(OutgoingQueue, DropsAnswersForAReplacedPageButKeepsBroadcasts) {
  OutgoingQueue q;
  // Both answers carry id 1, so the old one could be taken for the answer to the new page's own
  // request. take(2) leaves out generation 1 and keeps kAnyPage, in the order of the pushes.
  q.push(1, json{{"id", 1}, {"ok", true}, {"result", "old page"}});
  q.push(OutgoingQueue::kAnyPage, json{{"event", "tray://new-chat"}, {"payload", nullptr}});
  q.push(2, json{{"id", 1}, {"ok", true}, {"result", "new page"}});
  auto batch = q.take(2);
  ASSERT_TRUE(batch);
  auto messages = json::parse(*batch);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["event"], "tray://new-chat");
  EXPECT_EQ(messages[1]["result"], "new page");
}

TEST(OutgoingQueue, ManyProducersLoseNothing) {
  OutgoingQueue q;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the thread is still running.
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        q.push(1, json{{"channel", "c" + std::to_string(t)}, {"message", i}});
    });
  }
  size_t seen = 0;
  // Starting at -1 makes 0 the first number expected on each channel.
  std::vector<int> last(kThreads, -1);
  // Channel "c2" maps to index 2 of last. Order is checked per channel, since the threads may
  // interleave in any way.
  auto drain = [&] {
    while (auto batch = q.take(1)) {
      for (const auto& m : json::parse(*batch)) {
        int t = std::stoi(m["channel"].get<std::string>().substr(1));
        EXPECT_EQ(m["message"].get<int>(), last[t] + 1) << "per-channel order";
        last[t] = m["message"].get<int>();
        ++seen;
      }
    }
  };
  // Draining before each join lets take run while producers may still be pushing. The drain after
  // the loop picks up what arrived after the last one here.
  for (auto& th : threads) {
    drain();
    th.join();
  }
  drain();
  EXPECT_EQ(seen, size_t{kThreads * kEach});
}

TEST(OutgoingQueue, LongBacklogsGoInBoundedBatchesWithoutAnotherPush) {
  OutgoingQueue q;
  // Two full batches and a rest of 7, so both the limit and a short last batch are covered.
  const size_t total = OutgoingQueue::kMaxBatch * 2 + 7;
  ASSERT_TRUE(q.push(1, json{{"message", 0}}));
  for (size_t i = 1; i < total; ++i) q.push(1, json{{"message", i}});
  std::vector<size_t> sizes;
  size_t next = 0;
  // take reports through this pointer whether messages are left. The last batch must itself set it
  // to false: one more round would get no batch and fail the assertion.
  bool more = true;
  while (more) {
    auto batch = q.take(1, &more);
    ASSERT_TRUE(batch);
    auto messages = json::parse(*batch);
    sizes.push_back(messages.size());
    for (const auto& m : messages) EXPECT_EQ(m["message"].get<size_t>(), next++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{OutgoingQueue::kMaxBatch, OutgoingQueue::kMaxBatch, 7}));
  EXPECT_TRUE(q.push(1, json{{"message", "after"}}))
      << "the backlog is gone: the next push asks for a flush";
}

TEST(ReceiveScript, KeepsBatchesForAPageWithoutItsReceiverYet) {
  const std::string script =
      shell::receive_script(R"([{"event":"a","payload":"</script>\u2028"}])");
  EXPECT_NE(script.find("__BRINDLECOT_IPC__"), std::string::npos);
  EXPECT_NE(script.find("__BRINDLECOT_EARLY__"), std::string::npos);
  EXPECT_NE(script.find(R"([{"event":"a","payload":"</script>\u2028"}])"), std::string::npos);
}

// A channel's joiner as a streaming command would bring it: pieces
// {"type":"delta","text"} and nothing more are joined.
class PieceJoiner final : public shell::MessageJoiner {
 public:
  bool joinable(const json& m) const override {
    // is_object comes first because value() throws on other JSON types. The size check turns down
    // a message with a further field, which join would silently lose.
    return m.is_object() && m.size() == 2 && m.value("type", "") == "delta" && m.contains("text") &&
           m["text"].is_string();
  }
  void join(json& waiting, const json& next) const override {
    // Appends in place through a reference into the waiting message. Both messages must have
    // passed joinable, since get_ref and get throw when the text is not a string.
    waiting["text"].get_ref<std::string&>() += next["text"].get<std::string>();
  }
};

json piece(const std::string& text) {
  return json{{"type", "delta"}, {"text", text}};
}
json delta(const std::string& channel, const std::string& text) {
  return json{{"channel", channel}, {"message", piece(text)}};
}

TEST(OutgoingQueue, JoinsWaitingMessagesOfAChannelThatOptedIn) {
  auto joiner = std::make_shared<const PieceJoiner>();
  struct Push {
    uint64_t generation;
    std::string channel;
    json message;
    bool joins = true;  // the channel brought the joiner
  };
  struct Case {
    const char* name;
    std::vector<Push> pushed;
    json expected;
  };
  // Looks like a piece but has a third field, so joinable says no.
  const json other_shape = {{"type", "delta"}, {"text", "x"}, {"index", 0}};
  const json done = {{"type", "done"}};
  // A piece joins only the message directly before it. With a, b, c on channels c1, c2, c1 the
  // result stays three messages: folding c into a would move it ahead of b.
  const std::vector<Case> cases = {
      {"consecutive pieces of a channel",
       {{1, "c1", piece("Hel")}, {1, "c1", piece("lo ")}, {1, "c1", piece("wörld")}},
       json::array({delta("c1", "Hello wörld")})},
      {"another channel between them",
       {{1, "c1", piece("a")}, {1, "c2", piece("b")}, {1, "c1", piece("c")}},
       json::array({delta("c1", "a"), delta("c2", "b"), delta("c1", "c")})},
      {"another message between them",
       {{1, "c1", piece("a")}, {1, "c1", done}, {1, "c1", piece("b")}},
       json::array(
           {delta("c1", "a"), json{{"channel", "c1"}, {"message", done}}, delta("c1", "b")})},
      {"a message the joiner does not take is kept as it is",
       {{1, "c1", piece("a")}, {1, "c1", other_shape}},
       json::array({delta("c1", "a"), json{{"channel", "c1"}, {"message", other_shape}}})},
      {"pieces for another page",
       {{2, "c1", piece("old")}, {1, "c1", piece("new")}},
       json::array({delta("c1", "new")})},
      {"a channel without a joiner",
       {{1, "c1", piece("a"), false}, {1, "c1", piece("b"), false}},
       json::array({delta("c1", "a"), delta("c1", "b")})},
  };
  for (const auto& c : cases) {
    // A fresh queue per case keeps leftovers, such as the piece for generation 2, out of the next
    // one.
    OutgoingQueue q;
    for (const auto& p : c.pushed)
      q.push_channel(p.generation, p.channel, p.message, p.joins ? joiner : nullptr);
    auto batch = q.take(1);
    ASSERT_TRUE(batch) << c.name;
    EXPECT_EQ(json::parse(*batch), c.expected) << c.name;
  }
}

TEST(OutgoingQueue, APieceAfterATakeStartsAFreshMessage) {
  auto joiner = std::make_shared<const PieceJoiner>();
  OutgoingQueue q;
  EXPECT_TRUE(q.push_channel(1, "c1", piece("a"), joiner));
  EXPECT_FALSE(q.push_channel(1, "c1", piece("b"), joiner))
      << "joined: the flush is already scheduled";
  EXPECT_EQ(json::parse(*q.take(1)), json::array({delta("c1", "ab")}));
  // "ab" has already been handed out, so "c" cannot be added to it. It starts a new message and
  // asks for a new flush.
  EXPECT_TRUE(q.push_channel(1, "c1", piece("c"), joiner));
  EXPECT_EQ(json::parse(*q.take(1)), json::array({delta("c1", "c")}));
}
