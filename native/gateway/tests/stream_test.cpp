/*
 * Runs gateway requests against small local HTTP servers and checks the request sent, the events
 * passed on and the answer of the call. `GatewayStream` calls `send_message_stream` directly and
 * records what its server received. `SlowGateway` goes mostly through the dispatcher's commands,
 * so that a long answer can be cancelled, refused by its channel or stalled while it is still
 * running. The other tests work without a server: they cover a refused connection, the parsing of
 * requests, the body built for each provider and the joining of text events.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "gateway/gateway.hpp"
#include "testing/loopback_server.hpp"

using base::json;
using namespace std::chrono_literals;

namespace {

// Holds the latest request alone, since the handler overwrites it each time. A test that sends
// several requests has to check each one before it sends the next.
struct Captured {
  std::string path, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class GatewayStream : public ::testing::Test {
 protected:
  // Fields that aren't named here keep their defaults, among them `stream_stall`, which the test
  // of a silent server shortens.
  gateway::Settings settings() {
    return {.gateway_base_url = srv.url("/v1"), .web_service_url = srv.url(), .version = "1.9.7"};
  }

  // Serves `pieces` as separate chunks with a pause between them.
  void serve(int status, std::vector<std::string> pieces, httplib::Headers extra = {},
             bool drop = false) {
    // The pieces and headers are captured by value because the handler runs after `serve()` has
    // returned, when its parameters are gone.
    auto handler = [this, status, pieces, extra, drop](const httplib::Request& req,
                                                       httplib::Response& res) {
      {
        // The handler runs on a server thread. The inner scope releases the lock before the answer
        // is prepared.
        std::lock_guard lk(mu);
        captured.path = req.path;
        captured.body = req.body;
        captured.headers.assign(req.headers.begin(), req.headers.end());
      }
      res.status = status;
      for (auto& [k, v] : extra) res.set_header(k, v);
      // The provider writes the whole body in one call and ignores the offset it is given.
      res.set_chunked_content_provider(
          "text/event-stream", [pieces, drop](size_t, httplib::DataSink& sink) {
            for (const auto& p : pieces) {
              sink.write(p.data(), p.size());
              // The pause makes it likely, though not certain, that the client reads the pieces
              // separately; TCP is free to merge them.
              std::this_thread::sleep_for(5ms);
            }
            if (drop) return false;  // cut the connection without finishing the body
            // `done()` writes the chunk that ends the body. Without it the client sees an
            // incomplete answer, which is what `drop` relies on.
            sink.done();
            return true;
          });
    };
    // The same handler serves both paths, so a test learns from `captured.path` which dialect was
    // picked instead of getting a 404.
    srv.server().Post("/v1/anthropic/v1/messages", handler);
    srv.server().Post("/v1/openai/v1/chat/completions", handler);
  }

  // Events are appended and never cleared here, so a test that sends more than once sees them pile
  // up.
  base::Result<gateway::CompletionMeta, common::AppError> send(gateway::StreamRequest r) {
    return gateway::send_message_stream(settings(), r,
                                        [this](const json& e) { events.push_back(e); });
  }

  // The provider is left unset, which picks the Anthropic path.
  static gateway::StreamRequest request() {
    gateway::StreamRequest r;
    r.api_key = "tok";
    r.messages = {{"user", "Hi"}};
    r.model = "claude-x";
    return r;
  }

  // The name is compared with its case, and the first match wins. A missing header gives the text
  // `<absent>`, so it can't be mistaken for one that was sent empty.
  std::string header(const std::string& name) {
    for (auto& [k, v] : captured.headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }

  testing_support::LoopbackServer srv;
  std::mutex mu;
  Captured captured;
  std::vector<json> events;
};

TEST_F(GatewayStream, StreamsEventsAndResolvesWithHeaderMeta) {
  // The borders are placed where they could hurt: the blank line that ends the first block comes
  // as a piece of its own, and the three-byte euro sign is cut after its first byte.
  serve(
      200,
      {"data: {\"type\":\"message_start\",\"message\":{\"model\":\"m1\"}}\n", "\n",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xe2",
       "\x82\xac\"}}\n\ndata: [DONE]\n\n"},
      {{"x-request-id", "req-7"},
       {"x-ratelimit-remaining", "41"},
       {"x-brindlecot-warning", "PII detected"}});
  auto meta = send(request());
  ASSERT_TRUE(meta) << meta.error().message;
  // The header values stay strings, so the expected value is `"41"` and not a number. What the
  // server didn't send shows up as null: there was no limit header and no `message_delta` with a
  // stop reason.
  EXPECT_EQ(meta->to_json(), (json{{"request_id", "req-7"},
                                   {"rate_limit_remaining", "41"},
                                   {"rate_limit_total", nullptr},
                                   {"stop_reason", nullptr}}));
  // The warning header gives one event and the stream three. The ASSERT keeps the indexing below
  // within the vector.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"type", "warning"}, {"text", "PII detected"}}))
      << "the warning comes first";
  EXPECT_EQ(events[1]["model"], "m1");
  EXPECT_EQ(events[2]["text"], "\xe2\x82\xac");
  EXPECT_EQ(events[3]["type"], "message_stop");
}

TEST_F(GatewayStream, SendsTheExactRequestOfEachDialect) {
  serve(200, {"data: [DONE]\n\n"});
  auto r = request();
  // Clearing the limit shows the fallback, since the body still has to carry `max_tokens` with
  // 4096.
  r.max_tokens = std::nullopt;
  ASSERT_TRUE(send(r));
  EXPECT_EQ(captured.path, "/v1/anthropic/v1/messages");
  // The body can be compared as text because the JSON object writes its keys in sorted order; the
  // order in which the code fills them in doesn't matter.
  EXPECT_EQ(captured.body,
            "{\"max_tokens\":4096,\"messages\":[{\"content\":\"Hi\",\"role\":\"user\"}],\"model\":"
            "\"claude-x\",\"stream\":true}");
  EXPECT_EQ(header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(header("Authorization"), "Bearer tok");
  EXPECT_EQ(header("X-Desktop-Version"), "1.9.7");
  EXPECT_EQ(header("X-Account-Id"), "<absent>");

  r.provider = "openai";
  // With an own token the two credentials change places: `Authorization` carries that token, and
  // the API key moves to `x-api-key`. Without one, as above, the API key itself is the bearer
  // token.
  r.anthropic_token = "own";
  r.account_id = "acc-1";
  r.max_tokens = 10;
  ASSERT_TRUE(send(r));
  EXPECT_EQ(captured.path, "/v1/openai/v1/chat/completions");
  EXPECT_EQ(header("x-api-key"), "tok");
  EXPECT_EQ(header("Authorization"), "Bearer own");
  EXPECT_EQ(header("X-Account-Id"), "acc-1");
  EXPECT_EQ(header("anthropic-version"), "<absent>");
  EXPECT_EQ(header("anthropic-beta"), "<absent>");

  // `r` still holds the own token and the account from the step before, which is why the beta
  // header turns up here although the first Anthropic request had none.
  r.provider = "OpenAI";
  ASSERT_TRUE(send(r));
  EXPECT_EQ(captured.path, "/v1/anthropic/v1/messages")
      << "only exactly \"openai\" picks that dialect";
  EXPECT_EQ(header("anthropic-beta"), "oauth-2025-04-20");
}

// The token and the account are both set so that the optional headers take part in the order. The
// request is built but not sent, because a server would see the headers in an order of its own.
TEST(GatewayRequest, HeaderOrderIsFixed) {
  auto r = gateway::StreamRequest{.api_key = "k",
                                  .messages = {},
                                  .model = "m",
                                  .max_tokens = {},
                                  .anthropic_token = "t",
                                  .provider = {},
                                  .account_id = "a"};
  auto req = gateway::build_stream_request({"http://g/v1", "http://w", "1.9.7"}, r);
  std::vector<std::string> names;
  for (auto& [k, v] : req.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Desktop-Version", "X-Account-Id",
                                             "anthropic-version", "x-api-key", "Authorization",
                                             "anthropic-beta"}));
}

TEST_F(GatewayStream, ErrorStatusesBecomeApiErrorsAnsweredOnce) {
  // A body with an `error` object supplies the code and message. Any other body gives `HTTP_` plus
  // the status as the code and its own text as the message; even `{"error":"flat"}` counts as
  // plain text. Bytes that aren't valid UTF-8 are replaced, so `caf\xff` ends in U+FFFD.
  struct Case {
    int status;
    std::string body;
    std::string code, message;
    // Of the statuses tried, 408, 425, 429 and the 5xx ones may be retried, while 400 and 401 may
    // not.
    bool retryable;
    std::string retry_after_header = "";
    // `Retry-After` counts as a number of seconds and is capped: "7" gives 7 and "86400" gives
    // 3600. A date gives nothing, and on the 400, which isn't retryable, the "5" is dropped.
    std::optional<int64_t> retry_after = std::nullopt;
  } cases[] = {
      {429, "{\"error\":{\"type\":\"rate_limit_error\",\"message\":\"slow down\"}}",
       "rate_limit_error", "slow down", true, "7", 7},
      {502, "<html>bad gateway</html>", "HTTP_502", "<html>bad gateway</html>", true},
      {503, "busy", "HTTP_503", "busy", true, "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {503, "busy", "HTTP_503", "busy", true, "86400", 3600},
      {400, "{\"error\":\"flat\"}", "HTTP_400", "{\"error\":\"flat\"}", false, "5"},
      {500, "caf\xff", "HTTP_500", "caf\xef\xbf\xbd", true},
      {408, "timeout", "HTTP_408", "timeout", true},
      {425, "too early", "HTTP_425", "too early", true},
      {401, "no", "HTTP_401", "no", false},
  };
  for (const auto& c : cases) {
    // Each row gets its own server, so the handler can refer to that row and no earlier route is
    // left to answer first.
    testing_support::LoopbackServer s;
    s.server().Post("/v1/anthropic/v1/messages",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.status = c.status;
                      res.set_header("x-request-id", "rid");
                      if (!c.retry_after_header.empty())
                        res.set_header("Retry-After", c.retry_after_header);
                      res.set_content(c.body, "text/plain");
                    });
    events.clear();
    auto r = gateway::send_message_stream({s.url("/v1"), s.url(), "1.9.7"}, request(),
                                          [this](const json& e) { events.push_back(e); });
    ASSERT_FALSE(r);
    json want{{"kind", "api"},
              {"status", c.status},
              {"code", c.code},
              {"message", c.message},
              {"request_id", "rid"}};
    // Both keys are expected only where they apply. An error that can't be retried has no
    // `retryable` key at all, so `"retryable": false` would fail the comparison.
    if (c.retryable) want["retryable"] = true;
    if (c.retry_after) want["retry_after"] = *c.retry_after;
    EXPECT_EQ(r.error().to_json(), want) << c.status << " " << c.retry_after_header;
    EXPECT_TRUE(events.empty()) << "the failure is the call's answer, not also a channel message";
  }
}

TEST_F(GatewayStream, AToolCallEndsWithTheStopReason) {
  // The call has no argument pieces, and the stream ends after the `message_delta` without a
  // `message_stop`. The answer must still succeed and report the reason.
  serve(200,
        {"data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
         "\"tool_use\",\"id\":\"tu_1\",\"name\":\"t\"}}\n\n",
         "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
         "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"},
        {{"x-request-id", "req-9"}});
  auto meta = send(request());
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->to_json()["stop_reason"], "tool_use");
  // These are the start and the stop of the call. The `message_delta` adds no event and shows just
  // in the metadata.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["input"], json::object());
}

TEST_F(GatewayStream, AMalformedToolCallFailsTheCallAndStopsTheRead) {
  // The last piece is a valid text block that would normally give a `delta`, so it reveals whether
  // reading went on after the failure.
  serve(200,
        {"data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
         "\"tool_use\",\"id\":\"tu_1\",\"name\":\"t\"}}\n\n",
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"input_json_delta\",\"partial_json\":\"{nope\"}}\n\n",
         "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
         "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\","
         "\"text\":\"after\"}}\n\n"},
        {{"x-request-id", "req-10"}});
  auto failed = send(request());
  ASSERT_FALSE(failed);
  // The HTTP status was 200, yet the result is an API error with its own code, because the failure
  // lies in what the answer contained and not in the connection.
  EXPECT_EQ(failed.error().kind, common::AppError::Kind::Api);
  EXPECT_EQ(failed.error().code, "MALFORMED_TOOL_CALL");
  EXPECT_NE(failed.error().message.find("malformed arguments"), std::string::npos);
  EXPECT_EQ(failed.error().request_id, "req-10");
  EXPECT_FALSE(failed.error().retryable());
  // The events of the call that came before its bad end may have been sent already and aren't
  // taken back, so the loop rules out text alone.
  for (const auto& e : events) EXPECT_NE(e["type"], "delta") << "nothing after the bad call";
}

TEST_F(GatewayStream, HeadersOutsideVisibleAsciiCountAsAbsent) {
  // The request id contains a two-byte `é`. It must be dropped without affecting the valid header
  // beside it.
  serve(200, {"data: [DONE]\n\n"}, {{"x-request-id", "r\xc3\xa9q"}, {"x-ratelimit-limit", "100"}});
  auto meta = send(request());
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->request_id);
  EXPECT_EQ(meta->rate_limit_total, "100");
}

TEST_F(GatewayStream, ADroppedConnectionIsAStreamReadError) {
  serve(
      200,
      {"data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"},
      {}, /*drop=*/true);
  auto r = send(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::AppError::Kind::Network);
  // `rfind` with position 0 can match only at the start, so this checks a prefix. The prefix marks
  // a failure while the body was being read.
  EXPECT_EQ(r.error().message.rfind("Stream read error: ", 0), 0u) << r.error().message;
  ASSERT_EQ(events.size(), 1u) << "what arrived before the drop was forwarded";
}

