/*
 * Runs outbox drain workers against an opened outbox and a fake transport, and checks what they
 * send, in which order, and when they retry or retire. Tests put rows straight into the table;
 * then start() asks for a worker on one channel and conversation and notifies it, or a command
 * such as retry_terminal does the waking. The worker marks a row in_flight, calls send() and, on
 * success, removes the row and emits an event. Sending runs apart from the test thread, so tests
 * wait through wait_for_sends() and eventually() before they read results.
 */
#include "outbox/drain.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "fixtures.hpp"
#include "outbox/commands.hpp"

using namespace std::chrono_literals;
using outbox::Channel;
using outbox_test::OpenOutbox;

namespace {

// A transport that records what it was given and answers from a script.
class FakeTransport : public outbox::Transport {
 public:
  // Records first and answers later, with mu free in between. before_answer may block while
  // wait_for_sends() and sent_keys() go on working; holding mu across the hook would lock them
  // out.
  outbox::Result<outbox::TransportResponse> send(const outbox::PendingRow& row) override {
    {
      std::lock_guard lk(mu);
      sent.push_back(row.id);
      payloads.push_back(row.payload);
      cv.notify_all();
    }
    if (before_answer) before_answer();
    std::lock_guard lk(mu);
    if (!script.empty()) {
      auto next = script.front();
      script.pop_front();
      return next;
    }
    return outbox::TransportResponse{200, {}, {}, std::string("{}")};
  }
  // Counts all sends since the test began, repeats of one row included. It can return before the
  // send is answered, so the row may still be in the table; tests that need it gone wait for that
  // separately.
  bool wait_for_sends(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return sent.size() >= n; });
  }
  std::vector<std::string> sent_keys() {
    std::lock_guard lk(mu);
    return sent;
  }

  // Guards sent, payloads and script. before_answer is read without it, so a test sets the hook
  // before start().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent, payloads;
  std::deque<outbox::Result<outbox::TransportResponse>> script;
  // Runs after a send is recorded and before it is answered.
  std::function<void()> before_answer;
};

// Gives the retry jitter the same value on each run. A buffer shorter than eight bytes gets just
// its own length.
struct HalfRandom : base::RandomSource {
  bool fill(uint8_t* out, size_t len) override {
    uint64_t v = 300;  // jitter = 300 ms for a 1000 ms delay
    std::memcpy(out, &v, std::min(len, sizeof v));
    return true;
  }
};

class Drain : public ::testing::Test {
 protected:
  Drain() {
    options.idle_retire = 150ms;
    options.random = &random;
    registry = std::make_shared<outbox::DrainRegistry>(runtime, options);
  }
  // This body runs before any member is destroyed, so the runtime shuts down while the outbox, the
  // random source and the transport that workers use are still there.
  ~Drain() override { runtime.shutdown(); }

  void start(Channel ch, const std::string& conv) {
    outbox::DrainRegistry::spawn_worker_if_needed(registry, ob.state, transport, ch, conv, nullptr);
    registry->notify_for(ch, conv)->notify();
  }
  // How many events of this name the outbox emitted. An event follows the
  // change it reports, so tests wait for it rather than read it at once.
  int emitted(const std::string& name) {
    int n = 0;
    for (auto& e : ob.events()) n += e.first == name;
    return n;
  }
  // Checks once more after the deadline, so a condition that turned true during the last sleep
  // still counts.
  bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  OpenOutbox ob;
  HalfRandom random;
  outbox::DrainRegistry::Options options;
  base::Runtime runtime;
  std::shared_ptr<outbox::DrainRegistry> registry;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

TEST_F(Drain, ACancelWhileTheRowIsBeingSentIsRefusedAndTheRowStillGoes) {
  // The transport holds the send until the test lets it go.
  std::promise<void> release;
  // std::function needs a callable that can be copied, and a plain future cannot be, hence the
  // shared one. If an assertion ends the test early, the destroyed promise also makes the future
  // ready, so wait() returns and the worker is not left blocked.
  auto gate = release.get_future().share();
  transport->before_answer = [gate] { gate.wait(); };
  ob.insert("r", "pending", 0, INT64_MAX, "ai", "k", 1);
  start(Channel::Ai, "k");
  ASSERT_TRUE(transport->wait_for_sends(1));
  ASSERT_EQ(ob.state_of("r"), "in_flight");
  EXPECT_EQ(outbox::cancel(*ob.state, {"r"}).error(),
            outbox::BdaOutboxError::not_cancellable("r", "in_flight"));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return emitted("outbox://delivered") == 1; }))
      << "the row refused for cancel was sent";
  ASSERT_TRUE(eventually([&] { return !ob.state_of("r"); }));
  EXPECT_EQ(outbox::cancel(*ob.state, {"r"}).error(), outbox::BdaOutboxError::not_found("r"));
}

