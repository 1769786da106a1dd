/*
 * Turns directive text into a filter, keeps one filter for the whole process, and writes the
 * events that pass it to the console. An event is checked and the observers are copied under one
 * lock; formatting, output and the observer calls follow after it is released. Until a filter is
 * installed, events are dropped and observers hear nothing. The first filter installed stays for
 * the life of the process.
 */
#include "base/trace.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace base::trace {

namespace {

// "off" is a valid word but not a level, so it has its own flag, and callers must look at it
// before they use the level.
struct ParsedLevel {
  bool valid = false;
  bool off = false;
  Level level = Level::Info;
};

ParsedLevel parse_level(std::string_view t) {
  std::string s;
  // Matching ignores case. The cast matters because tolower is undefined for negative values,
  // which a plain char above 0x7f can be.
  for (char c : t) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, Level> names[] = {{"trace", Level::Trace},
                                                        {"debug", Level::Debug},
                                                        {"info", Level::Info},
                                                        {"warn", Level::Warn},
                                                        {"error", Level::Error}};
  for (const auto& [name, level] : names) {
    if (s == name) return {true, false, level};
  }
  if (s == "off") return {true, true, Level::Error};
  return {};
}

// Allows the characters of module paths and dotted names. Spaces and '=' are refused, which is how
// "out box=info" fails.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

struct Subscriber {
  // Guards the members below; hold it for any read or write of them.
  std::mutex mu;
  std::optional<Filter> filter;
  bool to_stderr = false;
  std::map<int, Observer> observers;
  int next_id = 1;
};

Subscriber& sub() {
  // Built on first use, which the language makes safe between threads, so events from other static
  // initialisers find it ready.
  static Subscriber s;
  return s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  bool any = false;
  // The bound includes the end of the text: after a trailing comma, pos equals the size and the
  // last part is simply empty. Empty parts are skipped, so "a=info,,b=debug" gives two directives.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      auto eq = part.find('=');
      Directive d;
      if (eq == std::string_view::npos) {
        // A level name wins over a target of the same name, so "debug" alone sets the default and
        // can't name a target.
        auto lvl = parse_level(part);
        if (lvl.valid) {
          // For "off" the limit stays empty, which enabled() reads as nothing allowed. The prefix
          // stays empty too, which marks the default.
          if (!lvl.off) d.max_verbose = lvl.level;
        } else if (valid_target(part)) {
          d.prefix = std::string(part);  // a bare target enables everything below it
          d.max_verbose = Level::Trace;
        } else {
          return std::nullopt;
        }
      } else {
        auto target = part.substr(0, eq);
        // Spaces are trimmed only around the whole part, so "outbox= info" is refused because "
        // info" is no level.
        auto lvl = parse_level(part.substr(eq + 1));
        if (!valid_target(target) || !lvl.valid) return std::nullopt;
        d.prefix = std::string(target);
        if (!lvl.off) d.max_verbose = lvl.level;
      }
      f.directives_.push_back(std::move(d));
      any = true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Text with no directive at all, such as ",,,", is refused and not taken as a filter that blocks
  // everything.
  if (!any) return std::nullopt;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific (longest) matching prefix decides; a default directive
  // applies when none matches; without one, nothing is enabled.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.prefix.empty()) {
      // Taken only while nothing else has matched, so a default never displaces a named match, and
      // the first of several defaults stays.
      if (!best) best = &d;
      continue;
    }
    // With "<=", the later of two equally long prefixes wins, and a default, whose length is 0,
    // gives way to any named match. A target shorter than the prefix can't match, as substr then
    // returns less text.
    if (target.substr(0, d.prefix.size()) == d.prefix &&
        (!best || best->prefix.size() <= d.prefix.size())) {
      best = &d;
    }
  }
  if (!best || !best->max_verbose) return false;
  // Relies on the levels ascending from Trace to Error: with a limit of Info, Warn passes and
  // Debug does not.
  return level >= *best->max_verbose;
}

bool install(Filter filter, bool to_stderr) {
  auto& s = sub();
  std::lock_guard lk(s.mu);
  if (s.filter) return false;
  s.filter = std::move(filter);
  s.to_stderr = to_stderr;
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto& s = sub();
  std::lock_guard lk(s.mu);
  return s.filter && s.filter->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
  std::vector<Observer> observers;
  bool to_stderr;
  {
    auto& s = sub();
    std::lock_guard lk(s.mu);
    if (!s.filter || !s.filter->enabled(level, target)) return;
    // Copied so that the callbacks run without the lock. The mutex is not recursive, so an
    // observer that called event() or remove_observer() under it would deadlock. The price is that
    // an observer removed just after this copy may still get this event.
    for (auto& [id, o] : s.observers) observers.push_back(o);
    to_stderr = s.to_stderr;
  }
  std::string line;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The time is converted to UTC, which the 'Z' in the format below promises, and the _r form
  // writes to our own struct and not to shared storage.
  gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  line.append(ts).append(" ").append(log::level_name(level)).append(" ");
  line.append(target).append(": ").append(message);
  for (const auto& [k, v] : fields) line.append(" ").append(k).append("=").append(v);
  line += '\n';
  // The line goes out in one call, so that lines from several threads don't mix in the middle.
  std::fwrite(line.data(), 1, line.size(), to_stderr ? stderr : stdout);
  std::fflush(to_stderr ? stderr : stdout);
  for (auto& o : observers) o(level, target, message, fields);
}

int add_observer(Observer observer) {
  auto& s = sub();
  std::lock_guard lk(s.mu);
  // Ids count up from 1 and are not reused after removal, so an old id can't remove a newer
  // observer.
  int id = s.next_id++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void remove_observer(int id) {
  auto& s = sub();
  std::lock_guard lk(s.mu);
  // An unknown or already removed id erases nothing, so calling this twice does no harm.
  s.observers.erase(id);
}

}  // namespace base::trace