// A server that sends one delta at once and then one every 20 ms for about
// four seconds, counting the pieces the client still took.
class SlowGateway : public ::testing::Test {
 protected:
  // The handler refers to the fixture's `written` and `silent`, so it sends the same piece to
  // every client and the tests steer it through those members.
  SlowGateway() {
    srv.server().Post("/v1/anthropic/v1/messages",
                      [this](const httplib::Request&, httplib::Response& res) {
                        res.set_chunked_content_provider(
                            "text/event-stream", [this](size_t, httplib::DataSink& sink) {
                              const std::string piece =
                                  "data: "
                                  "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_"
                                  "delta\",\"text\":\"x\"}}\n\n";
                              // The first piece goes out at once, so 199 pauses of 20 ms make
                              // about 3.98 seconds.
                              for (int i = 0; i < 200; ++i) {
                                if (i > 0) std::this_thread::sleep_for(20ms);
                                // `write` fails once the client has closed the connection, and
                                // that ends the loop. `written` thus shows about how long the
                                // client kept reading; pieces still in socket buffers count too.
                                if (!sink.write(piece.data(), piece.size())) break;
                                ++written;
                                // Silent mode sends one piece, waits two seconds and then ends the
                                // body normally. A client without a stall limit would therefore
                                // see a successful answer.
                                if (silent) {
                                  std::this_thread::sleep_for(2s);
                                  break;
                                }
                              }
                              sink.done();
                              return true;
                            });
                      });
  }
  gateway::Settings settings() {
    return {.gateway_base_url = srv.url("/v1"), .web_service_url = srv.url(), .version = "1"};
  }

