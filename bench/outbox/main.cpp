// The outbox under load, through the real program in headless mode, next
// to baselines measured in the same run:
//   enqueue: bda_outbox_enqueue one call at a time (latency) and with 16
//            calls in flight (throughput), next to bare SQLCipher inserts
//            with the same pragmas, each in its own transaction; the round
//            trip of a command that does no work shows what the pipe and
//            the JSON on both sides cost every call;
//   drain:   time to deliver 1 x 1,000 and 100 x 10 rows to a loopback
//            endpoint next to its floor: the same POSTs sent by libcurl in
//            one process, each row taken and cleared with the same SQLCipher
//            statements on a bare file.
// usage: bench_outbox <path to brindlecot-desktop> [--enqueue-only | --drain-only]

#include <keyutils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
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

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Accepts every POST; while closed, holds requests until opened. Answers at
// once: with Nagle's algorithm on, each small answer of a sequential client
// waited for the delayed acknowledgement (~28 ms), and the endpoint, not the
// program, set the pace.
struct Endpoint {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> accepted{0};
  // Last, so the handler's state exists before a request can arrive; a
  // request thread for each of 100 workers.
  testing_support::LoopbackServer srv{
      [this](httplib::Server& s) {
        s.set_tcp_nodelay(true);
        s.Post("/anthropic/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
          {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return open; });
          }
          ++accepted;
          res.set_content("{\"content\":[]}", "application/json");
        });
      },
      128};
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
    home = fs::temp_directory_path() /
           ("bc-bench-outbox-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(home);
    std::ofstream(home / "o.json")
        << "{\"app_identifier\":\"com.brindlecot.bench" << ::getpid() << rand() << "\"}";
    child = std::make_unique<testing_support::Child>(
        std::vector<std::string>{exe, "--headless"},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"BRINDLECOT_CONFIG", (home / "o.json").string()},
                                           {"BRINDLECOT_LOG", "error"}});
    call("bda_set_session_context", {{"accountId", "acc"},
                                     {"accessToken", "tok"},
                                     {"dataPlaneUrl", url},
                                     {"supabaseUrl", url}});
  }
  ~App() {
    child->close_stdin();
    child->wait();
    fs::remove_all(home);
  }
  int send(const std::string& cmd, const json& args) {
    int id = next_id++;
    child->write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
  }
  // The next answer (events are skipped); null when none comes.
  json next_answer() {
    while (auto line = child->read_line(60s)) {
      auto v = json::parse(*line);
      if (v.contains("id")) return v;
    }
    return nullptr;
  }
  // Sends one call and waits for its answer.
  json call(const std::string& cmd, const json& args) {
    int id = send(cmd, args);
    for (json v; !(v = next_answer()).is_null();) {
      if (v["id"] == id) return v;
    }
    return json{{"ok", false}, {"error", "no answer"}};
  }
  static json enqueue_args(const std::string& conv, int seq) {
    return {{"args",
             {{"channel", "ai"},
              {"conversation_id", conv},
              {"account_id", "acc"},
              {"payload", {{"model", "m"}, {"seq", seq}}}}}};
  }
  json enqueue(const std::string& conv, int seq) {
    return call("bda_outbox_enqueue", enqueue_args(conv, seq));
  }
};

struct Timing {
  std::vector<double> each;  // ms per operation
  double total_ms = 0;
  double p50() const { return percentile(each, 0.5); }
  double p99() const { return percentile(each, 0.99); }
  double per_second() const { return each.size() / (total_ms / 1000.0); }
  void add(const Timing& o) {
    each.insert(each.end(), o.each.begin(), o.each.end());
    total_ms += o.total_ms;
  }
};

Timing bare_inserts(int n) {
  auto dir = fs::temp_directory_path() / ("bc-bench-bare-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  outbox::PoolSettings settings;
  settings.max_size = 1;
  auto pool = outbox::Pool::build(dir / "bare.sqlite", std::string(64, 'a'), settings);
  auto conn = (*pool)->get();
  (void)outbox::migrations::run_migrations(**conn);
  Timing t;
  auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto st = (*conn)->prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
        "not_before, expires_at, "
        "idempotency_fingerprint, metadata, attempts, last_error, state) "
        "VALUES (?1, 'ai', 'c', 'acc', ?2, 1, 1, 2, 'fp', NULL, 0, NULL, 'pending')");
    st->bind(1, "id" + std::to_string(i))
        .bind_blob(2, "{\"model\":\"m\",\"seq\":" + std::to_string(i) + "}");
    (void)st->run();
    t.each.push_back(ms_since(start));
  }
  t.total_ms = ms_since(begin);
  fs::remove_all(dir);
  return t;
}

