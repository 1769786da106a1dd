/*
 * Runs the outbox commands (enqueue, list, status, cancel, retry, purge) against a real table and
 * checks the rows they leave, the JSON they return and the events they emit. The fixture signs in
 * as "acc" and gives the commands a clock that stands still, so stored timestamps can be compared
 * exactly. Single rows go in through the enqueue helper, while large backlogs are written straight
 * into the table, behind the back of enqueue, which shows whether its count follows the table. The
 * last test goes through the dispatcher instead and checks how bad arguments are reported.
 */
#include "outbox/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/ulid.hpp"
#include "fixtures.hpp"

using base::json;
using E = outbox::BdaOutboxError;
using outbox_test::OpenOutbox;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

class Commands : public ::testing::Test {
 protected:
  Commands() {
    // deps holds a pointer to the fixture's clock, so a test that sets clock.at moves the time the
    // commands see.
    deps.clock = &clock;
    ob.state->set_account("acc");
  }
  // Runs in the destructor body, while the members still exist, so work left on the runtime is
  // stopped before the state and clock it may use are destroyed.
  ~Commands() override { runtime.shutdown(); }

  // Time changes just when a test sets `at`. The 30-second warning interval does not follow this
  // clock: OutboxState has its own monotonic source, which these tests leave on the real steady
  // clock.
  struct FixedClock : base::Clock {
    int64_t at = kNow;
    int64_t unix_ms() const override { return at; }
    std::chrono::steady_clock::time_point monotonic() const override { return {}; }
  } clock;

  // The defaults describe an enqueue that passes validation for the signed-in account, so a test
  // names just what it varies. Repeated calls with the same payload add separate rows, and the
  // back-pressure counts rely on that.
  outbox::Result<json> enqueue(const std::string& channel,
                               const json& payload = json{{"text", "hi"}},
                               const std::string& account = "acc", const std::string& conv = "conv",
                               std::optional<json> metadata = std::nullopt) {
    return outbox::enqueue(deps, ob.state, nullptr, nullptr,
                           {channel, conv, account, payload, metadata});
  }

  // Adds `n` rows in one transaction (back-pressure fixtures).
  void bulk(int n, const std::string& channel, const std::string& state,
            const std::string& account = "acc") {
    auto c = ob.pool->get();
    // A single transaction keeps thousands of inserts quick, since there is one commit instead of
    // one per row.
    auto tx = outbox::sql::Transaction::begin(**c);
    auto st = (*c)->prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
        "not_before, state, "
        "expires_at) VALUES (?1, ?2, 'c', ?3, x'7b7d', 1, 1, ?4, ?5)");
    for (int i = 0; i < n; ++i) {
      // A statement that has run must be reset before new values can be bound to it.
      st->reset();
      // The id is channel, state, account and index run together, such as
      // "chatfailed_terminalacc0". Other tests rebuild or match these ids, so the format must stay
      // as it is; a second call with the same three texts would collide with the first.
      st->bind(1, channel + state + account + std::to_string(i))
          .bind(2, channel)
          .bind(3, account)
          .bind(4, state);
      st->bind(5, INT64_MAX);
      // A failed ASSERT returns from this helper only; the calling test carries on.
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(tx->commit());
  }

  OpenOutbox ob;
  base::Runtime runtime;
  outbox::OutboxCommandDeps deps;
};

