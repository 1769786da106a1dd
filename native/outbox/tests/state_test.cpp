/*
 * Checks the shared outbox state: the signed-in account with its token and two service addresses,
 * the event emitter, and the limits on how often warnings and refresh requests go out.
 * set_session_context validates the four values before storing them, and session() returns them as
 * one snapshot, so a reader sees a whole context even during a switch. The state is built with a
 * reason for being disabled instead of a pool, because none of this needs the database. The last
 * tests go through the dispatcher, where commands reach the state by way of OutboxServiceHolder
 * and wait while it is opening.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "outbox/session_commands.hpp"

using base::json;
using outbox::BdaOutboxError;

namespace {

TEST(SessionContext, ChecksInOrderAndStoresValuesUntrimmed) {
  outbox::OutboxState state(std::string("disabled for the test"));
  ASSERT_TRUE(outbox::set_session_context(state, "acc", "tok", "https://dp", "https://sb"));
  // Blanks and tabs alone count as empty, and the first failing field is named: the second case
  // leaves both account and supabase_url empty and reports the account. In the last case d is no
  // https address, yet the empty supabase_url is reported, so the emptiness checks come before the
  // address checks.
  struct Case {
    std::string a, t, d, s, error;
  } cases[] = {
      {"   ", "t", "d", "s", "account_id must be non-empty"},
      {"", "t", "d", "", "account_id must be non-empty"},
      {"a", "\t", "d", "s", "access_token must be non-empty"},
      {"a", "t", "", "s", "data_plane_url must be non-empty"},
      {"a", "t", "d", " ", "supabase_url must be non-empty"},
  };
  for (const auto& c : cases) {
    auto r = outbox::set_session_context(state, c.a, c.t, c.d, c.s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BdaOutboxError::invalid_argument(c.error));
    EXPECT_EQ(state.current_account(), "acc") << "a refused call leaves the context as it was";
  }
  // The blanks are part of the stored account, so the same name without them is a different
  // account.
  ASSERT_TRUE(outbox::set_session_context(state, " acc ", "tok", "https://dp", "https://sb"));
  EXPECT_TRUE(state.verify_account(" acc "));
  EXPECT_EQ(state.verify_account("acc").error(), BdaOutboxError::account_mismatch("acc", " acc "));
}

TEST(SessionContext, TheTokenGoesToHttpsAddressesOnlyAndToLoopbackHttpInDevelopment) {
  struct Case {
    std::string url;
    bool release, development;
  } cases[] = {
      {"https://ai.example", true, true},
      {"HTTPS://ai.example/v1", true, true},
      {"https://", false, false},
      {"http://ai.example", false, false},
      {"http://127.0.0.1:8602", false, true},
      {"http://localhost/rest", false, true},
      {"http://[::1]:8600", false, true},
      {"http://127.0.0.1.attacker.example", false, false},
      {"http://127.0.0.1:80@attacker.example", false, false},
      {"http://localhost:8600x", false, false},
      {"ftp://127.0.0.1", false, false},
      {"127.0.0.1:8600", false, false},
  };
  for (const auto& c : cases) {
    // With default options none of the http addresses pass, loopback or not.
    EXPECT_EQ(outbox::acceptable_service_url(c.url, {}), c.release) << c.url;
    EXPECT_EQ(outbox::acceptable_service_url(c.url, {.loopback_http = true}), c.development)
        << c.url;
  }
  outbox::OutboxState state(std::string("off"));
  auto refused = outbox::set_session_context(state, "a", "tok", "http://ai.example", "https://sb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            BdaOutboxError::invalid_argument("data_plane_url must be an https address"));
  EXPECT_FALSE(state.current_account()) << "nothing was set";
  // The rule holds for supabase_url as well: the same loopback address is refused here and
  // accepted once the option is passed.
  EXPECT_FALSE(outbox::set_session_context(state, "a", "tok", "https://dp", "http://127.0.0.1:1"));
  EXPECT_TRUE(outbox::set_session_context(state, "a", "tok", "https://dp", "http://127.0.0.1:1",
                                          {.loopback_http = true}));
}

TEST(SessionContext, ClearEmptiesEverythingAndVerifyReportsIt) {
  outbox::OutboxState state(std::string("off"));
  // Without a session the answer is no_session_context rather than a mismatch, and the clear below
  // has to bring that answer back.
  EXPECT_EQ(state.verify_account("a").error(), BdaOutboxError::no_session_context());
  ASSERT_TRUE(outbox::set_session_context(state, "A", "tok", "https://dp", "https://sb"));
  auto mismatch = state.verify_account("B");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "outbox account mismatch: command presented B, session is A");
  state.clear_account();
  EXPECT_EQ(state.verify_account("A").error(), BdaOutboxError::no_session_context());
  EXPECT_FALSE(state.access_token());
  EXPECT_FALSE(state.data_plane_url());
  EXPECT_FALSE(state.supabase_url());
}

// A switch between two signed-in accounts, read meanwhile: every snapshot
// is one account's context, never a mix.
TEST(SessionContext, ReadersSeeOneAccountsContextWholeDuringASwitch) {
  outbox::OutboxState state(std::string("off"));
  // Each value carries its account's name, so one left over from the other account shows up in the
  // comparison.
  const auto context = [](const std::string& who) {
    return outbox::SessionContext{who, "token-" + who, "https://dp/" + who, "https://sb/" + who};
  };
  // Set before the writer starts, so the reader can dereference the account from its first look.
  state.set_session(context("a"));
  std::atomic<bool> done{false};
  std::atomic<size_t> reads{0};
  // The writer keeps switching until the reader has looked often enough (a
  // fast writer could otherwise finish before the reader first runs).
  std::thread writer([&] {
    // Makes at least 20000 switches, then goes on until 1000 reads are counted. The cap of two
    // million ends the loop even if the reader gets no time.
    for (int i = 0; i < 2'000'000 && (i < 20000 || reads.load() < 1000); ++i)
      state.set_session(context(i % 2 ? "a" : "b"));
    done = true;
  });
  size_t mixed = 0;
  while (!done) {
    // One call for the whole context. Asking for the fields one by one could straddle a switch and
    // mix two accounts even when each store is atomic.
    const auto seen = state.session();
    ++reads;
    const std::string& who = *seen.account;
    if (seen.access_token != "token-" + who || seen.data_plane_url != "https://dp/" + who ||
        seen.supabase_url != "https://sb/" + who) {
      ++mixed;
    }
  }
  writer.join();
  // Without a single read, a count of zero mixed snapshots would prove nothing.
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(mixed, 0u);
}

TEST(OutboxState, AnEmitterThatIsSlowHoldsUpNoOtherThreadsEvent) {
  // Blocks in its first call until released and returns at once from later ones. The counter is
  // atomic because two threads call emit at the same time.
  struct Slow : outbox::OutboxEmitter {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls{0};
    void emit(const std::string&, const json&) override {
      if (calls++ == 0) {
        entered.set_value();
        release.wait();
      }
    }
  };
  outbox::OutboxState state(std::string("off"));
  auto slow = std::make_shared<Slow>();
  std::promise<void> go;
  slow->release = go.get_future().share();
  auto entered = slow->entered.get_future();
  state.set_emitter(slow);
  std::thread first([&] { state.emit_event("outbox://retrying", json::object()); });
  // The first event is now inside emit and stays there, so the second one overlaps it.
  entered.wait();
  auto second = std::async(std::launch::async,
                           [&] { state.emit_event("outbox://delivered", json::object()); });
  // A lock held across emit would keep the second event waiting here. This is an expectation
  // rather than an assertion, since returning early would skip the release and destroy a thread
  // not yet joined, which ends the program.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  go.set_value();
  first.join();
  second.get();
  EXPECT_EQ(slow->calls.load(), 2);
}

TEST(OutboxState, EmptyStringsAreStoredAsNone) {
  outbox::OutboxState state(std::string("off"));
  // The setters turn an empty string into no value, so callers have one way to find a field unset.
  state.set_access_token("");
  state.set_data_plane_url("");
  state.set_supabase_url("x");
  EXPECT_FALSE(state.access_token());
  EXPECT_FALSE(state.data_plane_url());
  EXPECT_EQ(state.supabase_url(), "x");
}

TEST(OutboxState, DisabledOutboxReportsItsReason) {
  // The state receives the reason as text; pool() returns it as an error with the disabled prefix
  // in front.
  outbox::OutboxState state(BdaOutboxError::keyring_unavailable("e", "r").text());
  auto p = state.pool();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "outbox disabled: keyring entry e is unavailable: r");
}

TEST(OutboxState, BackpressureWarningsAreRateLimitedPerChannelAndAccount) {
  outbox::OutboxState state(std::string("off"));
  auto now = std::chrono::steady_clock::now();
  // The clock reads a local variable by reference, so the test moves time forward without
  // sleeping.
  state.set_monotonic_clock([&] { return now; });
  EXPECT_TRUE(state.should_warn_backpressure("im", "a"));
  EXPECT_FALSE(state.should_warn_backpressure("im", "a"));
  EXPECT_TRUE(state.should_warn_backpressure("ai", "a"));
  EXPECT_TRUE(state.should_warn_backpressure("im", "b"));
  // Warned at 0, refused at 29 seconds, allowed again at 30. The refusal at 29 does not start a
  // new wait, and the other channel and account above were counted separately.
  now += std::chrono::seconds(29);
  EXPECT_FALSE(state.should_warn_backpressure("im", "a"));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(state.should_warn_backpressure("im", "a"));
}

TEST(OutboxState, AnAccessTokenRunsOutAtItsExpiryClaim) {
  // The exp claim is in seconds, so now is 1800000000 on its scale. A claim of 1800000004 leaves
  // four seconds and counts as expired; 1800000006 leaves six and does not, so the margin lies
  // between them. A claim that is missing, is a string or cannot be decoded does not count as
  // expired.
  const int64_t now_ms = 1'800'000'000'000;
  using outbox_test::jwt_with;
  struct Case {
    std::optional<std::string> token;
    bool expired;
  } cases[] = {
      {jwt_with(R"({"sub":"u","exp":1799999000})"), true},
      {jwt_with(R"({"exp":1800000004})"), true},  // four seconds left: too few to send with
      {jwt_with(R"({"exp":1800000006})"), false},
      {jwt_with(R"({"exp":1800000600.5})"), false},
      {jwt_with(R"({"sub":"u"})"), false},  // no expiry: the peer decides
      {jwt_with(R"({"exp":"1799999000"})"), false},
      {jwt_with("not json"), false},
      {"tok", false},
      {"a.%%%.c", false},
      {std::nullopt, false},  // no token: a missing context, not an expired one
  };
  for (const auto& c : cases) {
    outbox::OutboxState state(std::string("off"));
    state.set_access_token(c.token);
    EXPECT_EQ(state.access_token_expired(now_ms), c.expired) << c.token.value_or("<none>");
    // An empty token would be refused, so the case without one passes t, which carries no claim.
    // The expectation below therefore asks for a token as well as an expired one.
    ASSERT_TRUE(outbox::set_session_context(state, "acc", c.token.value_or("t"), "https://dp",
                                            "https://sb"));
    EXPECT_EQ(state.access_token_expired(now_ms), c.token && c.expired)
        << "the whole context sets it too: " << c.token.value_or("<none>");
    state.clear_account();
    // Clearing has to forget the expiry along with the token, or the verdict would outlast the
    // session.
    EXPECT_FALSE(state.access_token_expired(now_ms));
  }
}

TEST(OutboxState, RefreshRequestsAreRateLimited) {
  outbox::OutboxState state(std::string("off"));
  auto captured = std::make_shared<outbox_test::Captured>();
  state.set_emitter(std::make_shared<outbox_test::CapturingEmitter>(captured));
  auto now = std::chrono::steady_clock::now();
  state.set_monotonic_clock([&] { return now; });
  // Sent at 0, held back at 9 seconds and sent again at 10, so three requests give two events.
  state.request_token_refresh();
  now += std::chrono::seconds(9);
  state.request_token_refresh();
  now += std::chrono::seconds(1);
  state.request_token_refresh();
  ASSERT_EQ(captured->events.size(), 2u);
  EXPECT_EQ(captured->events[0].first, "scheduler://token-refresh-needed");
}

TEST(OutboxState, EventsBeforeAnEmitterAreDropped) {
  outbox::OutboxState state(std::string("off"));
  state.emit_event("outbox://delivered", json::object());  // no emitter: nothing happens
  auto captured = std::make_shared<outbox_test::Captured>();
  state.set_emitter(std::make_shared<outbox_test::CapturingEmitter>(captured));
  state.emit_event("outbox://delivered", json{{"id", "x"}});
  // Only the later event arrives: the earlier one was not kept for an emitter set afterwards.
  ASSERT_EQ(captured->events.size(), 1u);
  EXPECT_EQ(captured->events[0].first, "outbox://delivered");
}

TEST(SessionCommands, WorkThroughTheDispatcherEvenWhenDisabled) {
  base::Runtime rt;
  shell::Dispatcher d(rt);
  auto state = std::make_shared<outbox::OutboxState>(std::string("no key"));
  auto service = std::make_shared<outbox::OutboxServiceHolder>();
  service->set({.state = state});
  outbox::register_session_commands(d, service);
  // The callback fills p by reference, which holds because get() waits for the answer before p
  // goes out of scope.
  auto call = [&](const std::string& cmd, const json& args) {
    std::promise<std::pair<bool, json>> p;
    d.dispatch(cmd, args, nullptr, [&](bool ok, json v) { p.set_value({ok, v}); });
    return p.get_future().get();
  };
  auto ok = call("bda_set_session_context", {{"accountId", "a"},
                                             {"accessToken", "t"},
                                             {"dataPlaneUrl", "https://dp"},
                                             {"supabaseUrl", "https://sb"}});
  EXPECT_TRUE(ok.first);
  EXPECT_EQ(ok.second, nullptr);
  EXPECT_EQ(state->current_account(), "a");
  // The two addresses would fail as well, but the account is checked first. A refusal comes back
  // as an object with a kind and a detail.
  auto bad =
      call("bda_set_session_context",
           {{"accountId", ""}, {"accessToken", "t"}, {"dataPlaneUrl", "d"}, {"supabaseUrl", "s"}});
  EXPECT_EQ(bad.second["kind"], "InvalidArgument");
  EXPECT_EQ(bad.second["detail"], "account_id must be non-empty");
  EXPECT_TRUE(call("bda_clear_session_context", json::object()).first);
  EXPECT_FALSE(state->current_account());
}

}  // namespace

TEST(OutboxServiceHolder, ACommandDuringTheOpeningWaitsForTheStoreInsteadOfAnsweringDisabled) {
  base::Runtime rt;
  shell::Dispatcher d(rt);
  auto service = std::make_shared<outbox::OutboxServiceHolder>();
  outbox::register_session_commands(d, service);
  auto call = [&](const json& args) {
    // Shared with the callback, because call returns before the answer comes and its locals are
    // gone by then.
    auto p = std::make_shared<std::promise<std::pair<bool, json>>>();
    d.dispatch("bda_set_session_context", args, nullptr, [p](bool ok, json v) {
      p->set_value({ok, v});
    });
    return p->get_future();
  };
  const json args{{"accountId", "a"},
                  {"accessToken", "t"},
                  {"dataPlaneUrl", "https://dp"},
                  {"supabaseUrl", "https://sb"}};

  // Before any opening began there is nothing to wait for.
  EXPECT_EQ(service->get(), nullptr);

  // From here until set() a command has to wait, since it is not yet known which state it will act
  // on.
  service->begin_opening();
  auto pending = call(args);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "answered before the store opened";
  auto state = std::make_shared<outbox::OutboxState>(std::string("no key"));
  // Publishing the service releases the waiting command, which then runs on this state, as the
  // account checked below shows. A disabled store still counts as an answer to the wait.
  service->set({.state = state});
  const auto answer = pending.get();
  EXPECT_TRUE(answer.first) << answer.second.dump();
  EXPECT_EQ(state->current_account(), "a");
}