TEST_F(Drain, DeliversOldestFirstWithIdsBreakingTies) {
  ob.insert("A", "pending", 1, INT64_MAX, "ai", "k", 1);
  ob.insert("b", "pending", 2, INT64_MAX, "ai", "k", 2);
  // b went in before a with equal times, so insertion order would send A, b, a. The expected A, a,
  // b shows that the id decides.
  ob.insert("a", "pending", 2, INT64_MAX, "ai", "k", 2);
  start(Channel::Ai, "k");
  ASSERT_TRUE(transport->wait_for_sends(3));
  EXPECT_EQ(transport->sent_keys(), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(eventually([&] { return emitted("outbox://delivered") == 3; }))
      << emitted("outbox://delivered") << " delivered";
  EXPECT_FALSE(ob.state_of("b"));
}

TEST_F(Drain, ARowThatWaitsForItsRetryDoesNotHoldBackLaterRows) {
  // This row is older (enqueued at 1 against 2) but due far in the future, so a worker that looked
  // only at the oldest row would send nothing.
  ob.insert("later", "pending", INT64_MAX / 2, INT64_MAX, "im", "k", 1);
  ob.insert("now", "pending", 0, INT64_MAX, "im", "k", 2);
  start(Channel::Im, "k");
  ASSERT_TRUE(transport->wait_for_sends(1));
  ASSERT_TRUE(eventually([&] { return !ob.state_of("now"); }));
  // Twice the idle limit of 150 ms: long enough for a worker that ignored the undue row to retire,
  // which the worker count below would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transport->sent_keys(), std::vector<std::string>{"now"});
  EXPECT_EQ(ob.state_of("later"), "pending");
  EXPECT_EQ(registry->worker_count(), 1u) << "a key with pending rows keeps its worker";
}

TEST_F(Drain, ARescheduledRowIsDeliveredWhenDueWithoutAnotherEnqueue) {
  // Only the first attempt is scripted to fail; the second finds the script empty and gets the
  // default 200. start() is called once, so the second send has to come from the worker's own
  // wait.
  transport->script.push_back(outbox::TransportResponse{503, {}, {}, {}});
  ob.insert("r", "pending", 0, INT64_MAX, "ai", "k", 1);
  start(Channel::Ai, "k");
  ASSERT_TRUE(transport->wait_for_sends(2, 5s)) << "the worker must wake when the retry is due";
  ASSERT_TRUE(eventually([&] { return emitted("outbox://delivered") == 1; }));
  EXPECT_FALSE(ob.state_of("r"));
  auto events = ob.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "outbox://retrying");
  EXPECT_EQ(events[1].first, "outbox://delivered");
}