// n calls of `cmd` one at a time, each timed from request to answer.
Timing one_at_a_time(App& app, int n, const std::string& cmd,
                     const std::function<json(int)>& args) {
  Timing t;
  auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    (void)app.call(cmd, args(i));
    t.each.push_back(ms_since(start));
  }
  t.total_ms = ms_since(begin);
  return t;
}

// n calls of `cmd` with up to `depth` of them waiting for an answer.
Timing in_flight(App& app, int n, int depth, const std::string& cmd,
                 const std::function<json(int)>& args) {
  Timing t;
  std::map<int, Clock::time_point> sent;
  auto begin = Clock::now();
  int next = 0;
  while (next < n || !sent.empty()) {
    while (next < n && static_cast<int>(sent.size()) < depth) {
      auto start = Clock::now();
      sent[app.send(cmd, args(next++))] = start;
    }
    json v = app.next_answer();
    if (v.is_null()) break;
    auto it = sent.find(v["id"].get<int>());
    if (it == sent.end()) continue;
    t.each.push_back(ms_since(it->second));
    sent.erase(it);
  }
  t.total_ms = ms_since(begin);
  return t;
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

// The floor of a drain: the same POSTs from `threads` threads of one
// process, each row taken and cleared with the program's own statements on
// a bare SQLCipher file (pick and mark in one immediate transaction, the
// POST, the delete). Each thread first opens its connection with one
// untimed POST, as the program's workers have theirs open when a drain is
// timed (they connect while the rows are being enqueued); a hundred
// connections opened at once would otherwise time the endpoint's short
// listen queue.
double floor_ms(int threads, int per_thread) {
  Endpoint ep;
  base::HttpClient client;
  auto dir = fs::temp_directory_path() / ("bc-bench-floor-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  outbox::PoolSettings settings;
  settings.max_size = 4;
  auto pool = outbox::Pool::build(dir / "floor.sqlite", std::string(64, 'a'), settings);
  {
    auto conn = (*pool)->get();
    (void)outbox::migrations::run_migrations(**conn);
    auto tx = outbox::sql::Transaction::begin(**conn);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < per_thread; ++i) {
        auto st = (*conn)->prepare(
            "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
            "not_before, expires_at, idempotency_fingerprint, metadata, attempts, last_error, "
            "state) VALUES (?1, 'ai', ?2, 'acc', ?3, ?4, 0, 9999999999999, 'fp', NULL, 0, NULL, "
            "'pending')");
        st->bind(1, "r" + std::to_string(t) + "-" + std::to_string(i))
            .bind(2, "conv-" + std::to_string(t))
            .bind_blob(3, "{\"model\":\"m\",\"seq\":" + std::to_string(i) + "}")
            .bind(4, static_cast<int64_t>(i));
        (void)st->run();
      }
    }
    (void)tx->commit();
  }
  auto post = [&](const std::string& key, const std::string& body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = ep.srv.url("/anthropic/v1/messages");
    req.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", key}};
    req.body = body;
    (void)client.send(req);
  };
  auto deliver_next = [&](const std::string& conversation) {
    std::string id, payload;
    {
      auto conn = (*pool)->get();
      auto tx = outbox::sql::Transaction::begin_immediate(**conn);
      auto st = (*conn)->prepare(
          "SELECT id, channel, account_id, payload, enqueued_at, attempts, "
          "idempotency_fingerprint, metadata FROM outbox WHERE channel = ?1 AND "
          "conversation_id = ?2 AND state = 'pending' AND not_before <= ?3 "
          "ORDER BY enqueued_at, id LIMIT 1");
      st->bind(1, "ai").bind(2, conversation).bind(3, static_cast<int64_t>(1));
      if (!*st->step()) return;
      id = st->column_text(0);
      payload = st->column_blob(3);
      auto upd =
          (*conn)->prepare("UPDATE outbox SET state = 'in_flight', not_before = ?2 WHERE id = ?1");
      (void)upd->bind(1, id).bind(2, static_cast<int64_t>(1)).run();
      (void)tx->commit();
    }
    post(id, payload);
    auto conn = (*pool)->get();
    auto del = (*conn)->prepare("DELETE FROM outbox WHERE id = ?1");
    (void)del->bind(1, id).run();
  };
  std::latch connected(threads), go(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      post("warm-" + std::to_string(t), "{}");
      connected.count_down();
      go.wait();
      for (int i = 0; i < per_thread; ++i) deliver_next("conv-" + std::to_string(t));
    });
  }
  connected.wait();
  auto start = Clock::now();
  go.count_down();
  for (auto& th : workers) th.join();
  double ms = ms_since(start);
  fs::remove_all(dir);
  return ms;
}