  // Runs the command through a dispatcher; `deliver` says whether the page
  // still takes channel messages.
  struct Call {
    // The flag says whether the command succeeded, and the JSON is its value or its error.
    std::future<std::pair<bool, json>> answer;
    // The counter is shared because the channel also holds it and may outlive the `Call`.
    std::shared_ptr<std::atomic<int>> received = std::make_shared<std::atomic<int>>(0);
  };
  class CountingChannel : public shell::Channel {
   public:
    CountingChannel(std::shared_ptr<std::atomic<int>> n, bool deliver)
        : n_(std::move(n)), deliver_(deliver) {}
    // The message is counted before it is refused, so a channel that delivers nothing still counts
    // the first attempt.
    bool send(const json&) override {
      ++*n_;
      return deliver_;
    }

   private:
    std::shared_ptr<std::atomic<int>> n_;
    bool deliver_;
  };
  Call start(shell::Dispatcher& d, const std::string& channel, bool deliver = true) {
    Call c;
    // The promise is shared with the answer callback, which may run after `start()` has returned.
    auto p = std::make_shared<std::promise<std::pair<bool, json>>>();
    c.answer = p->get_future();
    // The lambda below takes this copy of the pointer and not `c`, which is a local that leaves
    // the function.
    auto received = c.received;
    d.dispatch(
        "send_message_stream",
        {{"request", {{"apiKey", "k"}, {"model", "m"}, {"messages", json::array()}}},
         {"onEvent", {{"$channel", channel}}}},
        [received, deliver](const std::string&) {
          return std::make_shared<CountingChannel>(received, deliver);
        },
        [p](bool ok, json v) {
          p->set_value({ok, v});
        });
    return c;
  }
  // Waits (up to 10 s) until `n` channel messages have arrived.
  static bool arrived(const std::atomic<int>& received, int n) {
    // The deadline is there so that a broken stream fails the test instead of hanging it. The
    // counter is read once more after the loop, so a message that arrives at the last moment still
    // counts.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return received >= n;
  }
  // Blocks until the command has answered, which is why the callback may refer to the local
  // promise. The success flag is dropped, and no channel factory is given, so this suits commands
  // without a channel argument.
  static json call(shell::Dispatcher& d, const std::string& cmd, json args) {
    std::promise<json> p;
    d.dispatch(cmd, args, nullptr, [&](bool, json v) { p.set_value(v); });
    return p.get_future().get();
  }

