/*
 * Checks how outbox rows are freed when a send did not finish or their time ran out. The startup
 * sweep returns in-flight rows to pending. A reaper pass deletes expired rows that are not in
 * flight, returns those in flight too long to pending, and announces each deletion as an event if
 * it was given a state. The loop repeats that pass until its stop token is set.
 */
#include "outbox/recovery.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "fixtures.hpp"

using base::json;
using outbox_test::OpenOutbox;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;

TEST(Recovery, StartupSweepReturnsEveryInFlightRowToPending) {
  OpenOutbox ob;
  ob.insert("a", "in_flight", 0, kNow * 2);
  ob.insert("b", "in_flight", 0, kNow * 2);
  ob.insert("c", "in_flight", 0, kNow * 2);
  ob.insert("d", "failed_terminal", 0, kNow * 2);
  auto n = outbox::recovery::reset_in_flight_on_startup(*ob.pool);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(ob.state_of("a"), "pending");
  EXPECT_EQ(ob.state_of("d"), "failed_terminal");
  EXPECT_EQ(*outbox::recovery::reset_in_flight_on_startup(*ob.pool), 0u);
}

TEST(Reaper, Boundaries) {
  OpenOutbox ob;
  // An expiry equal to now already counts as expired, while one millisecond more keeps the row
  // alive.
  ob.insert("expired-now", "pending", 0, kNow, "im", "conv-1");
  ob.insert("expired-failed", "failed_terminal", 0, kNow - 1, "chat", "conv-2");
  ob.insert("alive", "pending", 0, kNow + 1);
  // Expired and stuck at once. This pass only resets it, so its deletion waits for the next one.
  ob.insert("inflight-expired-stuck", "in_flight", kNow - 10 * kMinute, kNow - 1);
  // Nine minutes in flight is left alone and exactly ten is reset, so the limit itself counts as
  // stuck.
  ob.insert("inflight-9min", "in_flight", kNow - 9 * kMinute, kNow * 2);
  ob.insert("inflight-10min", "in_flight", kNow - 10 * kMinute, kNow * 2);

  auto r = outbox::recovery::run_reaper_once_with_state(*ob.pool, ob.state.get(), kNow);
  ASSERT_TRUE(r) << r.error().text();
  // The pair holds the deleted rows first, then the reset ones.
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(r->second, 2u);
  EXPECT_FALSE(ob.state_of("expired-now"));
  EXPECT_FALSE(ob.state_of("expired-failed"));
  EXPECT_EQ(ob.state_of("alive"), "pending");
  EXPECT_EQ(ob.state_of("inflight-expired-stuck"), "pending")
      << "in-flight rows are never deleted, only reset";
  EXPECT_EQ(ob.state_of("inflight-9min"), "in_flight");
  EXPECT_EQ(ob.state_of("inflight-10min"), "pending");

  auto events = ob.events();
  ASSERT_EQ(events.size(), 2u);
  for (auto& [name, payload] : events) EXPECT_EQ(name, "outbox://expired");
  // A set, so the test does not depend on the order in which the two rows are announced.
  std::set<std::string> payloads;
  for (auto& e : events) payloads.insert(e.second.dump());
  EXPECT_TRUE(payloads.count(
      json({{"channel", "im"}, {"conversation_id", "conv-1"}, {"id", "expired-now"}}).dump()));
  EXPECT_TRUE(payloads.count(
      json({{"channel", "chat"}, {"conversation_id", "conv-2"}, {"id", "expired-failed"}}).dump()));

  auto second = outbox::recovery::run_reaper_once_with_state(*ob.pool, ob.state.get(), kNow);
  ASSERT_TRUE(second);
  // The row reset at ten minutes is pending too, but its expiry is far off, so only the one that
  // expired at kNow - 1 goes.
  EXPECT_EQ(second->first, 1u) << "the reset row is now pending and expired";
}

TEST(Reaper, WithoutAStateNothingIsAnnounced) {
  OpenOutbox ob;
  ob.insert("x", "pending", 0, kNow);
  auto r = outbox::recovery::run_reaper_once_with_state(*ob.pool, nullptr, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1u);
  EXPECT_TRUE(ob.events().empty());
}

TEST(ReaperLoop, RunsAfterEachPeriodLogsChangesAndStops) {
  OpenOutbox ob;
  // The loop takes no time argument, so an expiry of 1 makes the row long past by the time it
  // reads.
  ob.insert("old", "pending", 0, 1);
  std::vector<std::string> lines;
  std::mutex mu;
  int id = base::log::add_observer([&](base::log::Level, std::string_view, std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
  std::stop_source stop;
  std::thread loop([&] {
    outbox::recovery::run_reaper_loop(stop.get_token(), ob.pool, ob.state,
                                      std::chrono::milliseconds(30));
  });
  // Ends as soon as the row is gone, or after 200 short waits, about a second in all.
  for (int i = 0; i < 200 && ob.state_of("old"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  // Joined before the observer is removed and lines is read, so the loop can no longer add to it
  // and the reads below go without the lock.
  loop.join();
  base::log::remove_observer(id);
  EXPECT_FALSE(ob.state_of("old"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[outbox] reaper expired=1 stuck_reset=0"),
            lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](auto& l) { return l.find("reaper") != std::string::npos; }),
            1)
      << "passes that change nothing write no line";
}

}  // namespace
