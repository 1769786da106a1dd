// Crash safety of the outbox through the real program: rows enqueued in
// headless mode are delivered to a loopback data plane, the process is
// killed with SIGKILL mid-drain, and a second run on the same data
// directory and keyring finishes the job. Nothing may be lost; a row sent
// twice must carry the same idempotency key both times.

#include <gtest/gtest.h>
#include <keyutils.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/json.hpp"
#include "testing/child.hpp"
#include "testing/loopback_server.hpp"

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

namespace {

constexpr int kConversations = 10;
constexpr int kRows = 1000;

struct Delivery {
  int conversation, seq;
  std::string key;
};

// The data plane: records every request; `fault` decides per request
// whether to answer 503 (with Retry-After), drop the connection or accept.
class FakeDataPlane {
 public:
  enum class Fault { None, Unavailable, Drop };
  using FaultPlan = std::function<Fault(int n)>;

  // `hold_after`: deliveries beyond this many distinct rows wait for
  // release() (-1: never). Both settings are fixed before the server serves.
  FakeDataPlane(int hold_after_rows, FaultPlan plan)
      : hold_after(hold_after_rows),
        fault(std::move(plan)),
        srv([this](httplib::Server& s) { install(s); }) {}

  void install(httplib::Server& server) {
    server.Post(
        "/anthropic/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
          int n = requests++;
          Fault f = fault(n);
          if (f == Fault::Unavailable) {
            res.status = 503;
            res.set_header("Retry-After", "1");
            return;
          }
          if (f == Fault::Drop) {
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink&) { return false; });
            return;
          }
          {
            // Holds deliveries beyond `hold_after` until released, so the test
            // can kill the program while rows are in flight.
            std::unique_lock lk(mu);
            if (hold_after >= 0 && static_cast<int>(keys_by_payload.size()) >= hold_after) {
              cv.wait_for(lk, 30s, [&] { return released; });
            }
          }
          auto body = json::parse(req.body);
          std::lock_guard lk(mu);
          const std::string key = req.get_header_value("Idempotency-Key");
          bool repeat = !keys_by_payload.emplace(req.body, key).second;
          if (repeat) repeated_with_other_key += keys_by_payload[req.body] != key;
          deliveries.push_back({body["conversation"].get<int>(), body["seq"].get<int>(), key});
          res.status = repeat ? 409 : 200;
          res.set_content(repeat ? R"({"error":"duplicate"})" : R"({"content":[]})",
                          "application/json");
        });
  }

  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  const int hold_after;
  const FaultPlan fault;
  std::atomic<int> requests{0};
  bool released = false;
  std::condition_variable cv;
  std::mutex mu;
  std::vector<Delivery> deliveries;
  std::map<std::string, std::string> keys_by_payload;
  int repeated_with_other_key = 0;
  // Last, so every member above exists before a request can arrive.
  testing_support::LoopbackServer srv;

  size_t distinct() {
    std::lock_guard lk(mu);
    return keys_by_payload.size();
  }
};

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
    auto tag = std::to_string(::getpid()) + "r" + std::to_string(std::random_device{}() % 100000);
    home = fs::temp_directory_path() / ("bc-reliability-" + tag);
    fs::create_directories(home);
    std::ofstream(home / "override.json")
        << "{\"app_identifier\":\"com.brindlecot.reliability" << tag << "\"}";
    env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"BRINDLECOT_CONFIG", (home / "override.json").string()},
           {"BRINDLECOT_LOG", "error"}};
  }
  void TearDown() override {
    if (!home.empty()) fs::remove_all(home);
  }

  std::unique_ptr<testing_support::Child> start(FakeDataPlane& plane) {
    auto child = std::make_unique<testing_support::Child>(
        std::vector<std::string>{BRINDLECOT_EXE, "--headless"}, env);
    json ctx = {{"id", 0},
                {"cmd", "bda_set_session_context"},
                {"args",
                 {{"accountId", "acc"},
                  {"accessToken", "tok"},
                  {"dataPlaneUrl", plane.srv.url()},
                  {"supabaseUrl", plane.srv.url()}}}};
    child->write_line(ctx.dump());
    // Calls run concurrently: wait for the context before anything needs it.
    while (auto line = child->read_line(30s)) {
      auto v = json::parse(*line);
      if (v.contains("id") && v["id"] == 0) {
        EXPECT_TRUE(v["ok"].get<bool>()) << *line;
        break;
      }
    }
    return child;
  }

  // Waits until the data plane has accepted `n` distinct rows.
  bool wait_distinct(FakeDataPlane& plane, size_t n, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (plane.distinct() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return plane.distinct() >= n;
  }

  void run_scenario(FakeDataPlane& plane, bool check_order) {
    {
      auto first = start(plane);
      // Within a conversation each enqueue waits for the previous one's
      // answer, as the web client does; conversations go side by side.
      auto send = [&](int i) {
        int conv = i % kConversations, seq = i / kConversations;
        json req = {{"id", i + 1},
                    {"cmd", "bda_outbox_enqueue"},
                    {"args",
                     {{"args",
                       {{"channel", "ai"},
                        {"conversation_id", "conv-" + std::to_string(conv)},
                        {"account_id", "acc"},
                        {"payload", {{"conversation", conv}, {"seq", seq}}}}}}}};
        return first->write_line(req.dump());
      };
      for (int i = 0; i < kConversations; ++i) ASSERT_TRUE(send(i));
      int answered = 0;
      while (answered < kRows) {
        auto line = first->read_line(60s);
        ASSERT_TRUE(line) << "only " << answered << " enqueues answered";
        auto v = json::parse(*line);
        if (!v.contains("id") || v["id"].get<int>() <= 0) continue;
        ASSERT_TRUE(v["ok"].get<bool>()) << "enqueue failed: " << v.dump();
        ++answered;
        int next = v["id"].get<int>() - 1 + kConversations;
        if (next < kRows) {
          ASSERT_TRUE(send(next));
        }
      }
      if (!wait_distinct(plane, kRows / 3, 60s)) {
        std::string tail;
        for (int i = 0; i < 3000; ++i) {
          auto l = first->read_line(10ms);
          if (!l) break;
          if (l->find("\"ok\":true") == std::string::npos) tail = *l;
        }
        FAIL() << "delivery never got going; requests seen: " << plane.requests
               << "; last line: " << tail;
      }
      first->kill(SIGKILL);
      first->wait();
      plane.release();
    }
    size_t after_kill = plane.distinct();
    auto second = start(plane);
    if (!wait_distinct(plane, kRows, 120s)) {
      std::map<std::string, int> kinds;
      std::string last;
      while (auto l = second->read_line(10ms)) {
        auto v = json::parse(*l);
        kinds[v.contains("event") ? v["event"].get<std::string>() : "answer"]++;
        if (v.contains("event") && v["event"] != "outbox://delivered") last = *l;
      }
      std::string summary;
      {
        std::lock_guard lk(plane.mu);
        std::map<std::string, int> per_key;
        for (auto& d : plane.deliveries)
          per_key[d.key + " c" + std::to_string(d.conversation) + " s" + std::to_string(d.seq)]++;
        int shown = 0;
        for (auto& [k, n] : per_key) {
          if (n > 1 && shown++ < 5) summary += "[" + k + " x" + std::to_string(n) + "] ";
        }
        summary += "distinct keys " + std::to_string(per_key.size()) + "; ";
      }
      for (auto& [k, n] : kinds) summary += k + "=" + std::to_string(n) + " ";
      FAIL() << "requests " << plane.requests << ", recorded " << plane.deliveries.size()
             << "; delivered " << plane.distinct() << " of " << kRows << " (" << after_kill
             << " before the kill); second run: " << summary << "; last: " << last;
    }
    second->close_stdin();
    EXPECT_EQ(second->wait(), 0);

    std::lock_guard lk(plane.mu);
    EXPECT_EQ(plane.keys_by_payload.size(), static_cast<size_t>(kRows)) << "every row arrived";
    EXPECT_EQ(plane.repeated_with_other_key, 0) << "a repeat must reuse its idempotency key";
    if (check_order) {
      // Within a conversation, first deliveries come in enqueue order, across
      // the kill and the restart (rows resume once the session is known, so
      // none is rescheduled for want of a token and overtaken).
      std::map<int, int> last_seq;
      std::set<std::string> seen;
      for (size_t i = 0; i < plane.deliveries.size(); ++i) {
        const auto& d = plane.deliveries[i];
        if (!seen.insert(d.key).second) continue;  // repeats of an already delivered row
        auto it = last_seq.find(d.conversation);
        if (it != last_seq.end()) {
          EXPECT_GT(d.seq, it->second) << "conversation " << d.conversation << " out of order";
        }
        last_seq[d.conversation] = d.seq;
      }
    }
  }

  fs::path home;
  std::map<std::string, std::string> env;
};

TEST_F(Reliability, SigkillMidDrainLosesNothingAndKeepsOrder) {
  FakeDataPlane plane(kRows / 3, [](int) { return FakeDataPlane::Fault::None; });
  run_scenario(plane, /*check_order=*/true);
}

TEST_F(Reliability, SurvivesUnavailabilityAndDroppedConnections) {
  // Retried rows do not hold back later rows of their conversation, so only
  // completeness and key reuse are checked here.
  FakeDataPlane plane(kRows / 3, [](int n) {
    if (n < 150) return FakeDataPlane::Fault::Unavailable;
    if (n < 600 && n % 9 == 0) return FakeDataPlane::Fault::Drop;
    return FakeDataPlane::Fault::None;
  });
  run_scenario(plane, /*check_order=*/false);
}

}  // namespace