  testing_support::LoopbackServer srv;
  // Atomic because a server thread counts while the test reads.
  std::atomic<int> written{0};
  // A plain bool that the server thread reads, so a test has to set it before it sends its
  // request.
  bool silent = false;
  base::Runtime rt;
  // Shared with the registered commands, so a test can call `stop_all()` directly and reach the
  // streams that the dispatcher started.
  std::shared_ptr<gateway::ActiveStreams> streams = std::make_shared<gateway::ActiveStreams>();
};

TEST_F(SlowGateway, CancellingEndsTheStreamPromptlyWithWhatArrived) {
  shell::Dispatcher d(rt);
  gateway::register_commands(d, settings(), streams);
  auto c = start(d, "ch-1");
  // Waiting for three messages makes sure that the cancel meets a stream in the middle of its
  // answer and not one that has yet to begin.
  ASSERT_TRUE(arrived(*c.received, 3));
  // A channel that no stream uses gives false, and the stream on `ch-1` must keep running.
  EXPECT_EQ(call(d, "cancel_message_stream", {{"channelId", "ch-other"}}), false);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call(d, "cancel_message_stream", {{"channelId", "ch-1"}}), true);
  // The whole answer would take four seconds; a stopped one ends well before.
  ASSERT_EQ(c.answer.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  auto [ok, value] = c.answer.get();
  // Cancelling is not an error: the command succeeds and returns the usual metadata.
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_TRUE(value.contains("request_id"));
  // The full answer has 200 pieces, and 150 of them take about three seconds. A lower count shows
  // that the server lost its reader and wasn't merely ignored.
  EXPECT_LT(written.load(), 150);
  EXPECT_EQ(call(d, "cancel_message_stream", {{"channelId", "ch-1"}}), false)
      << "finished streams are forgotten";
}

