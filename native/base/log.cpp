/*
 * Sends each accepted line to one spdlog logger and then to the registered observers. One
 * process-wide State holds the logger, the observers and the level threshold, and its mutex guards
 * them all. init swaps in a new logger, while write creates a stderr one if none is installed yet.
 * Output and observer calls happen after the mutex is released.
 */
#include "base/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

namespace base::log {

namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators.
  return spdlog::level::info;
}

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::map<int, Observer> observers;
  int next_id = 1;
  Level min_level = Level::Debug;
};

// Built on first use, so logging works even during static initialisation of other code.
State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(const Options& o) {
  std::vector<spdlog::sink_ptr> sinks;
  if (o.to_stderr) {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  if (o.file) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          o.file->string(), o.max_file_bytes, o.max_files));
    } catch (const spdlog::spdlog_ex&) {
      // An unwritable log directory must not stop the program; the console
      // output still works.
    }
  }
  // Constructed directly, not through spdlog's registry, so a repeated init does not collide with
  // the name of the earlier logger.
  auto logger = std::make_shared<spdlog::logger>("brindlecot", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%-5l%$ %v");
  logger->set_level(to_spd(o.min_level));
  // Trace is the lowest level, so every line is flushed at once and the last ones survive a crash
  // of the process.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void init(const Options& options) {
  // Built before locking, so opening the file does not hold up writers. Observers stay registered
  // across the swap.
  auto logger = make_logger(options);
  std::lock_guard lk(state().mu);
  state().logger = std::move(logger);
  state().min_level = options.min_level;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  std::vector<Observer> observers;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // Relies on the enumerators rising in severity: with Info (2) as the minimum, Debug (1) is
    // dropped before observers see it.
    if (level < s.min_level) return;
    if (!s.logger) s.logger = make_logger(Options{.to_stderr = true});
    logger = s.logger;
    // Copies let an observer call back into this log without deadlocking on the mutex. They also
    // mean an observer removed meanwhile can still receive this line.
    for (auto& [id, o] : s.observers) observers.push_back(o);
  }
  // The message is an argument, not the format string, so braces in it print unchanged.
  logger->log(to_spd(level), "{}: {}", target, message);
  for (auto& o : observers) o(level, target, message);
}

int add_observer(Observer observer) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Ids are not reused, and since the map is ordered by id, observers run in the order they were
  // added.
  int id = s.next_id++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.observers.erase(id);
}

}  // namespace base::log
