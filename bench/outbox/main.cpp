// The outbox under load, through the real program in headless mode, next
// to baselines measured in the same run:
//   enqueue: latency of bda_outbox_enqueue (one call at a time) next to a
//            bare SQLCipher insert with the same pragmas;
//   drain:   time to deliver 1 x 1,000 and 100 x 10 rows to a loopback
//            endpoint next to the same POSTs sent by libcurl in one process.
// usage: bench_outbox <path to brindlecot-desktop>

#include <keyutils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http.hpp"
#include "base/json.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "testing/child.hpp"
#include "testing/loopback_server.hpp"

namespace fs = std::filesystem;
using base::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Accepts every POST; while closed, holds requests until opened.
struct Endpoint {
  testing_support::LoopbackServer srv;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> accepted{0};
  Endpoint() {
    srv.server().Post("/anthropic/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
      }
      ++accepted;
      res.set_content("{\"content\":[]}", "application/json");
    });
  }
  void set_open(bool o) {
    std::lock_guard lk(mu);
    open = o;
    cv.notify_all();
  }
};

struct App {
  fs::path home;
  std::unique_ptr<testing_support::Child> child;
  int next_id = 1;

  App(const std::string& exe, const std::string& url) {
    home = fs::temp_directory_path() / ("bc-bench-outbox-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(home);
    std::ofstream(home / "o.json") << "{\"app_identifier\":\"com.brindlecot.bench" << ::getpid() << rand() << "\"}";
    child = std::make_unique<testing_support::Child>(
        std::vector<std::string>{exe, "--headless"},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"BRINDLECOT_CONFIG", (home / "o.json").string()},
                                           {"BRINDLECOT_LOG", "error"}});
    call("bda_set_session_context",
         {{"accountId", "acc"}, {"accessToken", "tok"}, {"dataPlaneUrl", url}, {"supabaseUrl", url}});
  }
  ~App() {
    child->close_stdin();
    child->wait();
    fs::remove_all(home);
  }
  // Sends one call and waits for its answer.
  json call(const std::string& cmd, const json& args) {
    int id = next_id++;
    child->write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    while (auto line = child->read_line(60s)) {
      auto v = json::parse(*line);
      if (v.contains("id") && v["id"] == id) return v;
    }
    return json{{"ok", false}, {"error", "no answer"}};
  }
  json enqueue(const std::string& conv, int seq) {
    return call("bda_outbox_enqueue", {{"args", {{"channel", "ai"}, {"conversation_id", conv}, {"account_id", "acc"},
                                                 {"payload", {{"model", "m"}, {"seq", seq}}}}}});
  }
};

double bare_insert_p50(int n, std::vector<double>& all) {
  auto dir = fs::temp_directory_path() / ("bc-bench-bare-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  outbox::PoolSettings settings;
  settings.max_size = 1;
  auto pool = outbox::Pool::build(dir / "bare.sqlite", std::string(64, 'a'), settings);
  auto conn = (*pool)->get();
  (void)outbox::migrations::run_migrations(**conn);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto st = (*conn)->prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, expires_at, "
        "idempotency_fingerprint, metadata, attempts, last_error, state) "
        "VALUES (?1, 'ai', 'c', 'acc', ?2, 1, 1, 2, 'fp', NULL, 0, NULL, 'pending')");
    st->bind(1, "id" + std::to_string(i)).bind_blob(2, "{\"model\":\"m\",\"seq\":" + std::to_string(i) + "}");
    (void)st->run();
    all.push_back(ms_since(start));
  }
  fs::remove_all(dir);
  return percentile(all, 0.5);
}

double drain_ms(const std::string& exe, int conversations, int per_conversation) {
  Endpoint ep;
  App app(exe, ep.srv.url());
  ep.set_open(false);
  for (int s = 0; s < per_conversation; ++s) {
    for (int c = 0; c < conversations; ++c) app.enqueue("conv-" + std::to_string(c), s);
  }
  const int total = conversations * per_conversation;
  auto start = Clock::now();
  ep.set_open(true);
  while (ep.accepted < total) std::this_thread::sleep_for(1ms);
  return ms_since(start);
}

double baseline_posts_ms(int threads, int per_thread) {
  Endpoint ep;
  base::HttpClient client;
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        base::HttpRequest req;
        req.method = "POST";
        req.url = ep.srv.url("/anthropic/v1/messages");
        req.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", std::to_string(t * 100000 + i)}};
        req.body = "{\"model\":\"m\",\"seq\":" + std::to_string(i) + "}";
        (void)client.send(req);
      }
    });
  }
  for (auto& th : pool) th.join();
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <brindlecot-desktop>\n", argv[0]);
    return 2;
  }
  if (keyctl_join_session_keyring(nullptr) < 0) {
    std::fprintf(stderr, "needs the kernel keyring\n");
    return 2;
  }
  const std::string exe = argv[1];
  const int n = 2000;

  std::vector<double> bare;
  double bare_p50 = bare_insert_p50(n, bare);
  double bare_p99 = percentile(bare, 0.99);

  std::vector<double> lat;
  double enqueue_total = 0;
  {
    Endpoint ep;
    App app(exe, ep.srv.url());
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto t = Clock::now();
      app.enqueue("conv-" + std::to_string(i % 10), i);
      lat.push_back(ms_since(t));
    }
    enqueue_total = ms_since(start);
  }
  double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);

  double one = drain_ms(exe, 1, 1000);
  double one_base = baseline_posts_ms(1, 1000);
  double many = drain_ms(exe, 100, 10);
  double many_base = baseline_posts_ms(100, 10);

  std::printf("outbox (2,000 enqueues one at a time; drains of 1,000 rows)\n");
  std::printf("  bare SQLCipher insert       p50 %7.3f ms  p99 %7.3f ms\n", bare_p50, bare_p99);
  std::printf("  enqueue through headless    p50 %7.3f ms  p99 %7.3f ms  (%.0f/s)  p50 ratio %.2fx (target 2x)\n", p50,
              p99, n / (enqueue_total / 1000.0), p50 / bare_p50);
  std::printf("  drain 1 x 1,000             %8.1f ms   baseline POSTs %8.1f ms   ratio %.2fx (target 1.5x)\n", one,
              one_base, one / one_base);
  std::printf("  drain 100 x 10              %8.1f ms   baseline POSTs %8.1f ms   ratio %.2fx (target 1.5x)\n", many,
              many_base, many / many_base);
  return 0;
}