TEST_F(Drain, DueRowsWaitUntouchedForAFreshTokenAndThenGoInOrder) {
  ob.state->set_access_token(outbox_test::jwt_with(R"({"exp":1000})"));
  ob.insert("a", "pending", 0, INT64_MAX, "im", "k", 1);
  ob.insert("b", "pending", 0, INT64_MAX, "im", "k", 2);
  start(Channel::Im, "k");
  ASSERT_TRUE(eventually([&] { return emitted("scheduler://token-refresh-needed") == 1; }));
  // Ten idle limits go by, so the worker count of 1 below also shows that rows held back for a
  // token keep their worker.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(transport->sent_keys().empty()) << "nothing goes out with a token that ran out";
  EXPECT_EQ(ob.state_of("a"), "pending");
  EXPECT_EQ(emitted("outbox://retrying"), 0) << "waiting is not a failed attempt";
  EXPECT_EQ(emitted("scheduler://token-refresh-needed"), 1) << "asked again only after 10 s";
  EXPECT_EQ(registry->worker_count(), 1u);

  // No start() follows: setting a usable token is all the test does, and both rows must then go
  // out in enqueue order.
  ob.state->set_access_token(outbox_test::jwt_with(R"({"exp":99999999999})"));
  ASSERT_TRUE(eventually([&] { return emitted("outbox://delivered") == 2; }));
  EXPECT_EQ(transport->sent_keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Drain, IdleWorkersRetireAndAWakeUpStartsANewOne) {
  ob.insert("x", "pending", 0, INT64_MAX, "chat", "k", 1);
  start(Channel::Chat, "k");
  ASSERT_TRUE(eventually([&] { return registry->worker_count() == 0; }, 3s)) << "retires once idle";
  ob.insert("y", "pending", 0, INT64_MAX, "chat", "k", 2);
  start(Channel::Chat, "k");
  ASSERT_TRUE(transport->wait_for_sends(2));
}

TEST_F(Drain, ARetriedRowIsAnnouncedAndGoesAtOnceWithoutAnotherEnqueue) {
  ob.insert("f", "failed_terminal", 0, INT64_MAX, "chat", "k", 1);
  outbox::TransportRegistry transports;
  transports.chat = transport;
  outbox::OutboxCommandDeps deps;
  // No start() here: the command itself has to make the row sendable again and see that a worker
  // runs for it.
  ASSERT_TRUE(outbox::retry_terminal(deps, ob.state, registry, &transports, {"f"}));
  ASSERT_TRUE(transport->wait_for_sends(1)) << "retry wakes the conversation's worker";
  EXPECT_EQ(transport->sent_keys(), (std::vector<std::string>{"f"}));
  ASSERT_TRUE(eventually([&] { return emitted("outbox://delivered") == 1; }));
  EXPECT_EQ(emitted("outbox://enqueued"), 1) << "the row's new state is announced";
  EXPECT_EQ(outbox::retry_terminal(deps, ob.state, registry, &transports, {"f"}).error(),
            outbox::BdaOutboxError::not_found("f"))
      << "a second press says why instead of failing quietly";
}

TEST_F(Drain, RowsWaitingForTheirConnectionGoAgainWhenItIsBack) {
  ob.insert("waits", "failed_terminal", 0, INT64_MAX, "im", "k", 1);
  ob.insert("waits-ai", "failed_terminal", 0, INT64_MAX, "ai", "k", 2);
  ob.insert("refused", "failed_terminal", 0, INT64_MAX, "im", "k", 3);
  ob.insert("too-late", "failed_terminal", 0, 5, "im", "k", 4);
  {
    // insert() does not set the waiting flag, so it is set by hand on all rows but refused.
    auto c = ob.pool->get();
    ASSERT_TRUE((*c)->exec("UPDATE outbox SET waiting = 1 WHERE id <> 'refused'"));
  }
  outbox::TransportRegistry transports;
  transports.im = transport;
  outbox::OutboxCommandDeps deps;
  // Each of the other three rows fails one condition: waits-ai is on a channel not in the list,
  // refused does not have the flag, and too-late expired at 5.
  auto reopened =
      outbox::reopen_waiting(deps, ob.state, registry, &transports, {Channel::Im, Channel::Chat});
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(*reopened, 1) << "only the im row that waits and has not expired";
  ASSERT_TRUE(transport->wait_for_sends(1));
  ASSERT_TRUE(eventually([&] { return emitted("outbox://delivered") == 1; }));
  EXPECT_EQ(transport->sent_keys(), (std::vector<std::string>{"waits"}));
  EXPECT_EQ(emitted("outbox://enqueued"), 1);
  EXPECT_EQ(ob.state_of("refused"), std::optional<std::string>("failed_terminal"))
      << "a refusal that cannot pass stays failed";
  EXPECT_EQ(ob.state_of("waits-ai"), std::optional<std::string>("failed_terminal"))
      << "another channel's rows wait for their own connection";
  EXPECT_EQ(*outbox::reopen_waiting(deps, ob.state, registry, &transports, {Channel::Im}), 0)
      << "nothing waits twice";
}

TEST_F(Drain, RetiredWorkersLeaveNothingBehindForTheirConversations) {
  for (int i = 0; i < 40; ++i) {
    const std::string conv = "conv-" + std::to_string(i);
    ob.insert("r" + std::to_string(i), "pending", 0, INT64_MAX, "chat", conv, i);
    start(Channel::Chat, conv);
  }
  ASSERT_TRUE(transport->wait_for_sends(40));
  ASSERT_TRUE(eventually([&] { return registry->worker_count() == 0; }, 5s));
  // Read at once after the worker count reached 0, so a signal has to be gone by the time its
  // worker stops counting.
  EXPECT_EQ(registry->signal_count(), 0u) << "the wake-up registry keeps only live conversations";
  // A later row of one of them still gets a worker.
  ob.insert("again", "pending", 0, INT64_MAX, "chat", "conv-7", 99);
  start(Channel::Chat, "conv-7");
  ASSERT_TRUE(transport->wait_for_sends(41));
}

TEST_F(Drain, ManyDueRowsGoInOnePass) {
  for (int i = 0; i < 70; ++i) {
    char id[8];
    // Padding makes text order equal to enqueue order, which the is_sorted check relies on: r002
    // sorts before r010, while r10 would sort before r2.
    std::snprintf(id, sizeof id, "r%03d", i);
    ob.insert(id, "pending", 0, INT64_MAX, "ai", "bulk", i);
  }
  start(Channel::Ai, "bulk");
  ASSERT_TRUE(transport->wait_for_sends(70));
  auto keys = transport->sent_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(Drain, PickMarksTheRowInFlightSinceThePickTime) {
  ob.insert("p", "pending", 5, INT64_MAX, "ai", "k", 5);
  auto row = outbox::pick_next_pending(*ob.state, Channel::Ai, "k", 1000);
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->id, "p");
  EXPECT_EQ(ob.state_of("p"), "in_flight");
  auto c = ob.pool->get();
  auto st = (*c)->prepare("SELECT not_before FROM outbox WHERE id = 'p'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), 1000);
  // The result has two layers: the call succeeded, while the optional inside is empty because the
  // only row is already in flight.
  auto none = outbox::pick_next_pending(*ob.state, Channel::Ai, "k", 1000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto before_epoch = outbox::pick_next_pending(*ob.state, Channel::Ai, "other", 0);
  ASSERT_TRUE(before_epoch);
  EXPECT_FALSE(*before_epoch);
}

TEST_F(Drain, PickWaitsForAnotherWriterInsteadOfFailing) {
  ob.insert("p", "pending", 5, INT64_MAX, "ai", "k", 5);
  auto writer = ob.pool->get();
  // An immediate transaction takes SQLite's write lock at its start. The delete below touches
  // another table, yet the lock covers the whole database, so the pick still has to wait.
  auto tx = outbox::sql::Transaction::begin_immediate(**writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*writer)->exec("DELETE FROM im_inbox_gaps"));
  std::optional<outbox::Result<std::optional<outbox::PendingRow>>> picked;
  std::thread picker(
      [&] { picked.emplace(outbox::pick_next_pending(*ob.state, Channel::Ai, "k", 1000)); });
  std::this_thread::sleep_for(50ms);  // the picker is waiting for the write lock by now
  ASSERT_TRUE(tx->commit());
  picker.join();
  ASSERT_TRUE(*picked) << picked->error().text();
  ASSERT_TRUE(**picked);
  EXPECT_EQ((**picked)->id, "p");
  EXPECT_EQ(ob.state_of("p"), "in_flight");
}

TEST_F(Drain, StartupResumesOneWorkerPerKeyWithPendingRows) {
  ob.insert("1", "pending", 0, INT64_MAX, "ai", "c1", 1);
  ob.insert("2", "pending", 0, INT64_MAX, "ai", "c1", 2);
  ob.insert("3", "pending", 0, INT64_MAX, "ai", "c2", 3);
  ob.insert("4", "pending", 0, INT64_MAX, "im", "c3", 4);
  ob.insert("5", "failed_terminal", 0, INT64_MAX, "chat", "c4", 5);
  outbox::TransportRegistry transports{transport, transport, transport, nullptr};
  outbox::resume_pending(registry, ob.state, transports);
  // Rows 1 and 2 share the key ai/c1 and row 5 is not pending, so five rows make three keys:
  // ai/c1, ai/c2 and im/c3.
  EXPECT_EQ(registry->worker_count(), 3u);
  ASSERT_TRUE(transport->wait_for_sends(4));
}

TEST_F(Drain, AFailingPassIsLoggedAndTriedAgainWithGrowingPauses) {
  std::mutex mu;
  std::vector<std::string> failures;
  // Declared after mu and failures, so it is destroyed before them: the log callback uses both by
  // reference, and the worker may still log until the fixture shuts down.
  struct Observer {
    int id;
    ~Observer() { base::log::remove_observer(id); }
  } observer{base::log::add_observer([&](base::log::Level, std::string_view, std::string_view m) {
    std::lock_guard lk(mu);
    if (m.starts_with("[outbox] drain pass failed")) failures.emplace_back(m);
  })};
  const auto failed = [&] {
    std::lock_guard lk(mu);
    return failures.size();
  };
  const auto exec = [&](const char* sql) {
    auto c = ob.pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((**c).exec(sql));
  };
  // The database refuses to take the row in flight.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END");
  // The trigger refuses updates only, so this insert succeeds and the failure comes when the
  // worker tries to mark the row in_flight.
  ob.insert("r", "pending", 0, INT64_MAX, "chat", "k", 1);
  start(Channel::Chat, "k");
  // Tried again, and again: each failure logged.
  ASSERT_TRUE(eventually([&] { return failed() >= 3; }, 10s));
  // By now the pauses are 400 ms and more: half a second holds at most two
  // more passes, where a worker without pauses would run thousands.
  const size_t before = failed();
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(failed() - before, 2u);
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find("disk says no"), std::string::npos) << failures[0];
    EXPECT_EQ(failures[0].find("\"k\""), std::string::npos)
        << "the conversation is named by its hash only";
  }
  EXPECT_EQ(registry->worker_count(), 1u) << "the worker keeps going";
  EXPECT_TRUE(transport->sent_keys().empty());

  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(transport->wait_for_sends(1, 8s)) << "sent once the database takes it again";
  ASSERT_TRUE(eventually([&] { return !ob.state_of("r"); }));
}

TEST_F(Drain, ADisabledOutboxEndsThePassQuietly) {
  // Built from a reason instead of a pool. start() would pass the fixture's working state, hence
  // the direct spawn below.
  auto disabled = std::make_shared<outbox::OutboxState>(std::string("no key"));
  outbox::DrainRegistry::spawn_worker_if_needed(registry, disabled, transport, Channel::Ai, "k",
                                                nullptr);
  ASSERT_TRUE(eventually([&] { return registry->worker_count() == 0; }, 3s));
  EXPECT_TRUE(transport->sent_keys().empty());
}

}  // namespace
