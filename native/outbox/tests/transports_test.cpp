/*
 * Runs the outbox transports against a loopback HTTP server and checks what they send and how they
 * turn the answer, or the lack of one, into a result. The fixture's handler copies each request
 * into members and answers from the reply members, so a test sets the reply, calls send and then
 * reads the captured request. Session values live in a shared state object that the tests change
 * between calls. Retry-After parsing and the naming of rows are pure functions and are tested
 * without the server.
 */
#include "outbox/transports.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/ulid.hpp"
#include "testing/loopback_server.hpp"

using namespace std::chrono_literals;

namespace {

// The row a transport is given: its payload, id (the idempotency key) and
// fingerprint.
outbox::PendingRow row(const std::string& payload, const std::string& key,
                       const std::optional<std::string>& fingerprint) {
  outbox::PendingRow r;
  r.id = key;
  r.payload = payload;
  r.idempotency_fingerprint = fingerprint;
  return r;
}

// Surrounding blanks and one leading plus are accepted, while signs alone, fractions, dates and
// non-ASCII bytes give no value. The two 20-digit cases sit on either side of the limit:
// 18446744073709551615 is UINT64_MAX and parses, one more overflows and gives nullopt instead of
// wrapping to 0.
TEST(RetryAfter, ParsesOnlyWholeSeconds) {
  struct Case {
    std::optional<std::string> in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"30", 30},
      {" +30 ", 30},
      {"\t7\t", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"3\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outbox::parse_retry_after(c.in), c.out) << c.in.value_or("<none>");
}

class Transports : public ::testing::Test {
 protected:
  // The base URLs end in one or two slashes on purpose. The routes below match only exact paths,
  // so a transport that joined base and path without trimming would miss them.
  Transports() {
    state->set_access_token("tok");
    state->set_data_plane_url(srv.url() + "//");
    state->set_supabase_url(srv.url() + "/");
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread, not on the test's thread, so writes to the captured
      // members are guarded.
      std::lock_guard lk(mu);
      path = req.path;
      // Parameters are appended in the loop below, so the previous request's query has to go
      // first.
      query.clear();
      for (auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      body = req.body;
      // Replacing the whole list keeps a header of an earlier request from showing up in a later
      // check for "<absent>".
      headers.assign(req.headers.begin(), req.headers.end());
      res.status = reply_status;
      for (auto& [k, v] : reply_headers) res.set_header(k, v);
      res.set_content(reply_body, "application/json");
    };
    srv.server().Post("/anthropic/v1/messages", record);
    srv.server().Post("/rest/v1/desktop_direct_messages", record);
    srv.server().Post("/rest/v1/desktop_messages", record);
  }
  // Returns the first header whose name matches exactly, including case. The marker "<absent>"
  // tells a header that was not sent from one sent with an empty value.
  std::string header(const std::string& name) {
    for (auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }

  testing_support::LoopbackServer srv;
  // This state is built from a string, not from a pool; the tests here use just its token and
  // URLs.
  std::shared_ptr<outbox::OutboxState> state =
      std::make_shared<outbox::OutboxState>(std::string("no db needed"));
  // Members are initialised in the order they are declared, so http and state must stay above the
  // two transports that receive them.
  std::shared_ptr<base::HttpClient> http = std::make_shared<base::HttpClient>();
  outbox::DataPlaneTransport ai{http, state, "1.9.7"};
  outbox::SupabaseTableTransport im{http, state, "/rest/v1/desktop_direct_messages"};
  std::mutex mu;
  std::string path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int reply_status = 200;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::string reply_body = "{\"content\":[]}";
};

TEST_F(Transports, DataPlaneSendsTheRowWithItsKeysAndKeepsTheBody) {
  auto r = ai.send(row("{\"model\":\"m\"}", "01HKEY", std::string("fp-43")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(path, "/anthropic/v1/messages") << "trailing slashes of the base are dropped";
  EXPECT_EQ(body, "{\"model\":\"m\"}");
  EXPECT_EQ(header("Authorization"), "Bearer tok");
  EXPECT_EQ(header("Idempotency-Key"), "01HKEY");
  EXPECT_EQ(header("Idempotency-Key-Fingerprint"), "fp-43");
  EXPECT_EQ(header("X-Desktop-Version"), "1.9.7");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"content\":[]}");
  EXPECT_FALSE(r->conflict);

  // A missing fingerprint and an empty one are treated alike: the header is left out, not sent
  // empty.
  for (const std::optional<std::string>& fp :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(ai.send(row("{}", "k", fp)));
    EXPECT_EQ(header("Idempotency-Key-Fingerprint"), "<absent>");
  }
}

TEST_F(Transports, IdempotencyKeysAreCheckedBeforeAnyNetworkActivity) {
  state->set_data_plane_url(std::nullopt);  // would fail later if reached
  // 129 bytes is one over the limit, and the message reports the actual length.
  auto long_key = ai.send(row("{}", std::string(129, 'k'), std::nullopt));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().text(),
            "outbox invalid argument: Idempotency-Key exceeds 128 bytes: 129 bytes");
  // A space is refused as well, although ASCII often counts it as printable.
  auto spaced = ai.send(row("{}", "a key", std::nullopt));
  EXPECT_EQ(spaced.error().text(),
            "outbox invalid argument: Idempotency-Key contains non-ASCII-printable bytes");
  // With the key accepted, send goes on to look up the base URL, which was cleared above, so the
  // error kind changes. That shows the two earlier failures came from the key check.
  auto empty = ai.send(row("{}", "", std::nullopt));
  EXPECT_EQ(empty.error().kind, outbox::BdaOutboxError::Kind::NoSessionContext)
      << "an empty key passes the check";
  // The handler sets path on every request, so an empty path means none arrived.
  EXPECT_TRUE(path.empty());
}

// A marker needs either the quoted word or the literal conflict= form; the bare word duplicate is
// not enough. When a body holds both markers, as in the first case, duplicate wins over
// fingerprint_mismatch.
TEST_F(Transports, ConflictMarkersComeFromTheBodyOf409Only) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> conflict;
  } cases[] = {
      {409, R"({"error":"duplicate","also":"fingerprint_mismatch"})", "conflict=duplicate"},
      {409, R"({"error":"fingerprint_mismatch"})", "conflict=fingerprint_mismatch"},
      {409, "conflict=duplicate", "conflict=duplicate"},
      {409, "", std::nullopt},
      {409, "duplicate without quotes", std::nullopt},
      {500, R"({"error":"duplicate"})", std::nullopt},
  };
  for (const auto& c : cases) {
    reply_status = c.status;
    reply_body = c.body;
    auto r = ai.send(row("{}", "k", std::nullopt));
    // An HTTP error status still counts as a successful send. The status is reported in the
    // result, and the error side is left for requests that got no usable answer.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->conflict, c.conflict) << c.body;
    EXPECT_FALSE(r->body) << "bodies are kept for 2xx answers only";
  }
}

TEST_F(Transports, TableTransportsInsertWithTheTokenAndReadNoBody) {
  reply_status = 201;
  // The sign and the trailing blank go through the same lenient parsing as above and give 30.
  reply_headers = {{"Retry-After", "+30 "}};
  auto r = im.send(row("{\"conversation_id\":\"c\"}", "01HKEY", std::string("fp")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(path, "/rest/v1/desktop_direct_messages");
  EXPECT_EQ(query, "on_conflict=id");
  // No backend key is set in this fixture, so the user's token also serves as apikey. The
  // write-back tests set one and see it here instead.
  EXPECT_EQ(header("apikey"), "tok");
  EXPECT_EQ(header("Prefer"), "return=minimal,resolution=ignore-duplicates");
  // Unlike the data-plane transport, this one does not send the outbox row's id as a header.
  EXPECT_EQ(header("Idempotency-Key"), "<absent>");
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->retry_after_secs, 30u);
  EXPECT_FALSE(r->body);
  EXPECT_FALSE(r->conflict);
}

// The id is added only when the payload is a JSON object without an id and the key is a valid
// ULID; it then goes in as the last member, as a UUID. In the other cases the payload comes back
// unchanged, so an id chosen by the caller survives and text that is not JSON is passed through.
TEST(KeyedRow, TheRowTakesTheOutboxRowsIdAsItsOwn) {
  const std::string key = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  const std::string uuid = *base::ulid_uuid(key);
  struct Case {
    std::string payload, key, sent;
  } cases[] = {
      {R"({"sender_id":"s","content":{"plaintext":"hi"}})", key,
       R"({"sender_id":"s","content":{"plaintext":"hi"},"id":")" + uuid + R"("})"},
      {R"({"id":"chosen","chat_id":"c"})", key, R"({"id":"chosen","chat_id":"c"})"},
      {R"(["not","an","object"])", key, R"(["not","an","object"])"},
      {"not json", key, "not json"},
      {R"({"chat_id":"c"})", "not-a-ulid", R"({"chat_id":"c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outbox::keyed_row(c.payload, c.key), c.sent) << c.payload;
  EXPECT_EQ(outbox::keyed_row(R"({"a":1})", key), outbox::keyed_row(R"({"a":1})", key))
      << "a repeated send names the same row";
}

TEST_F(Transports, MissingContextAndRefusedConnectionsAreErrors) {
  // Without a token the send stops before connecting, which is why the kind is NoSessionContext
  // and not Io.
  state->set_access_token(std::nullopt);
  EXPECT_EQ(im.send(row("{}", "k", std::nullopt)).error().kind,
            outbox::BdaOutboxError::Kind::NoSessionContext);
  state->set_access_token("tok");
  // The transport reads the URL from the shared state when it sends, so this change reaches the
  // existing im object.
  state->set_supabase_url("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  auto r = im.send(row("{}", "k", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::Io);
  EXPECT_EQ(r.error().a.rfind("supabase POST: ", 0), 0u) << r.error().a;
}

TEST_F(Transports, AStalledAnswerEndsAsATransportErrorInsteadOfHanging) {
  testing_support::LoopbackServer slow;
  // The answer starts at once with one byte and then pauses for 2500 ms. Connecting and the first
  // read therefore succeed, and only the stall limit can end the request early.
  slow.server().Post("/anthropic/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      std::this_thread::sleep_for(2500ms);
      sink.done();
      return true;
    });
  });
  state->set_data_plane_url(slow.url());
  outbox::DataPlaneTransport bounded(http, state, "1.9.7", {.connect = 1000ms, .stall = 1000ms});
  auto start = std::chrono::steady_clock::now();
  auto r = bounded.send(row("{}", "k", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::Io);
  // The bound lies above the 1000 ms stall limit and below the server's 2500 ms pause, so a client
  // that waited for the rest of the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
}

}  // namespace