TEST_F(Commands, EnqueueValidatesInOrder) {
  // The first three cases also have faults further along. "AI" comes with an empty conversation
  // and account, yet the channel is what gets reported, which pins the order of the checks. The
  // size in the last case is 262144 characters plus two quotes, 262146 bytes.
  struct Case {
    outbox::EnqueueArgs args;
    E error;
  } cases[] = {
      {{"AI", "", "", json(1), {}},
       E::invalid_argument("channel must be 'ai', 'im' or 'chat', got 'AI'")},
      {{"ai", " ", "", json(1), {}}, E::invalid_argument("conversation_id must be non-empty")},
      {{"ai", "c", "\t", json(1), {}}, E::invalid_argument("account_id must be non-empty")},
      {{"ai", "c", "other", json(1), {}}, E::account_mismatch("other", "acc")},
      {{"ai", "c", "acc", json(std::string(262144, 'x')), {}}, E::payload_too_large(262146)},
  };
  for (const auto& c : cases) {
    auto r = outbox::enqueue(deps, ob.state, nullptr, nullptr, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.error.text();
  }
  // With no account held, arguments that were valid a moment ago fail with a different error from
  // a mismatch.
  ob.state->clear_account();
  EXPECT_EQ(enqueue("ai").error(), E::no_session_context());
  EXPECT_TRUE(ob.events().empty()) << "failed enqueues emit nothing";
}

TEST_F(Commands, PayloadLimitIsExactlyTwoHundredFiftySixKibibytes) {
  // A JSON string of n characters serialises to n + 2 bytes.
  EXPECT_TRUE(enqueue("ai", json(std::string(262142, 'x'))));
  // 262143 characters plus two quotes make 262145 bytes, one over 256 * 1024; the call above lands
  // exactly on 262144 and passes.
  auto over = enqueue("ai", json(std::string(262143, 'x')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), E::payload_too_large(262145));
}

TEST_F(Commands, EnqueueStoresTheRowAndAnnouncesIt) {
  auto r = enqueue("chat", json{{"b", 1}, {"a", 2}}, "acc", "conv", json{{"chat_id", "c1"}});
  ASSERT_TRUE(r) << r.error().text();
  auto id = (*r)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ((*r)["backpressure_warn"], false);
  auto c = ob.pool->get();
  auto st = (*c)->prepare(
      "SELECT payload, enqueued_at, not_before, expires_at, attempts, last_error, state, "
      "idempotency_fingerprint, "
      "metadata FROM outbox WHERE id = ?1");
  st->bind(1, id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_blob(0), R"({"b":1,"a":2})") << "member order of the payload is kept";
  EXPECT_EQ(st->column_int64(1), kNow);
  EXPECT_EQ(st->column_int64(2), kNow);
  // A chat row lives 604,800,000 ms, which is seven days; the ai row further down gets 86,400,000
  // ms, one day.
  EXPECT_EQ(st->column_int64(3), kNow + 604'800'000);
  EXPECT_EQ(st->column_int64(4), 0);
  EXPECT_TRUE(st->column_is_null(5));
  EXPECT_EQ(st->column_text(6), "pending");
  // The fingerprint is taken over the serialised payload exactly as stored, so a change of member
  // order would change it too.
  EXPECT_EQ(st->column_text(7), outbox::compute_fingerprint(R"({"b":1,"a":2})"));
  EXPECT_EQ(st->column_text(8), R"({"chat_id":"c1"})");
  ASSERT_EQ(ob.events().size(), 1u);
  // Texts are compared, so the order of the members in the event counts as well as their values.
  EXPECT_EQ(ob.events()[0].second.dump(), json({{"channel", "chat"}, {"id", id}}).dump());

  st->reset();  // an unfinished statement would keep its read snapshot
  auto ai = enqueue("ai", json(1), "acc", "conv", json(nullptr));
  auto st2 = (*c)->prepare("SELECT expires_at, metadata FROM outbox WHERE id = ?1");
  st2->bind(1, (*ai)["id"].get<std::string>());
  ASSERT_TRUE(*st2->step());
  EXPECT_EQ(st2->column_int64(0), kNow + 86'400'000);
  EXPECT_TRUE(st2->column_is_null(1)) << "null metadata stores NULL";
}

TEST_F(Commands, ARowsIdCarriesItsEnqueueTimeFromTheSameClock) {
  // Later than any real clock, so the id generator's own order (never
  // earlier than an id made before) does not come into it.
  constexpr int64_t kFuture = 4'102'444'800'000;  // 2100-01-01
  clock.at = kFuture;
  auto r = enqueue("im");
  ASSERT_TRUE(r) << r.error().text();
  const auto id = (*r)["id"].get<std::string>();
  EXPECT_EQ(base::ulid_time_ms(id), kFuture);
  auto c = ob.pool->get();
  auto st = (*c)->prepare("SELECT enqueued_at FROM outbox WHERE id = ?1");
  st->bind(1, id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), kFuture);
}

