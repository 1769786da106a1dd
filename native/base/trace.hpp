#pragma once
// Structured diagnostic events with a target, a level, a message and named
// fields, filtered by directives such as "app=info,outbox=debug" (each
// directive: target prefix = most verbose level enabled; a bare level sets
// the default for targets no directive names). Separate from the plain log:
// events go only to the console, never to the log file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace base::trace {

using Level = base::log::Level;
using Field = std::pair<std::string, std::string>;

class Filter {
 public:
  // Nullopt when the text is not a valid directive list.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;                // empty: default directive
    std::optional<Level> max_verbose;  // nullopt: "off"
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide subscriber. A second call is ignored.
// Returns false when one was already installed.
bool install(Filter filter, bool to_stderr);
bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields = {});

// Observers see every enabled event (tests use them).
using Observer = std::function<void(Level, std::string_view target, std::string_view message,
                                    const std::vector<Field>& fields)>;
int add_observer(Observer observer);
void remove_observer(int id);

}  // namespace base::trace
