#include "shell/bridge/outgoing.hpp"

#include <gtest/gtest.h>

#include <thread>

using base::json;
using shell::OutgoingQueue;

TEST(OutgoingQueue, AsksForOneFlushPerBatchAndKeepsOrder) {
  OutgoingQueue q;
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
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        q.push(1, json{{"channel", "c" + std::to_string(t)}, {"message", i}});
    });
  }
  size_t seen = 0;
  std::vector<int> last(kThreads, -1);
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
  for (auto& th : threads) {
    drain();
    th.join();
  }
  drain();
  EXPECT_EQ(seen, size_t{kThreads * kEach});
}

TEST(OutgoingQueue, LongBacklogsGoInBoundedBatchesWithoutAnotherPush) {
  OutgoingQueue q;
  const size_t total = OutgoingQueue::kMaxBatch * 2 + 7;
  ASSERT_TRUE(q.push(1, json{{"message", 0}}));
  for (size_t i = 1; i < total; ++i) q.push(1, json{{"message", i}});
  std::vector<size_t> sizes;
  size_t next = 0;
  bool more = true;
  while (more) {
    auto batch = q.take(1, &more);
    ASSERT_TRUE(batch);
    auto messages = json::parse(*batch);
    sizes.push_back(messages.size());
    for (const auto& m : messages) EXPECT_EQ(m["message"].get<size_t>(), next++);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{OutgoingQueue::kMaxBatch, OutgoingQueue::kMaxBatch, 7}));
  EXPECT_TRUE(q.push(1, json{{"message", "after"}})) << "the backlog is gone: the next push asks for a flush";
}

TEST(ReceiveScript, KeepsBatchesForAPageWithoutItsReceiverYet) {
  const std::string script =
      shell::receive_script(R"([{"event":"a","payload":"</script>\u2028"}])");
  EXPECT_NE(script.find("__BRINDLECOT_IPC__"), std::string::npos);
  EXPECT_NE(script.find("__BRINDLECOT_EARLY__"), std::string::npos);
  EXPECT_NE(script.find(R"([{"event":"a","payload":"</script>\u2028"}])"), std::string::npos);
}
