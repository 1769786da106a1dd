/*
 * Checks how reports and probes turn into connection states for the im and ai channels, and which
 * changes are announced as events. The state machine is tested alone first, then through the im
 * status command, and then through the probe of the data plane, using a loopback server whose
 * answers the test controls. A recorder collects the events as "channel:state" texts, so a test
 * can compare the whole sequence and notice an announcement too many.
 */
#include "outbox/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"
#include "testing/loopback_server.hpp"

using outbox::ConnectionState;
using S = ConnectionState;

namespace {

struct Recorder {
  std::shared_ptr<outbox_test::Captured> captured = std::make_shared<outbox_test::Captured>();
  // The outbox is built disabled, because connection events need an emitter but no pool.
  std::shared_ptr<outbox::OutboxState> state =
      std::make_shared<outbox::OutboxState>(std::string("n/a"));
  Recorder() { state->set_emitter(std::make_shared<outbox_test::CapturingEmitter>(captured)); }
  std::vector<std::string> states() {
    // Events may be emitted from another thread, such as the probe loop's, so the list is read
    // under the lock.
    std::lock_guard lk(captured->mu);
    std::vector<std::string> out;
    for (auto& [e, p] : captured->events)
      out.push_back(p["channel"].get<std::string>() + ":" + p["state"].get<std::string>());
    return out;
  }
};

TEST(ChannelStateMachine, Transitions) {
  // Each call returns the new state when it changed and nullopt when it did not, which is what
  // lets callers announce changes alone. The first failure after Online gives Degraded, the tenth
  // in a row Offline.
  outbox::ChannelStateMachine m;
  EXPECT_EQ(m.current(), S::Offline);
  EXPECT_EQ(m.mark_connecting(), S::Connecting);
  EXPECT_EQ(m.mark_connecting(), std::nullopt);
  EXPECT_EQ(m.record_success(), S::Online);
  EXPECT_EQ(m.mark_connecting(), std::nullopt) << "connecting only leaves Offline";
  EXPECT_EQ(m.record_success(), std::nullopt);
  for (int i = 1; i <= 10; ++i) {
    auto c = m.record_failure();
    if (i == 1) {
      EXPECT_EQ(c, S::Degraded);
    } else if (i == 10) {
      EXPECT_EQ(c, S::Offline);
    } else {
      EXPECT_EQ(c, std::nullopt) << i;
    }
  }
  EXPECT_EQ(m.record_failure(), std::nullopt);
  EXPECT_EQ(m.force_offline(), std::nullopt);
  // A success leads from Offline straight to Online, with no need to pass through Connecting.
  EXPECT_EQ(m.record_success(), S::Online);
  EXPECT_EQ(m.record_failure(), S::Degraded) << "success reset the count";
}

TEST(ImConnection, ReportedStatusesDriveTheMachine) {
  Recorder r;
  outbox::ConnectionTracker t;
  std::vector<std::string> back_online;
  t.on_online = [&](const std::string& channel) { back_online.push_back(channel); };
  ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "online"));
  ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "online"));
  ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "connecting"));
  // Ten "reconnecting" reports count as ten failures: the first gives im:degraded, the tenth
  // im:offline, and the eight between them are silent.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "reconnecting"));
  EXPECT_EQ(r.states(), (std::vector<std::string>{"im:online", "im:degraded", "im:offline"}));
  // While Offline, another bad report changes nothing, so the next event recorded is the return to
  // online.
  ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "degraded"));
  ASSERT_TRUE(outbox::set_im_connection(r.state.get(), t, "online"));
  EXPECT_EQ(r.states().back(), "im:online");
  EXPECT_EQ(back_online, (std::vector<std::string>{"im", "im"}))
      << "told of each return to online, not of every report";
  auto bad = outbox::set_im_connection(r.state.get(), t, "Online");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "outbox invalid argument: unknown im connection status 'Online'");
  EXPECT_EQ(t.ai.current(), S::Offline);
}

TEST(AiProbe, FollowsTheDataPlaneUpAndDown) {
  testing_support::LoopbackServer srv;
  // Atomic because the handler runs on the server's thread while the test changes the status.
  std::atomic<int> status{200};
  std::atomic<int> probes{0};
  srv.server().Get("/ready", [&](const httplib::Request&, httplib::Response& res) {
    ++probes;
    res.status = status;
  });
  Recorder r;
  outbox::ConnectionTracker t;
  base::HttpClient client;
  outbox::probe_once(client, t, *r.state, std::chrono::seconds(5));
  EXPECT_EQ(probes, 0) << "nothing is sent while no data-plane URL is known";
  EXPECT_EQ(t.ai.current(), S::Offline);
  // The trailing slash must not be doubled when the path is added, since the handler answers to
  // /ready alone.
  r.state->set_data_plane_url(srv.url() + "/");
  outbox::probe_once(client, t, *r.state, std::chrono::seconds(5));
  status = 503;
  outbox::probe_once(client, t, *r.state, std::chrono::seconds(5));
  status = 200;
  outbox::probe_once(client, t, *r.state, std::chrono::seconds(5));
  r.state->set_data_plane_url("http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  outbox::probe_once(client, t, *r.state, std::chrono::seconds(5));
  EXPECT_EQ(r.states(), (std::vector<std::string>{"ai:connecting", "ai:online", "ai:degraded",
                                                  "ai:online", "ai:degraded"}));
}

TEST(AiProbe, ProbesAsSoonAsTheSessionNamesTheDataPlane) {
  testing_support::LoopbackServer srv;
  std::atomic<int> probes{0};
  srv.server().Get("/ready", [&](const httplib::Request&, httplib::Response& res) {
    ++probes;
    res.status = 200;
  });
  Recorder r;
  auto tracker = std::make_shared<outbox::ConnectionTracker>();
  // Declared after the state and tracker, so its destructor would stop and join the loop before
  // they are destroyed.
  std::jthread loop([&](std::stop_token stop) {
    outbox::run_ai_probe_loop(stop, tracker, r.state, std::chrono::seconds(60),
                              std::chrono::seconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probes, 0);
  r.state->set_data_plane_url(srv.url());
  // Five seconds is far below the 60-second period, so reaching Online in time shows that setting
  // the URL woke the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tracker->ai.current() != S::Online && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tracker->ai.current(), S::Online) << "not a whole period later";
  EXPECT_EQ(probes, 1);
  const auto stopping = std::chrono::steady_clock::now();
  // The loop is by now waiting out its long period, so the stop request has to interrupt that
  // wait.
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
}

}  // namespace
