#pragma once
// The plain, levelled log: one line per message with its target (the module
// path of the writer). Goes to standard output (standard error in headless
// mode, where standard output carries the protocol) and to a rotating file.
// Never pass secret values here; log key names only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error };
std::string_view level_name(Level level);

struct Options {
  bool to_stderr = false;
  std::optional<std::filesystem::path> file;
  size_t max_file_bytes = 40000;
  size_t max_files = 3;
  Level min_level = Level::Debug;
};

// Installs the outputs. Safe to call again (replaces them). Until it is
// called, lines go to standard error.
void init(const Options& options);

void write(Level level, std::string_view target, std::string_view message);
inline void trace(std::string_view t, std::string_view m) {
  write(Level::Trace, t, m);
}
inline void debug(std::string_view t, std::string_view m) {
  write(Level::Debug, t, m);
}
inline void info(std::string_view t, std::string_view m) {
  write(Level::Info, t, m);
}
inline void warn(std::string_view t, std::string_view m) {
  write(Level::Warn, t, m);
}
inline void error(std::string_view t, std::string_view m) {
  write(Level::Error, t, m);
}

// Extra observers of every written line (tests, diagnostics). The returned id
// removes the observer again.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

}  // namespace base::log
