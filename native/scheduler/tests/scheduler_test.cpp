/*
 * Tests the token check with an in-memory store and a fixed clock, and the job loop on a real
 * runtime. The fixture records emitted events and, through a trace observer, log messages; its
 * tests prepare the store, call check_and_emit directly and look at both records. The periodic
 * test depends on real time, so it polls and sleeps briefly.
 */
#include "scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/trace.hpp"
#include "credentials/store.hpp"
#include "outbox/telemetry.hpp"

using base::json;

namespace {

constexpr int64_t kNow = 1'700'000'000;

class TokenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    outbox::init_telemetry();
    observer = base::trace::add_observer([this](base::trace::Level, std::string_view,
                                                std::string_view message,
                                                const std::vector<base::trace::Field>&) {
      std::lock_guard lk(mu);
      messages.emplace_back(message);
    });
    deps.store = store;
    deps.service = "com.brindlecot.desktop";
    deps.emit = [this](const std::string& event,
                       const json& payload) -> std::optional<std::string> {
      emitted.push_back({event, payload});
      // Empty means the emit succeeded. A test sets a text to make it fail, and the event is
      // recorded in either case.
      return emit_failure;
    };
    deps.now_secs = [] { return kNow; };
  }
  // The observer holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { base::trace::remove_observer(observer); }

  void store_tokens(const std::string& text) {
    // Must name the same service and account as the check opens, or the check would not find the
    // record.
    auto e = store->open("com.brindlecot.desktop", "supabase_brindlecot_oauth_tokens");
    ASSERT_TRUE(store->set(*e, text));
  }
  // Matches the whole message, without its fields, against everything logged since SetUp.
  bool logged(const std::string& m) {
    std::lock_guard lk(mu);
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  }

  std::shared_ptr<credentials::MemoryStore> store = std::make_shared<credentials::MemoryStore>();
  scheduler::TokenCheckDeps deps;
  std::vector<std::pair<std::string, json>> emitted;
  std::optional<std::string> emit_failure;
  std::mutex mu;
  std::vector<std::string> messages;
  int observer = 0;
};

TEST_F(TokenCheck, EmitsOnlyInsideTheRefreshWindow) {
  struct Case {
    std::string record;
    bool emits;
  } cases[] = {
      {R"({"expires_at_unix_seconds":)" + std::to_string(kNow + 299) + "}", true},
      {R"({"expires_at_unix_seconds":)" + std::to_string(kNow + 300) + "}", false},
      {R"({"expires_at_unix_seconds":)" + std::to_string(kNow - 3600) + R"(,"access_token":"x"})",
       true},
      {R"({"expires_at_unix_seconds":"123"})", false},
      {R"({"access_token":"x"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // Cleared so that the size below counts this record's events only. The messages are kept, so
    // the log checks after the loop cover all the cases together.
    emitted.clear();
    store_tokens(c.record);
    scheduler::check_and_emit(deps);
    ASSERT_EQ(emitted.size(), c.emits ? 1u : 0u) << c.record;
    if (c.emits) {
      EXPECT_EQ(emitted[0].first, "scheduler://token-refresh-needed");
      EXPECT_EQ(emitted[0].second, nullptr);
    }
  }
  EXPECT_TRUE(logged("token_refresh_check: token expiry imminent, refresh requested"));
  EXPECT_TRUE(logged("token_refresh_check: failed to parse token JSON"));
}

TEST_F(TokenCheck, MissingRecordAndStoreFailuresEmitNothing) {
  scheduler::check_and_emit(deps);
  EXPECT_TRUE(emitted.empty());
  store->fail_get("keyring locked");
  scheduler::check_and_emit(deps);
  EXPECT_TRUE(logged("token_refresh_check: keychain read failed"));
  // open comes before get in the check, so this failure is reached whatever get would return.
  store->fail_open("no entry handle");
  scheduler::check_and_emit(deps);
  EXPECT_TRUE(logged("token_refresh_check: failed to create keychain entry"));
  EXPECT_TRUE(emitted.empty());
}

TEST_F(TokenCheck, AnEmitFailureIsLoggedAndTheCheckEnds) {
  emit_failure = "no window";
  // Expiry 0 lies 1,700,000,000 seconds before kNow, so the check is sure to reach the emit.
  store_tokens(R"({"expires_at_unix_seconds":0})");
  scheduler::check_and_emit(deps);
  EXPECT_TRUE(logged("token_refresh_check: failed to emit event"));
}

TEST(JobScheduler, RunsJobsPeriodicallyAndStopsWithTheRuntime) {
  base::Runtime runtime;
  scheduler::JobScheduler s(runtime);
  std::atomic<int> runs{0};
  ASSERT_TRUE(s.add({"tick", std::chrono::milliseconds(10), [&] { ++runs; }}));
  EXPECT_FALSE(s.add({"bad", std::chrono::milliseconds(0), [] {}}));
  ASSERT_TRUE(s.start());
  EXPECT_FALSE(s.start());
  // Waits at most 500 times 5 ms, 2.5 seconds, for three runs that take about 30 ms when the
  // machine is not busy.
  for (int i = 0; i < 500 && runs < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(runs, 3);
  // The job refers to the local runs, which is destroyed before runtime, so the loop has to be
  // stopped here.
  runtime.shutdown();
  int after = runs;
  // Three periods long, enough for a loop that was still alive to change the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs, after);
}

TEST(JobScheduler, StartFailsCleanlyOnAStoppedRuntime) {
  base::Runtime runtime;
  runtime.shutdown();
  // Empty dependencies do no harm here: the jobs are added, but the stopped runtime rejects the
  // first spawn, so no check ever uses them.
  auto r = scheduler::start_scheduler(runtime, {});
  EXPECT_FALSE(r);
}

}  // namespace
