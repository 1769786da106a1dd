// A streamed answer relayed through the real program in headless mode, next
// to `curl -N` reading the same stream from the same loopback server in the
// same run: time from request to the last event, and peak resident memory,
// for a short and a long answer (memory must not grow with the length).
// usage: bench_stream_relay <path to brindlecot-desktop>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "testing/child.hpp"
#include "testing/loopback_server.hpp"

// POSIX leaves it to the program to declare this; it hands curl the benchmark's own environment.
extern char** environ;

namespace fs = std::filesystem;
using base::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Serves "/v1/anthropic/v1/messages": n text deltas in the gateway's
// event-stream form, written as fast as the connection takes them.
struct Gateway {
  testing_support::LoopbackServer srv;
  // n is captured by value in both lambdas because they run on requests, long after this
  // constructor has returned.
  explicit Gateway(int n) {
    srv.server().Post("/v1/anthropic/v1/messages", [n](const httplib::Request&,
                                                       httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [n](size_t, httplib::DataSink& sink) {
        std::string batch;
        for (int i = 0; i < n; ++i) {
          batch +=
              "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
              "\"delta\":{\"type\":\"text_delta\",\"text\":\"word" +
              std::to_string(i) + " \"}}\n\n";
          // An event is a little over 120 bytes, so a write carries roughly 130 of them. The test
          // for the last index sends the remainder, which rarely fills a whole batch.
          if (batch.size() > 16384 || i == n - 1) {
            // A failed write means the reader has gone; returning false ends the response instead
            // of producing the rest.
            if (!sink.write(batch.data(), batch.size())) return false;
            batch.clear();
          }
        }
        const std::string stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        sink.write(stop.data(), stop.size());
        // Ends the chunked body. Without it the library would call the provider again and the
        // reader would not see the end of the answer.
        sink.done();
        return true;
      });
    });
  }
};

// Both fields stay zero when a run could not be measured; peak_kb is in kilobytes for curl and for
// the program alike.
struct Measured {
  double ms = 0;
  long peak_kb = 0;
};

// Runs curl to the end of the stream; its peak memory from wait4.
Measured curl_stream(const std::string& url) {
  std::vector<std::string> args = {"/usr/bin/curl",
                                   "-sN",
                                   "-o",
                                   "/dev/null",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data",
                                   "{}",
                                   url};
  std::vector<char*> argv;
  // The pointers borrow the strings in args, so args must stay unchanged until the spawn; the null
  // entry marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the spawn, so curl's time includes its own process start and connection.
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // wait4 reports the usage of this one child, and Linux gives ru_maxrss in kilobytes.
  return {ms_since(start), usage.ru_maxrss};
}