TEST_F(Commands, BackpressureWarnsAtOneThousandAndRefusesAtFiveThousand) {
  // Of the rows added here, the 998 pending im rows of "acc" are the ones that count. Failed rows,
  // another channel and another account stay out of the backlog, or the first enqueue would
  // already warn.
  bulk(998, "im", "pending");
  bulk(50, "im", "failed_terminal");
  bulk(50, "ai", "pending");
  bulk(50, "im", "pending", "someone-else");
  EXPECT_EQ((*enqueue("im"))["backpressure_warn"], false) << "998 present: no warning";
  // The first enqueue made 999 rows and this one makes 1000, which is the number the event
  // reports.
  auto warned = enqueue("im");
  EXPECT_EQ((*warned)["backpressure_warn"], true);
  auto ev = ob.events().back();
  EXPECT_EQ(ev.first, "outbox://backpressure_warn");
  EXPECT_EQ(ev.second.dump(),
            json({{"account_id", "acc"}, {"channel", "im"}, {"pending", 1000}}).dump());
  EXPECT_EQ((*enqueue("im"))["backpressure_warn"], false) << "one warning per 30 seconds";

  // 1001 rows wait by now, so 3999 more make 5000. They are in_flight, which shows that rows being
  // sent count towards the limit as well.
  bulk(5000 - 1001, "im", "in_flight");
  auto refused = enqueue("im");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E::backpressure("im", "acc", 5000));
}

TEST_F(Commands, BackpressureFollowsRowsThatLeaveOrRejoinTheBacklog) {
  // Rows delivered since the last count: the backlog is counted again.
  bulk(998, "im", "pending");
  EXPECT_EQ((*enqueue("im"))["backpressure_warn"], false);
  {
    auto c = ob.pool->get();
    // Matches just the bulk rows, whose ids begin with the channel. The enqueued row has a ULID,
    // which starts with a digit, and survives.
    ASSERT_TRUE((*c)->exec("DELETE FROM outbox WHERE channel = 'im' AND id LIKE 'im%'"));
  }
  // A remembered count of 999 would reach 1000 here and warn by mistake.
  EXPECT_EQ((*enqueue("im"))["backpressure_warn"], false) << "two rows wait, not a thousand";

  // Failed rows retried since the last count join the backlog.
  EXPECT_EQ((*enqueue("chat"))["backpressure_warn"], false);
  // Failed rows are outside the backlog until they are retried. The 998 retries below bring it
  // from 1 to 999, so the next enqueue is the thousandth; a count that missed them would stand at
  // 2.
  bulk(998, "chat", "failed_terminal");
  for (int i = 0; i < 998; ++i) {
    ASSERT_TRUE(outbox::retry_terminal(deps, ob.state, nullptr, nullptr,
                                       {"chatfailed_terminalacc" + std::to_string(i)}));
  }
  auto warned = enqueue("chat");
  EXPECT_EQ((*warned)["backpressure_warn"], true);
  EXPECT_EQ(ob.events().back().second.dump(),
            json({{"account_id", "acc"}, {"channel", "chat"}, {"pending", 1000}}).dump());
}

TEST_F(Commands, ConcurrentEnqueuesStopExactlyAtTheLimit) {
  // Leaves room for four rows with eight callers competing, so a count and insert that were not
  // one step could let a fifth through.
  bulk(4996, "ai", "pending");
  constexpr int kCallers = 8;
  // The placeholder error differs from back-pressure, so a slot that was not filled fails the
  // comparison below. The vector has its full size from the start and each thread writes its own
  // element, so the results need no lock.
  std::vector<outbox::Result<json>> results(kCallers, base::fail(E::join("not run")));
  std::vector<std::thread> callers;
  std::atomic<bool> go{false};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = enqueue("ai", json{{"n", i}}, "acc", "conv-" + std::to_string(i));
    });
  }
  // The threads spin until this is set, which makes their enqueues overlap instead of running one
  // after another.
  go = true;
  for (auto& t : callers) t.join();
  int admitted = 0;
  for (const auto& r : results) {
    if (r) {
      ++admitted;
    } else {
      EXPECT_EQ(r.error(), E::backpressure("ai", "acc", 5000));
    }
  }
  EXPECT_EQ(admitted, 4);
  auto c = ob.pool->get();
  auto st = (*c)->prepare("SELECT COUNT(*) FROM outbox WHERE channel = 'ai'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), 5000);
}