// The two drains next to their floors, each the median of five runs taken
// in turn (program, floor, program, ...), so a busy moment of the machine
// falls on both sides.
void print_drains(const std::string& exe) {
  constexpr int kRuns = 5;
  auto median = [](std::vector<double> v) { return percentile(std::move(v), 0.5); };
  auto side_by_side = [&](int conversations, int per_conversation) {
    std::vector<double> program, floor;
    for (int i = 0; i < kRuns; ++i) {
      program.push_back(drain_ms(exe, conversations, per_conversation));
      floor.push_back(floor_ms(conversations, per_conversation));
    }
    return std::pair{median(program), median(floor)};
  };
  auto verdict = [](double ratio, double target) { return ratio <= target ? "met" : "missed"; };
  auto [one, one_floor] = side_by_side(1, 1000);
  std::printf(
      "  drain 1 x 1,000             %8.1f ms   floor %8.1f ms   ratio %.2fx (target 1.5x): %s\n",
      one, one_floor, one / one_floor, verdict(one / one_floor, 1.5));
  std::fflush(stdout);
  auto [many, many_floor] = side_by_side(100, 10);
  std::printf(
      "  drain 100 x 10              %8.1f ms   floor %8.1f ms   ratio %.2fx (target 1.2x): %s\n",
      many, many_floor, many / many_floor, verdict(many / many_floor, 1.2));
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

  const std::string only = argc > 2 ? argv[2] : "";
  const bool enqueue_only = only == "--enqueue-only";
  if (only == "--drain-only") {
    print_drains(exe);
    return 0;
  }
  // Enqueues go to ten conversations and are timed in rounds of 400 while
  // the endpoint holds deliveries back (as a slow or absent network does),
  // so no delivery competes with them, as none competes with the bare
  // inserts. Between rounds the endpoint lets the rows through: the backlog
  // stays below the warning level (999), above which every enqueue has to
  // count it exactly.
  const int round = 400;
  auto enqueue = [](int i) { return App::enqueue_args("conv-" + std::to_string(i % 10), i); };
  auto in_rounds = [&](const std::function<Timing(App&, int first)>& run) {
    Endpoint ep;
    App app(exe, ep.srv.url());
    Timing all;
    for (int first = 0; first < n; first += round) {
      ep.set_open(false);
      all.add(run(app, first));
      ep.set_open(true);
      while (ep.accepted < first + round) std::this_thread::sleep_for(1ms);
    }
    return all;
  };

  Timing bare = bare_inserts(n);
  Timing noop, single, piped;
  {
    Endpoint ep;
    App app(exe, ep.srv.url());
    noop = one_at_a_time(app, n, "shell:app_info", [](int) { return json::object(); });
  }
  single = in_rounds([&](App& app, int first) {
    return one_at_a_time(app, round, "bda_outbox_enqueue",
                         [&](int i) { return enqueue(first + i); });
  });
  piped = in_rounds([&](App& app, int first) {
    return in_flight(app, round, 16, "bda_outbox_enqueue",
                     [&](int i) { return enqueue(first + i); });
  });

  const double throughput_ratio = bare.per_second() / piped.per_second();
  std::printf("outbox (2,000 calls or inserts per line; drains of 1,000 rows)\n");
  std::printf("  bare SQLCipher insert           p50 %6.3f ms  p99 %6.3f ms  %6.0f/s\n", bare.p50(),
              bare.p99(), bare.per_second());
  std::printf("  headless call doing no work     p50 %6.3f ms  p99 %6.3f ms  %6.0f/s\n", noop.p50(),
              noop.p99(), noop.per_second());
  std::printf(
      "  enqueue, one at a time          p50 %6.3f ms  p99 %6.3f ms  %6.0f/s  p50 %.2fx the "
      "insert\n",
      single.p50(), single.p99(), single.per_second(), single.p50() / bare.p50());
  std::printf(
      "  enqueue, 16 in flight           p50 %6.3f ms  p99 %6.3f ms  %6.0f/s  throughput ratio "
      "%.2fx (target 2x): %s\n",
      piped.p50(), piped.p99(), piped.per_second(), throughput_ratio,
      throughput_ratio <= 2.0 ? "met" : "missed");
  std::fflush(stdout);
  if (enqueue_only) return 0;

  print_drains(exe);
  return 0;
}