TEST_F(SlowGateway, ACancelThatArrivesBeforeTheStreamBeganWins) {
  shell::Dispatcher d(rt);
  gateway::register_commands(d, settings(), streams);
  // The answer is false because nothing runs on that channel yet, but the request is remembered
  // and applied when the stream starts.
  EXPECT_EQ(call(d, "cancel_message_stream", {{"channelId", "ch-early"}}), false);
  auto c = start(d, "ch-early");
  ASSERT_EQ(c.answer.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(c.answer.get().first);
  EXPECT_EQ(written.load(), 0) << "no answer is read for a stream stopped before it began";
  auto later = start(d, "ch-later");
  ASSERT_TRUE(arrived(*later.received, 3)) << "the early cancel stops only its own channel";
  // Ends the second stream early, so the wait below doesn't last for the rest of its four seconds.
  streams->stop_all();
  later.answer.wait();
}

TEST_F(SlowGateway, AChannelThatCannotDeliverStopsTheRead) {
  shell::Dispatcher d(rt);
  gateway::register_commands(d, settings(), streams);
  // The channel refuses its very first message. The stream must take that as a sign to stop, yet
  // the command still succeeds.
  auto c = start(d, "gone", /*deliver=*/false);
  ASSERT_EQ(c.answer.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(c.answer.get().first);
  EXPECT_EQ(c.received->load(), 1) << "nothing more is sent once the page is gone";
}

TEST_F(SlowGateway, StoppingAllEndsRunningStreamsAndRefusesNewOnes) {
  shell::Dispatcher d(rt);
  gateway::register_commands(d, settings(), streams);
  auto c = start(d, "ch-1");
  ASSERT_TRUE(arrived(*c.received, 1));
  // This has a lasting effect on `streams`: besides ending `ch-1`, it makes the later start on
  // `ch-2` finish straight away, and with success.
  streams->stop_all();
  ASSERT_EQ(c.answer.wait_for(3s), std::future_status::ready);
  auto later = start(d, "ch-2");
  ASSERT_EQ(later.answer.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(later.answer.get().first);
  d.wait_idle();
}

TEST_F(SlowGateway, AStreamThatFallsSilentTimesOut) {
  silent = true;
  // The limit of 500 ms is well below the two seconds of silence, so the client gives up before
  // the server ends the body normally.
  auto s = settings();
  s.stream_stall = 500ms;  // the server falls silent for 2 s after its first piece
  std::vector<json> events;
  auto r = gateway::send_message_stream(
      s, gateway::StreamRequest{.api_key = "k", .messages = {}, .model = "m"},
      [&](const json& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::AppError::Kind::Network);
  // Usually after the first piece ("Stream read error: …"); on a slow machine
  // the limit may already run out before the answer's head.
  const std::string& m = r.error().message;
  const std::string tail = "no data received for 500 ms";
  // Only the end of the message is compared, as its beginning depends on when the limit ran out.
  // The size is checked first because the unsigned subtraction would wrap around for a shorter
  // message.
  EXPECT_TRUE(m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
      << m;
  EXPECT_LE(events.size(), 1u);
}

// With nothing listening on the port, the failure is expected as the return value alone, without a
// single event.
TEST(GatewayStreamNoServer, RefusedConnectionIsANetworkErrorWithoutMessages) {
  int port = testing_support::closed_port();
  std::vector<json> events;
  auto r = gateway::send_message_stream(
      {"http://127.0.0.1:" + std::to_string(port) + "/v1", "", "1.9.7"},
      gateway::StreamRequest{.api_key = "k", .messages = {}, .model = "m"},
      [&](const json& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::AppError::Kind::Network);
  EXPECT_TRUE(events.empty());
}

TEST(StreamRequestArgument, MalformedRequestsAreRefusedWithTheFieldName) {
  base::Runtime rt;
  shell::Dispatcher d(rt);
  // The address is a mere placeholder: the request lacks `messages`, so it is refused while its
  // arguments are being read.
  gateway::register_commands(d, {"http://127.0.0.1:1/v1", "http://127.0.0.1:1", "1.9.7"});
  std::promise<json> p;
  d.dispatch(
      "send_message_stream",
      {{"request", {{"apiKey", "k"}, {"model", "m"}}}, {"onEvent", {{"$channel", "c"}}}},
      [](const std::string&) { return std::shared_ptr<shell::Channel>(); },
      [&](bool, json v) { p.set_value(v); });
  EXPECT_EQ(p.get_future().get()["message"],
            "invalid args `request` for command `send_message_stream`: missing field `messages`");
}

}  // namespace

TEST(TextDeltaJoiner, JoinsTextPiecesOnly) {
  auto joiner = gateway::text_delta_joiner();
  // A message can be joined only if it has the type `delta`, a `text` that is a string and no
  // further field. The row with an `index` shows that even a harmless-looking extra key rules it
  // out.
  struct Case {
    json message;
    bool joinable;
  } cases[] = {
      {{{"type", "delta"}, {"text", "a"}}, true},
      {{{"type", "delta"}, {"text", 1}}, false},
      {{{"type", "delta"}, {"text", "a"}, {"index", 0}}, false},
      {{{"type", "warning"}, {"text", "a"}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(joiner->joinable(c.message), c.joinable) << c.message;
  json waiting{{"type", "delta"}, {"text", "Hel"}};
  // `join` changes its first argument in place and appends the later text, so the waiting message
  // must come first: "Hel" and "lo" give "Hello".
  joiner->join(waiting, json{{"type", "delta"}, {"text", "lo"}});
  EXPECT_EQ(waiting, (json{{"type", "delta"}, {"text", "Hello"}}));
}

TEST(GatewayRequest, ImagePartsTakeEachProvidersForm) {
  // The page sends one neutral form, with the media type and the base64 data side by side. Each
  // provider's nesting is made later, when the body is built.
  const json parts =
      json::array({{{"type", "text"}, {"text", "What is this?"}},
                   {{"type", "image"}, {"media_type", "image/png"}, {"data", "AAAA"}}});
  auto r = gateway::parse_stream_request(
      {{"apiKey", "k"},
       {"model", "m"},
       {"messages", json::array({{{"role", "user"}, {"content", parts}}})}});
  EXPECT_EQ(
      gateway::build_request_body(r),
      R"({"max_tokens":4096,"messages":[{"content":[{"text":"What is this?","type":"text"},)"
      R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],)"
      R"("role":"user"}],"model":"m","stream":true})");
  // The parsed request is reused with just the provider changed, since the form is chosen while
  // building and not while parsing. The same image now becomes a `data:` URL that joins the media
  // type and the data.
  r.provider = "openai";
  EXPECT_EQ(gateway::build_request_body(r),
            R"({"max_tokens":4096,"messages":[{"content":[{"text":"What is this?","type":"text"},)"
            R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],)"
            R"("role":"user"}],"model":"m","stream":true})");
}

// A tool round: the tools offered, the model's call and its result, in
// each provider's own form.
TEST(GatewayRequest, ToolsCallsAndResultsTakeEachProvidersForm) {
  // The second tool has nothing but a name, which shows the defaults. The last message mixes two
  // results with a text, which the two providers arrange differently.
  const json request = {
      {"apiKey", "k"},
      {"model", "m"},
      {"tools",
       json::array(
           {{{"name", "files_search"},
             {"description", "Search"},
             {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}},
            {{"name", "ping"}}})},
      {"messages",
       json::array({{{"role", "user"}, {"content", "Find it"}},
                    {{"role", "assistant"},
                     {"content", json::array({{{"type", "text"}, {"text", "Looking."}},
                                              {{"type", "tool_use"},
                                               {"id", "tu_1"},
                                               {"name", "files_search"},
                                               {"input", {{"q", "x"}}}}})}},
                    {{"role", "user"},
                     {"content", json::array({{{"type", "tool_result"},
                                               {"tool_use_id", "tu_1"},
                                               {"content", "- a.md"}},
                                              {{"type", "tool_result"},
                                               {"tool_use_id", "tu_2"},
                                               {"content", "Blocked"},
                                               {"is_error", true}},
                                              {{"type", "text"}, {"text", "and?"}}})}}})}};
  auto r = gateway::parse_stream_request(request);
  // `inputSchema` is renamed to `input_schema`, and the bare `ping` tool gets an empty description
  // and the schema `{"type":"object"}`. Without a `toolChoice` the choice is `auto`. `is_error`
  // appears only on the result that set it.
  EXPECT_EQ(
      gateway::build_request_body(r),
      R"({"max_tokens":4096,"messages":[{"content":"Find it","role":"user"},)"
      R"({"content":[{"text":"Looking.","type":"text"},{"id":"tu_1","input":{"q":"x"},"name":"files_search","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"- a.md","tool_use_id":"tu_1","type":"tool_result"},)"
      R"({"content":"Blocked","is_error":true,"tool_use_id":"tu_2","type":"tool_result"},{"text":"and?","type":"text"}],"role":"user"}],)"
      R"("model":"m","stream":true,"tool_choice":{"type":"auto"},"tools":[)"
      R"({"description":"Search","input_schema":{"type":"object","properties":{"q":{"type":"string"}}},"name":"files_search"},)"
      R"({"description":"","input_schema":{"type":"object"},"name":"ping"}]})");
  auto o = request;
  o["provider"] = "openai";
  o["toolChoice"] = "none";
  r = gateway::parse_stream_request(o);
  // Here one user message becomes three: each result turns into a `tool` message of its own, and
  // the remaining text follows as a user message. The call moves out of the content into
  // `tool_calls`, with its input written as a JSON string. The error mark has no counterpart in
  // this form.
  EXPECT_EQ(
      gateway::build_request_body(r),
      R"({"max_tokens":4096,"messages":[{"content":"Find it","role":"user"},)"
      R"({"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"files_search"},"id":"tu_1","type":"function"}]},)"
      R"({"content":"- a.md","role":"tool","tool_call_id":"tu_1"},{"content":"Blocked","role":"tool","tool_call_id":"tu_2"},)"
      R"({"content":[{"text":"and?","type":"text"}],"role":"user"}],)"
      R"("model":"m","stream":true,"tool_choice":"none","tools":[)"
      R"({"function":{"description":"Search","name":"files_search","parameters":{"type":"object","properties":{"q":{"type":"string"}}}},"type":"function"},)"
      R"({"function":{"description":"","name":"ping","parameters":{"type":"object"}},"type":"function"}]})");
  // Without tools nothing about them is sent.
  o.erase("tools");
  // The earlier messages contain tool parts, so they are replaced as well. `toolChoice` is still
  // `none` here, and it must vanish along with the tools.
  o["messages"] = json::array({{{"role", "user"}, {"content", "Hi"}}});
  EXPECT_EQ(
      gateway::build_request_body(gateway::parse_stream_request(o)),
      R"({"max_tokens":4096,"messages":[{"content":"Hi","role":"user"}],"model":"m","stream":true})");
}

