/*
 * Checks what becomes of a row after a delivery attempt. Pure functions come first: turning a
 * response into a decision, computing the fingerprint and cutting error texts. The fixture then
 * inserts an in_flight row, applies a decision or transport failure to it, and compares both the
 * stored row and the emitted event. Time is passed in as a constant and randomness comes from a
 * source with a chosen value, so the jittered retry times can be worked out exactly.
 */
#include "outbox/decisions.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

using base::json;
using outbox::RetryDecision;
using K = RetryDecision::Kind;
using outbox_test::OpenOutbox;

namespace {

// Copies the bytes of `value`, eight at the most, and leaves the rest of a longer buffer
// untouched. With `ok` false it still writes them but reports failure.
struct FixedRandom : base::RandomSource {
  uint64_t value = 0;
  bool ok = true;
  bool fill(uint8_t* out, size_t len) override {
    std::memcpy(out, &value, std::min(len, sizeof value));
    return ok;
  }
};

TEST(ClassifyResponse, EveryStatusFamily) {
  // The conflict text matters for a 409 alone, and an unknown one is terminal like a missing one.
  // Statuses 408, 425, 429 and the 5xx ones here are retried; the other failures are terminal,
  // redirects and codes outside the usual range included.
  struct Case {
    uint16_t status;
    std::optional<std::string> conflict;
    // Attempts recorded before this response. An ai row gives up at 7 (6 still retries), im and
    // chat rows at 11. UINT32_MAX must give up too, so adding one must not wrap round to 0.
    uint32_t attempts;
    std::string channel;
    // In seconds, and a lower bound on the delay. The backoff is 1000 ms doubled per attempt and
    // capped at 60000: attempts 2 gives 4000, so a value of 1 changes nothing while 120 raises the
    // delay to 120000, past the cap. Converting a huge value to milliseconds saturates instead of
    // overflowing.
    std::optional<uint64_t> retry_after;
    RetryDecision expected;
  } cases[] = {
      {200, {}, 0, "ai", {}, {K::Success}},
      {204, {}, 9, "chat", {}, {K::Success}},
      {409, "conflict=duplicate", 0, "ai", {}, {K::Duplicate}},
      {409, "conflict=fingerprint_mismatch", 0, "ai", {}, {K::FingerprintMismatch}},
      {409, {}, 0, "ai", {}, {K::Terminal, 409}},
      {409, "conflict=other", 0, "ai", {}, {K::Terminal, 409}},
      {400, {}, 0, "ai", {}, {K::Terminal, 400}},
      {401, {}, 0, "im", {}, {K::Terminal, 401}},
      {413, {}, 0, "ai", {}, {K::Terminal, 413}},
      {302, {}, 0, "ai", {}, {K::Terminal, 302}},
      {404, {}, 0, "ai", {}, {K::Terminal, 404}},
      {418, {}, 0, "ai", {}, {K::Terminal, 418}},
      {100, {}, 0, "ai", {}, {K::Terminal, 100}},
      {600, {}, 0, "ai", {}, {K::Terminal, 600}},
      {503, {}, 0, "ai", {}, {K::Retry, 0, 1000}},
      {429, {}, 2, "ai", 120, {K::Retry, 0, 120000}},
      {429, {}, 2, "ai", 1, {K::Retry, 0, 4000}},
      {408, {}, 5, "im", {}, {K::Retry, 0, 32000}},
      {425, {}, 6, "im", {}, {K::Retry, 0, 60000}},
      {500, {}, 7, "ai", {}, {K::MaxAttemptsExceeded}},
      {500, {}, 6, "ai", {}, {K::Retry, 0, 60000}},
      {500, {}, 7, "im", {}, {K::Retry, 0, 60000}},
      {500, {}, 11, "im", {}, {K::MaxAttemptsExceeded}},
      {500, {}, 0, "chat", {}, {K::Retry, 0, 1000}},
      {500, {}, 11, "chat", {}, {K::MaxAttemptsExceeded}},
      {503, {}, UINT32_MAX, "im", {}, {K::MaxAttemptsExceeded}},
      {503, {}, 0, "ai", UINT64_MAX, {K::Retry, 0, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outbox::classify_response(c.status, c.conflict, c.attempts,
                                        *outbox::channel_from(c.channel), c.retry_after),
              c.expected)
        << c.status << " attempts=" << c.attempts << " " << c.channel;
  }
}

TEST(Fingerprint, IsUnpaddedUrlSafeSha256) {
  EXPECT_EQ(outbox::compute_fingerprint("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // The 32 bytes of a SHA-256 digest take 43 base64 characters once the padding is dropped, even
  // for empty input.
  EXPECT_EQ(outbox::compute_fingerprint("").size(), 43u);
}

TEST(LastError, IsCutToFiveHundredTwelveCharactersNotBytes) {
  std::string ascii(600, 'e');
  EXPECT_EQ(outbox::cut_last_error(ascii).size(), 512u);
  std::string wide;
  // A character of two bytes in UTF-8, so 512 of them are 1024 bytes; a cut counted in bytes would
  // stop at half of that.
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(outbox::cut_last_error(wide).size(), 1024u);
}

class Apply : public ::testing::Test {
 protected:
  // Puts an in_flight row in the table and returns the matching value a worker would hold.
  // `attempts` goes into the returned value alone; the stored row keeps 0, so a test can tell
  // which of the two a write came from.
  outbox::PendingRow row(const std::string& id, const std::string& channel = "ai",
                         uint32_t attempts = 0, int64_t enqueued_at = kNow) {
    ob.insert(id, "in_flight", enqueued_at, enqueued_at + 86'400'000, channel, "c", enqueued_at);
    outbox::PendingRow r;
    r.id = id;
    r.channel = *outbox::channel_from(channel);
    r.attempts = attempts;
    r.enqueued_at = enqueued_at;
    return r;
  }
  struct Stored {
    std::string state;
    int64_t attempts, not_before;
    std::optional<std::string> last_error;
  };
  std::optional<Stored> stored(const std::string& id) {
    auto c = ob.pool->get();
    auto st =
        (*c)->prepare("SELECT state, attempts, not_before, last_error FROM outbox WHERE id = ?1");
    st->bind(1, id);
    // No row means it was deleted, which is how a delivered row shows up here.
    if (!*st->step()) return std::nullopt;
    return Stored{st->column_text(0), st->column_int64(1), st->column_int64(2),
                  st->column_optional_text(3)};
  }
  bool waiting(const std::string& id) {
    auto c = ob.pool->get();
    auto st = (*c)->prepare("SELECT waiting FROM outbox WHERE id = ?1");
    st->bind(1, id);
    // A missing row gives false too, so a false answer alone does not show that the row exists.
    return *st->step() && st->column_int64(0) == 1;
  }
  static constexpr int64_t kNow = 1'700'000'000'000;
  OpenOutbox ob;
  FixedRandom random;
};

TEST_F(Apply, DeliveredRowsAreDeletedWithAShortEvent) {
  auto r = row("a");
  ASSERT_TRUE(outbox::apply_decision(*ob.state, r, {K::Success}, kNow, random));
  EXPECT_FALSE(stored("a"));
  auto e = ob.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, "outbox://delivered");
  EXPECT_EQ(e[0].second.dump(), R"({"channel":"ai","id":"a"})");
}

TEST_F(Apply, FailuresStoreTheirTextAndExplainWhy) {
  // Failures that can pass (an outage outlasting the attempts, an expired
  // token) wait for the channel to come back; the others stay failed.
  struct Case {
    RetryDecision d;
    std::string reason, last_error;
    bool waiting;
  } cases[] = {
      {{K::Terminal, 404}, "client_error", "http_404", false},
      {{K::Terminal, 413}, "client_error", "http_413", false},
      {{K::FingerprintMismatch},
       "fingerprint_mismatch",
       "fingerprint_mismatch: retried payload differs from original",
       false},
      {{K::MaxAttemptsExceeded}, "max_attempts_exceeded", "max_attempts_exceeded", true},
      {{K::Terminal, 401}, "unauthorized", "http_401", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The value says 3 attempts while the table says 0, so the check below would notice if marking
    // the row terminal wrote the count back.
    auto r = row("f" + std::to_string(n++), "ai", 3);
    ASSERT_TRUE(outbox::apply_decision(*ob.state, r, c.d, kNow, random));
    auto s = stored(r.id);
    EXPECT_EQ(s->state, "failed_terminal");
    EXPECT_EQ(s->attempts, 0) << "marking terminal leaves attempts alone";
    EXPECT_EQ(s->last_error, c.last_error);
    json expected{
        {"channel", "ai"}, {"id", r.id}, {"last_error", c.last_error}, {"reason", c.reason}};
    // The member is present just for waiting rows; for the others it is left out, not set to
    // false, and comparing the texts would show the difference.
    if (c.waiting) expected["waiting"] = true;
    EXPECT_EQ(ob.events().back().second.dump(), expected.dump()) << c.reason;
    EXPECT_EQ(waiting(r.id), c.waiting) << c.reason;
  }
}

TEST_F(Apply, RetriesAreJitteredWithinTheDelayAndTheHorizon) {
  // The next time is now plus the random value modulo (delay + 1), but no later than one hour
  // after the enqueue. A value of 1000 with delay 1000 gives the full delay, and 1001 wraps to 0.
  // In the fourth case 59 minutes have passed, so a 60000 ms delay lands exactly on the hour.
  struct Case {
    uint64_t random_value;
    uint64_t delay;
    int64_t enqueued_at;
    int64_t expected_next;
  } cases[] = {
      {0, 1000, kNow, kNow},
      {1000, 1000, kNow, kNow + 1000},
      {1001, 1000, kNow, kNow},                                            // r mod (delay + 1)
      {60000, 60000, kNow - 59 * 60'000, kNow - 59 * 60'000 + 3'600'000},  // capped at the horizon
      {5, 60000, kNow - 2 * 3'600'000, kNow - 3'600'000},  // horizon passed: due at once
  };
  int n = 0;
  for (const auto& c : cases) {
    random.value = c.random_value;
    auto r = row("r" + std::to_string(n++), "ai", 0, c.enqueued_at);
    ASSERT_TRUE(outbox::apply_decision(*ob.state, r, {K::Retry, 0, c.delay}, kNow, random));
    auto s = stored(r.id);
    EXPECT_EQ(s->state, "pending");
    EXPECT_EQ(s->attempts, 1);
    EXPECT_EQ(s->not_before, c.expected_next) << n;
    auto ev = ob.events().back();
    EXPECT_EQ(ev.first, "outbox://retrying");
    EXPECT_EQ(ev.second.dump(), json({{"attempt", 1},
                                      {"channel", "ai"},
                                      {"id", r.id},
                                      {"last_error", "retryable upstream failure"},
                                      {"next_at_ms", c.expected_next}})
                                    .dump());
  }
  // `value` still holds 5 from the last case, so using the bytes in spite of the failure would
  // give kNow + 5.
  random.ok = false;
  auto r = row("no-random");
  ASSERT_TRUE(outbox::apply_decision(*ob.state, r, {K::Retry, 0, 4000}, kNow, random));
  EXPECT_EQ(stored("no-random")->not_before, kNow + 4000)
      << "without randomness the whole delay applies";
}

TEST_F(Apply, TransportFailuresRetryUntilTheLimitThenWaitForTheConnection) {
  auto err = outbox::BdaOutboxError::io("supabase POST: Connection refused");
  auto a = row("t1", "im", 3);
  ASSERT_TRUE(outbox::apply_transport_failure(*ob.state, a, err, kNow, random));
  EXPECT_EQ(stored("t1")->state, "pending");
  EXPECT_EQ(ob.events().back().second["last_error"],
            "transport error: outbox storage I/O error: supabase POST: Connection refused");
  // With 11 attempts behind it an im row has reached its limit, the same one as for error
  // responses.
  auto b = row("t2", "im", 11);
  ASSERT_TRUE(outbox::apply_transport_failure(*ob.state, b, err, kNow, random));
  EXPECT_EQ(stored("t2")->state, "failed_terminal");
  EXPECT_EQ(ob.events().back().second["reason"], "transport_error");
  EXPECT_EQ(ob.events().back().second["waiting"], true);
  EXPECT_TRUE(waiting("t2")) << "a network failure can pass";
  // A missing session context takes the same path as a network failure and gets the same prefix in
  // its text.
  auto c = row("t3", "chat", 0);
  ASSERT_TRUE(outbox::apply_transport_failure(
      *ob.state, c, outbox::BdaOutboxError::no_session_context(), kNow, random));
  EXPECT_EQ(stored("t3")->last_error, "transport error: outbox session context not set");
}

TEST_F(Apply, LongErrorsAreCutInTheTableButNotInTheEvent) {
  auto r = row("long", "ai", 0);
  std::string detail(600, 'x');
  ASSERT_TRUE(outbox::apply_transport_failure(*ob.state, r, outbox::BdaOutboxError::io(detail),
                                              kNow, random));
  // The limit covers the prefix as well: 43 characters of it leave room for 469 of the 600 in the
  // detail.
  EXPECT_EQ(stored("long")->last_error->size(), 512u);
  ASSERT_TRUE(outbox::mark_terminal(*ob.state, "long", "m"));
  // Past the ai limit, so this call takes the giving-up path, whose event has to carry the full
  // 643 characters.
  r.attempts = 8;
  ASSERT_TRUE(outbox::apply_transport_failure(*ob.state, r, outbox::BdaOutboxError::io(detail),
                                              kNow, random));
  EXPECT_EQ(ob.events().back().second["last_error"].get<std::string>().size(),
            std::string("transport error: outbox storage I/O error: ").size() + 600);
}

TEST_F(Apply, ADisabledOutboxRecordsNothingAndEmitsNothing) {
  outbox::OutboxState disabled(std::string("no key"));
  auto captured = std::make_shared<outbox_test::Captured>();
  disabled.set_emitter(std::make_shared<outbox_test::CapturingEmitter>(captured));
  outbox::PendingRow r;
  r.id = "x";
  r.channel = outbox::Channel::Ai;
  // The row would be deleted on success, but without a pool that fails, and the error is returned
  // before a delivered event goes out. Listeners are therefore not told of a change the table did
  // not take.
  auto res = outbox::apply_decision(disabled, r, {K::Success}, kNow, random);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, outbox::BdaOutboxError::Kind::Disabled);
  EXPECT_TRUE(captured->events.empty());
}

}  // namespace
