/*
 * Drives the HTTP client against a server inside the test process, so timing, redirects and broken
 * transfers can be staged exactly. Each such test registers its handlers first, then sends a
 * request and checks the response or the error, one of which is expected to be empty. Handlers and
 * stream callbacks report back through variables captured by reference. The last two tests need no
 * server and check the status and text helpers directly.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/loopback_server.hpp"

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

namespace {

TEST(HttpClient, StreamsChunksInOrderAsTheyArrive) {
  LoopbackServer srv;
  srv.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Test", "yes");
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      // The pause after each write gives the client time to read one piece before the next is
      // sent. Without it the pieces could arrive as one chunk and the test would show nothing
      // about streaming.
      for (const char* piece : {"one,", "two,", "three"}) {
        sink.write(piece, std::strlen(piece));
        std::this_thread::sleep_for(20ms);
      }
      // Ends the chunked body; until then the client can't tell that the response is complete.
      sink.done();
      return true;
    });
  });
  base::HttpClient client;
  long status = 0;
  std::string seen_header;
  std::vector<std::string> chunks;
  base::HttpClient::StreamHandlers h;
  // Besides recording the status and header, this checks the order: no chunk may have been
  // delivered when the head arrives.
  h.on_head = [&](long s, const base::HeaderList& headers) {
    status = s;
    for (auto& [k, v] : headers) {
      if (k == "X-Test") seen_header = v;
    }
    EXPECT_TRUE(chunks.empty()) << "head must come before the body";
  };
  h.on_chunk = [&](std::string_view c) {
    // The view owns no bytes, so each chunk is copied into a string before the callback returns.
    chunks.emplace_back(c);
    return true;
  };
  auto err = client.stream({.url = srv.url("/stream")}, h);
  // The message is read only if the assertion fails, which is when there is an error to read it
  // from.
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen_header, "yes");
  std::string all;
  for (auto& c : chunks) all += c;
  EXPECT_EQ(all, "one,two,three");
  // Two and not three, since the network may still join neighbouring pieces.
  EXPECT_GE(chunks.size(), 2u) << "pieces sent apart in time should arrive apart";
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  LoopbackServer srv;
  std::string got_body, got_auth, got_method;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // Copied out of the request so that the test can compare what really crossed the wire after
    // the call returns.
    got_body = req.body;
    got_auth = req.get_header_value("Authorization");
    got_method = req.method;
    res.status = 201;
    res.set_content("{\"ok\":true}", "application/json");
  });
  base::HttpClient client;
  auto [resp, err] = client.send({.method = "POST",
                                  .url = srv.url("/echo"),
                                  .headers = {{"Authorization", "Bearer t"}},
                                  .body = "{\"a\":1}"});
  ASSERT_FALSE(err);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  // Asked for in lower case although the server sends "Content-Type", so the lookup must not
  // depend on case.
  EXPECT_EQ(resp->header("content-type"), "application/json");
  EXPECT_EQ(got_body, "{\"a\":1}");
  EXPECT_EQ(got_auth, "Bearer t");
  EXPECT_EQ(got_method, "POST");
}

TEST(HttpClient, TotalTimeoutEndsASlowRequest) {
  LoopbackServer srv;
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  base::HttpClient client;
  // The handler sleeps 1500 ms before it answers, far beyond the 200 ms allowed for the whole
  // request, so the limit must fire before a response exists.
  auto [resp, err] = client.send({.url = srv.url("/slow"), .total_timeout = 200ms});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->timed_out);
  EXPECT_FALSE(resp);
}

TEST(HttpClient, StallTimeoutEndsATransferThatStopsSendingBytes) {
  LoopbackServer srv;
  srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      // One byte gets the transfer going, then 2500 ms of silence exceeds the 1000 ms stall limit.
      // This request sets no total limit, so the stall limit is what must end it.
      sink.write("x", 1);
      std::this_thread::sleep_for(2500ms);
      sink.done();
      return true;
    });
  });
  base::HttpClient client;
  auto [resp, err] = client.send({.url = srv.url("/stall"), .stall_timeout = 1000ms});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->timed_out);
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  LoopbackServer srv;
  srv.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  srv.server().Get("/to", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  srv.server().Get("/bare301", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;  // no Location: nothing to follow
  });
  base::HttpClient client;
  auto [followed, e1] = client.send({.url = srv.url("/from")});
  ASSERT_FALSE(e1);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // The same address as above: with following turned off, the 302 itself is the result and not an
  // error.
  auto [kept, e2] = client.send({.url = srv.url("/from"), .follow_redirects = false});
  ASSERT_FALSE(e2);
  EXPECT_EQ(kept->status, 302);
  auto [bare, e3] = client.send({.url = srv.url("/bare301")});
  ASSERT_FALSE(e3);
  EXPECT_EQ(bare->status, 301);
}

TEST(HttpClient, RefusedConnectionIsAnErrorNotAResponse) {
  base::HttpClient client;
  // Nothing listens on this port, so the connection should fail at once; the 10 s limit only keeps
  // the test from hanging if it doesn't.
  auto [resp, err] = client.send(
      {.url = "http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/",
       .total_timeout = 10s});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->message.empty());
}

TEST(HttpClient, CallerCanStopReadingWithoutAnError) {
  LoopbackServer srv;
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // One mebibyte is meant to be too much for a single chunk, so there is something left to cut
    // off after the first.
    res.set_content(std::string(1 << 20, 'z'), "text/plain");
  });
  base::HttpClient client;
  size_t got = 0;
  auto err = client.stream({.url = srv.url("/big")},
                           {.on_head = nullptr, .on_chunk = [&](std::string_view c) {
                              got += c.size();
                              // Returning false asks the client to stop reading. That is the
                              // caller's choice, so no error may come back.
                              return false;
                            }});
  EXPECT_FALSE(err);
  EXPECT_GT(got, 0u);
  // Fewer bytes than were offered shows that the transfer was cut short and not read to its end.
  EXPECT_LT(got, size_t{1} << 20);
}

TEST(Http, OutcomeClasses) {
  using O = base::HttpOutcome;
  // The rows sit on the edges of the classes: 99 and 100, 299, 399 and 400, 499 and 500, 599 and
  // 600.
  const std::pair<long, O> cases[] = {
      {0, O::Invalid},       {99, O::Invalid},      {100, O::Informational}, {200, O::Success},
      {299, O::Success},     {304, O::Redirect},    {399, O::Redirect},      {400, O::ClientError},
      {499, O::ClientError}, {500, O::ServerError}, {599, O::ServerError},   {600, O::Invalid}};
  for (auto [status, want] : cases) EXPECT_EQ(base::http_outcome(status), want) << status;
  EXPECT_TRUE(base::http_succeeded(204));
  EXPECT_FALSE(base::http_succeeded(304));
  // A redirect is neither a success nor a failure, so one helper is not the negation of the other.
  // Status 0, which is no HTTP status, counts as a failure.
  EXPECT_FALSE(base::http_failed(304));
  EXPECT_TRUE(base::http_failed(0));
  EXPECT_TRUE(base::http_failed(503));
}

TEST(Http, ReasonPhrasesAndVisibleAsciiRule) {
  EXPECT_EQ(base::status_with_reason(401), "401 Unauthorized");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(base::status_with_reason(599), "599");
  // Space and tab pass along with the printable characters; the next two lines refuse bytes above
  // 0x7f and the control character 0x7f.
  EXPECT_TRUE(base::is_visible_ascii("abc 123\t~"));
  EXPECT_FALSE(base::is_visible_ascii("caf\xc3\xa9"));
  EXPECT_FALSE(base::is_visible_ascii("a\x7f"));
}

}  // namespace