TEST(GatewayRequest, MalformedToolsAreRefusedWithTheReason) {
  // Both parts are well formed. Their rows fail because of the role of the message that holds
  // them.
  const json call = {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object()}};
  const json result = {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "x"}};
  struct Case {
    json patch;  // merged into a valid request
    // A part of the expected message, so a row doesn't depend on the full wording.
    std::string reason;
  } cases[] = {
      {{{"tools", json::object()}}, "expected a sequence"},
      {{{"tools", json::array({{{"description", "d"}}})}}, "missing field `name`"},
      {{{"tools", json::array({{{"name", ""}}})}}, "a tool needs a name"},
      {{{"tools", json::array({{{"name", "a"}, {"inputSchema", "x"}}})}}, "must be an object"},
      {{{"toolChoice", "always"}}, "toolChoice must be"},
      {{{"messages", json::array({{{"role", "user"}, {"content", json::array({call})}}})}},
       "a tool_use part belongs to an assistant message"},
      {{{"messages", json::array({{{"role", "assistant"}, {"content", json::array({result})}}})}},
       "a tool_result part belongs to a user message"},
      {{{"messages",
         json::array(
             {{{"role", "assistant"},
               {"content",
                json::array(
                    {{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", 1}}})}}})}},
       "must be an object"},
      {{{"messages",
         json::array({{{"role", "user"},
                       {"content", json::array({{{"type", "tool_result"}, {"content", "x"}}})}}})}},
       "missing field `tool_use_id`"},
  };
  for (const auto& c : cases) {
    json request = {{"apiKey", "k"}, {"model", "m"}, {"messages", json::array()}};
    // `update` replaces whole top-level keys, so a patch with `messages` takes the place of the
    // empty list, and everything else in the request stays valid.
    request.update(c.patch);
    try {
      gateway::parse_stream_request(request);
      // Reached only if the parser didn't throw. It records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << c.patch.dump() << " was taken";
    } catch (const base::ConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(GatewayRequest, MalformedContentIsRefusedWithTheReason) {
  // An empty list of parts is refused with the same reason as a number. SVG is turned down
  // although it is an image type, because the accepted formats are a fixed list.
  const std::pair<json, std::string> cases[] = {
      {json::array(), "content must be a text or a list of parts"},
      {json(7), "content must be a text or a list of parts"},
      {json::array({{{"type", "audio"}}}), "unknown content part type `audio`"},
      {json::array({{{"type", "image"}, {"media_type", "image/svg+xml"}, {"data", "x"}}}),
       "an image part must be PNG, JPEG, WebP or GIF"},
      {json::array({{{"type", "text"}}}), "missing field `text`"},
  };
  for (const auto& [content, reason] : cases) {
    try {
      gateway::parse_stream_request(
          {{"apiKey", "k"},
           {"model", "m"},
           {"messages", json::array({{{"role", "user"}, {"content", content}}})}});
      ADD_FAILURE() << content.dump() << " was taken";
    } catch (const base::ConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}
