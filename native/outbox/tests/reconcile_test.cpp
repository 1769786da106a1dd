/*
 * Checks how message sequence numbers are tracked per conversation and how missing ones are
 * fetched again. process_inbound_seq moves a stored cursor forward and records a gap when numbers
 * are skipped; im_fetch_range asks the server for a range, runs the rows past the same cursor and
 * clears a gap once its numbers have come. The fetch tests use a loopback server whose status and
 * body are set before a call, then look at the result, the events and the request.
 */
#include "outbox/reconcile.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testing/loopback_server.hpp"

using base::json;
using K = outbox::ReconcileAction::Kind;
using outbox_test::OpenOutbox;

namespace {

const std::string kConv =
    "11111111-1111-1111-1111-111111111111:22222222-2222-2222-2222-222222222222";

TEST(Reconcile, CursorAdvancesRecordsGapsAndIgnoresRepeats) {
  OpenOutbox ob;
  // The cursor starts at 0. After 1 and 2, number 5 skips 3 to 4 and becomes the new last_seq. The
  // 4 that follows is behind the cursor, so it counts as a duplicate and the gap stays recorded
  // whole, though 4 was one of its numbers.
  struct Step {
    int64_t seq;
    outbox::ReconcileAction expected;
  } steps[] = {{1, {K::InOrder}},
               {2, {K::InOrder}},
               {5, {K::GapDetected, 3, 4}},
               {4, {K::Duplicate}},
               {5, {K::Duplicate}}};
  for (const auto& s : steps) {
    auto r = outbox::process_inbound_seq(*ob.pool, "c", s.seq, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s.expected) << s.seq;
  }
  auto c = ob.pool->get();
  EXPECT_EQ(outbox::read_cursor(**c, "c")->dump(),
            R"({"last_seq":5,"gaps":[{"gap_start":3,"gap_end":4,"detected_at":100}]})");
  // A conversation not seen before reads as an empty cursor, not as an error.
  EXPECT_EQ(outbox::read_cursor(**c, "unknown")->dump(), R"({"last_seq":0,"gaps":[]})");
}

TEST(Reconcile, ConversationIdsMustBeTwoUuids) {
  EXPECT_TRUE(outbox::validate_dm_conversation_id(kConv));
  // Capital letters pass, and so does a half made of dashes alone: the check does not look at
  // where the dashes stand.
  EXPECT_TRUE(outbox::validate_dm_conversation_id(
      "ABCDEF00-1111-1111-1111-111111111111:------------------------------------"));
  for (const std::string& bad : {std::string("general"), std::string("a:b"), kConv + ":x"}) {
    auto r = outbox::validate_dm_conversation_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              std::string(
                  "outbox invalid argument: DM conversation_id must be uuid1:uuid2 format, got '") +
                  bad + "'");
  }
}

class FetchRange : public ::testing::Test {
 protected:
  FetchRange() {
    // The trailing slash must not be doubled in the request; the target checked below has a single
    // one before rest.
    ob.state->set_supabase_url(srv.url() + "/");
    ob.state->set_access_token("tok");
    // Runs at request time and reads the members then, so a test can change status and body
    // between fetches.
    srv.server().Get("/rest/v1/desktop_im_range",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       query = req.target;
                       res.status = status;
                       res.set_content(body, "application/json");
                     });
  }
  outbox::Result<json> fetch(int64_t from, int64_t to, const std::string& conv = kConv) {
    // The last argument is the row limit, seen as limit=500 in the request.
    return outbox::im_fetch_range(runtime, client, *ob.state, {conv, from, to}, 500);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& e : ob.events()) out.push_back(e.first + " " + e.second.dump());
    return out;
  }

  OpenOutbox ob;
  testing_support::LoopbackServer srv;
  base::Runtime runtime;
  base::HttpClient client;
  std::string query, body = "[]";
  int status = 200;
};

TEST_F(FetchRange, GapsClearOnlyWhenEveryMissingNumberArrived) {
  ASSERT_TRUE(outbox::process_inbound_seq(*ob.pool, kConv, 1, 1));
  ASSERT_TRUE(outbox::process_inbound_seq(*ob.pool, kConv, 2, 1));
  ASSERT_TRUE(outbox::process_inbound_seq(*ob.pool, kConv, 5, 1));  // gap {3, 4}
  body = R"([{"seq":3}])";
  auto partial = fetch(3, 4);
  ASSERT_TRUE(partial) << partial.error().text();
  // Row 3 lies behind the cursor at 5, so it is a repeat and not counted as applied.
  EXPECT_EQ((*partial)["applied"], 0);
  EXPECT_EQ((*partial)["remaining_gaps"].size(), 1u) << "4 is still missing";
  EXPECT_TRUE(ob.events().empty());

  body = R"([{"seq":3},{"seq":4}])";
  auto full = fetch(3, 4);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dump(), R"({"applied":0,"remaining_gaps":[]})");
  // gaps_cleared counts gaps, not numbers: 3 and 4 were one gap.
  EXPECT_EQ(
      event_names(),
      std::vector<std::string>{
          "im://gap_filled " +
          json({{"conversation_id", kConv}, {"from_seq", 3}, {"gaps_cleared", 1}, {"to_seq", 4}})
              .dump()});
  EXPECT_EQ(query, "/rest/v1/desktop_im_range?conversation_id=eq." + kConv +
                       "&seq=gte.3&seq=lte.4&order=seq&limit=500");
}

TEST_F(FetchRange, RowsWithHolesDoNotClearTheGapTheyLeaveOpen) {
  // From a cursor at 0, rows 1 and 2 are in order and 5 opens the gap 3 to 4. All three moved the
  // cursor, so applied is 3. The fetched range covers the gap, but that alone must not clear it.
  body = R"([{"seq":1},{"seq":2},{"seq":5}])";
  auto r = fetch(1, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["applied"], 3);
  EXPECT_EQ((*r)["remaining_gaps"].size(), 1u) << "3 and 4 never arrived";
  EXPECT_EQ(event_names(),
            std::vector<std::string>{
                "im://gap_detected " +
                json({{"conversation_id", kConv}, {"gap_end", 4}, {"gap_start", 3}}).dump()});
}

TEST_F(FetchRange, RefusesBadRangesAndReportsServerErrors) {
  EXPECT_EQ(fetch(10, 9).error().text(),
            "outbox invalid argument: fetch range invalid: to (9) < from (10)");
  EXPECT_EQ(fetch(1, 2, "general").error().kind, outbox::BdaOutboxError::Kind::InvalidArgument);
  status = 401;
  EXPECT_EQ(fetch(1, 2).error().text(),
            "outbox storage I/O error: im range fetch returned 401 Unauthorized");
  status = 200;
  body = R"([{"id":1}])";
  // Tests for a prefix only; the rest of the message describes the parse failure.
  EXPECT_EQ(fetch(1, 2).error().text().rfind("outbox storage I/O error: im range parse: ", 0), 0u);
  // Removed last, because the fetches above that reach the server need a token.
  ob.state->set_access_token(std::nullopt);
  EXPECT_EQ(fetch(1, 2).error(), outbox::BdaOutboxError::no_session_context());
}

}  // namespace