TEST_F(Commands, ListFiltersLimitsAndCounts) {
  // The rows expire at 9, long before the present, and are still listed: list takes no clock and
  // does not filter on expiry.
  ob.insert("p1", "pending", 0, 9, "ai", "c", 10);
  ob.insert("p2", "pending", 0, 9, "im", "c", 20);
  ob.insert("p0", "pending", 0, 9, "im", "c", 20);
  ob.insert("f1", "failed_terminal", 0, 9, "ai", "c", 30);
  auto all = outbox::list(*ob.state, {});
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> ids;
  for (auto& r : (*all)["rows"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "p0", "p2", "p1"})) << "newest first, then by id";
  EXPECT_EQ(
      (*all)["rows"][0].dump(),
      R"({"id":"f1","channel":"ai","conversation_id":"c","account_id":"acc","state":"failed_terminal",)"
      R"("attempts":0,"enqueued_at":30,"not_before":0,"expires_at":9,"last_error":null,"waiting":false})");

  // With the payloads, a view can show the rows' messages after a restart.
  outbox::ListArgs with_payload;
  with_payload.states = std::vector<std::string>{"failed_terminal"};
  with_payload.with_payload = true;
  auto payloads = outbox::list(*ob.state, with_payload);
  ASSERT_TRUE(payloads);
  EXPECT_EQ((*payloads)["rows"][0]["payload"].dump(), "{}");
  EXPECT_FALSE((*all)["rows"][0].contains("payload")) << "only when asked for";
  {
    auto c = ob.pool->get();
    ASSERT_TRUE((*c)->exec("UPDATE outbox SET payload = 'not json' WHERE id = 'f1'"));
  }
  EXPECT_TRUE(outbox::list(*ob.state, with_payload).value()["rows"][0]["payload"].is_null())
      << "a payload that does not parse is absent, not a failed list";

  // Two im rows are pending, so `total` counts the matches before the limit is applied. The state
  // "done" matches nothing but is no error, unlike the unknown channel "mail" below.
  auto pending_only =
      outbox::list(*ob.state, {std::vector<std::string>{"pending", "done"}, "im", 0});
  EXPECT_EQ((*pending_only)["rows"].size(), 1u) << "limit 0 is raised to 1";
  EXPECT_EQ((*pending_only)["total"], 2);
  auto none = outbox::list(*ob.state, {std::vector<std::string>{"done"}, {}, {}});
  EXPECT_EQ(none->dump(), R"({"rows":[],"total":0})");
  EXPECT_EQ(outbox::list(*ob.state, {{}, "mail", {}}).error().kind, E::Kind::InvalidArgument);
  auto capped = outbox::list(*ob.state, {{}, {}, 10000});
  EXPECT_EQ((*capped)["total"], 4);
}

TEST_F(Commands, StatusCountsPerStateWithOptionalFilters) {
  ob.insert("a", "pending", 0, 9, "im", "c1");
  ob.insert("b", "in_flight", 0, 9, "im", "c1");
  ob.insert("c", "failed_terminal", 0, 9, "im", "c2");
  ob.insert("d", "pending", 0, 9, "ai", "c1");
  EXPECT_EQ(outbox::status(*ob.state, {})->dump(),
            R"({"pending":2,"in_flight":1,"failed_terminal":1})");
  // A state without matching rows is reported as 0, not left out, so a reader can rely on the
  // three members.
  EXPECT_EQ(outbox::status(*ob.state, {"im", "c1"})->dump(),
            R"({"pending":1,"in_flight":1,"failed_terminal":0})");
}