// Reads the highest resident size the kernel has recorded for the process. It must still be
// running, since an exited one no longer shows this line. From "VmHWM:   51200 kB", stol skips the
// blanks, stops at the unit and gives 51200; with no such line the result is 0.
long peak_kb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One program in headless mode streaming one answer of n deltas.
Measured app_stream(const std::string& exe, const std::string& base, int n) {
  // The process id and n keep the directories of simultaneous benchmarks apart. Repeated runs with
  // the same n reuse the name, which works because each run removes its directory at the end.
  auto home = fs::temp_directory_path() /
              ("bc-bench-relay-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  fs::create_directories(home);
  json settings = {{"app_identifier",
                    "com.brindlecot.benchrelay" + std::to_string(::getpid()) + std::to_string(n)},
                   {"gateway_base_url", base + "/v1"}};
  std::ofstream(home / "settings.json") << settings.dump();
  testing_support::Child child({exe, "--headless"},
                               {{"HOME", home.string()},
                                {"XDG_DATA_HOME", (home / "data").string()},
                                {"BRINDLECOT_CONFIG", (home / "settings.json").string()},
                                {"BRINDLECOT_LOG", "error"}});
  // The channel argument names where the deltas go; they arrive as lines on the same output as the
  // answer to call 1, which ends the timing.
  json call = {{"id", 1},
               {"cmd", "send_message_stream"},
               {"args",
                {{"request",
                  {{"apiKey", "k"},
                   {"messages", json::array({{{"role", "user"}, {"content", "go"}}})},
                   {"model", "m"}}},
                 {"onEvent", {{"$channel", "relay"}}}}}};
  // Timed from a program that is up: one call that does no work first.
  child.write_line(json{{"id", 0}, {"cmd", "shell:app_info"}, {"args", json::object()}}.dump());
  while (auto line = child.read_line(60s)) {
    if (line->find("\"id\":0") != std::string::npos) break;
  }
  auto start = Clock::now();
  child.write_line(call.dump());
  int deltas = 0;
  Measured m;
  while (auto line = child.read_line(60s)) {
    if (line->find("\"delta\"") != std::string::npos) ++deltas;
    // The id may open the line or stand among other keys, so both forms are accepted. If the
    // output ends or stays silent for 60 seconds, the loop stops with ms still 0.
    if (line->rfind("{\"id\":1", 0) == 0 || line->find("\"id\":1,") != std::string::npos) {
      m.ms = ms_since(start);
      break;
    }
  }
  // The order matters: the peak is read while the program lives, closing its input lets it finish,
  // and its directory goes only after it has exited.
  m.peak_kb = peak_kb_of(child.pid());
  child.close_stdin();
  child.wait();
  fs::remove_all(home);
  // A wrong count is reported on stderr, and the measurement is still returned.
  if (deltas != n) std::fprintf(stderr, "expected %d deltas, the page got %d\n", n, deltas);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_stream_relay <path to brindlecot-desktop>\n");
    return 2;
  }
  const std::string exe = fs::absolute(argv[1]).string();
  std::printf("stream_relay (one streamed answer, loopback server, median of 3)\n");
  std::printf("  %-8s %12s %12s %14s %14s %8s\n", "deltas", "curl -N", "app", "curl peak",
              "app peak", "ratio");
  long app_short_peak = 0, app_long_peak = 0;
  for (int n : {2000, 20000}) {
    Measured curl_runs[3], app_runs[3];
    for (int r = 0; r < 3; ++r) {
      // A new server for each round, read first by curl and then by the program, so both sides of
      // a round meet the same conditions.
      Gateway g(n);
      curl_runs[r] = curl_stream(g.srv.url("/v1/anthropic/v1/messages"));
      app_runs[r] = app_stream(exe, g.srv.url(), n);
    }
    // Sorts whole runs by time and returns the middle one, so the peak shown is that of the run
    // with the median time. Times of 30, 10 and 20 ms give the 20 ms run with its own memory.
    auto median = [](Measured(&runs)[3]) {
      std::sort(std::begin(runs), std::end(runs), [](auto& a, auto& b) { return a.ms < b.ms; });
      return runs[1];
    };
    Measured c = median(curl_runs), a = median(app_runs);
    (n == 2000 ? app_short_peak : app_long_peak) = a.peak_kb;
    std::printf("  %-8d %9.1f ms %9.1f ms %11.1f MB %11.1f MB %7.2fx\n", n, c.ms, a.ms,
                c.peak_kb / 1024.0, a.peak_kb / 1024.0, a.ms / c.ms);
  }
  // Peaks of 50,000 and 54,000 kB give 1.08 and meet the target; 56,000 gives 1.12 and misses it.
  // A short peak of 0 yields 0 instead of a division by zero, and the test for growth above 0 then
  // reports a miss.
  const double growth = app_short_peak ? double(app_long_peak) / app_short_peak : 0;
  std::printf(
      "  app peak memory, 20,000 vs 2,000 deltas: %.2fx   (target: flat, under 1.10x): %s\n",
      growth, growth > 0 && growth < 1.10 ? "met" : "missed");
  return 0;
}