TEST_F(Commands, CancelAndRetryTerminalFollowTheRowState) {
  ob.insert("pend", "pending", 0, 9);
  ob.insert("fail", "failed_terminal", 5, 9);
  ob.insert("given-up", "failed_terminal", 8, 9);
  ob.insert("sending", "in_flight", 1, 9);
  EXPECT_EQ(outbox::cancel(*ob.state, {" "}).error(), E::invalid_argument("id must be non-empty"));
  EXPECT_EQ(outbox::cancel(*ob.state, {"nope"}).error(), E::not_found("nope"));
  EXPECT_EQ(outbox::cancel(*ob.state, {"sending"}).error(),
            E::not_cancellable("sending", "in_flight"));
  EXPECT_EQ(outbox::retry_terminal(deps, ob.state, nullptr, nullptr, {"pend"}).error(),
            E::not_retryable("pend", "pending"));
  // Rows in pending and failed_terminal can be removed; one in_flight is refused, since its
  // request may already be on the way.
  ASSERT_TRUE(outbox::cancel(*ob.state, {"pend"}));
  EXPECT_FALSE(ob.state_of("pend"));
  ASSERT_TRUE(outbox::cancel(*ob.state, {"given-up"})) << "a failed row is never sent; it can go";
  EXPECT_FALSE(ob.state_of("given-up"));
  EXPECT_TRUE(ob.state_of("sending"));
  ASSERT_TRUE(outbox::retry_terminal(deps, ob.state, nullptr, nullptr, {"fail"}));
  auto c = ob.pool->get();
  auto st =
      (*c)->prepare("SELECT state, attempts, not_before, last_error FROM outbox WHERE id = 'fail'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "pending");
  EXPECT_EQ(st->column_int64(1), 0);
  // The row was inserted with not_before 5; the retry moves it to the current time, so it is due
  // at once.
  EXPECT_EQ(st->column_int64(2), kNow);
  EXPECT_TRUE(st->column_is_null(3));
}

TEST_F(Commands, PurgeRemovesExpiredRowsInEveryStateSilently) {
  // Expiry includes the boundary: a row expiring exactly at kNow is removed, while one at kNow + 1
  // stays. Being in_flight does not protect a row.
  ob.insert("old-flight", "in_flight", 0, kNow);
  ob.insert("old-failed", "failed_terminal", 0, kNow - 1);
  ob.insert("young", "pending", 0, kNow + 1);
  auto r = outbox::purge_expired(deps, *ob.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"removed":2})");
  EXPECT_EQ(ob.state_of("young"), "pending");
  EXPECT_TRUE(ob.events().empty());
}

TEST_F(Commands, EveryCommandReportsADisabledOutbox) {
  auto disabled = std::make_shared<outbox::OutboxState>(std::string("keyring gone"));
  // An account is set so that the enqueue below cannot fail for want of a session, which would
  // hide the disabled error.
  disabled->set_account("acc");
  const E expected = E::disabled("keyring gone");
  EXPECT_EQ(
      outbox::enqueue(deps, disabled, nullptr, nullptr, {"ai", "c", "acc", json(1), {}}).error(),
      expected);
  EXPECT_EQ(outbox::list(*disabled, {}).error(), expected);
  EXPECT_EQ(outbox::status(*disabled, {}).error(), expected);
  EXPECT_EQ(outbox::cancel(*disabled, {"x"}).error(), expected);
  EXPECT_EQ(outbox::retry_terminal(deps, disabled, nullptr, nullptr, {"x"}).error(), expected);
  EXPECT_EQ(outbox::purge_expired(deps, *disabled).error(), expected);
  EXPECT_EQ(expected.text(), "outbox disabled: keyring gone");
}

TEST(OutboxArgs, TheDispatcherRefusesMalformedArguments) {
  base::Runtime rt;
  shell::Dispatcher d(rt);
  // The holder is left empty, so commands with valid arguments get as far as finding no open
  // outbox.
  outbox::register_outbox_commands(d, std::make_shared<outbox::OutboxServiceHolder>());
  auto call = [&](const std::string& cmd, const json& args) {
    // The reply arrives through a callback that refers to this local promise, so the lambda has to
    // wait for the value before it returns.
    std::promise<json> p;
    d.dispatch(cmd, args, nullptr, [&](bool, json v) { p.set_value(v); });
    return p.get_future().get();
  };
  EXPECT_EQ(
      call("bda_outbox_enqueue", {{"args", {{"channel", "ai"}}}})["message"],
      "invalid args `args` for command `bda_outbox_enqueue`: missing field `conversation_id`");
  EXPECT_EQ(call("bda_outbox_list", {{"args", {{"limit", -1}}}})["message"],
            "invalid args `args` for command `bda_outbox_list`: invalid value: integer `-1`, "
            "expected u32");
  EXPECT_EQ(call("bda_outbox_status", {{"args", json::object()}})["kind"], "Disabled")
      << "{} is a valid StatusArgs; with the outbox not open yet it reports it disabled";
}

}  // namespace
