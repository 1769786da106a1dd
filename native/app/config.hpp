#pragma once
// The build profile's settings, with the development-only override file.

#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace app {

class AppConfig {
 public:
  // The profile compiled into this build.
  static AppConfig defaults();
  // Defaults, overridden (development builds only) by the JSON file named in
  // BRINDLECOT_CONFIG. The error names the file and the offending key.
  static base::Result<AppConfig, std::string> load();
  // As load(), with the override path given (tests).
  static base::Result<AppConfig, std::string> load_with_override(
      const std::optional<std::string>& path, bool allow_override);

  const std::string& get(const std::string& key) const;
  const std::string& app_identifier() const { return get("app_identifier"); }
  const std::map<std::string, std::string>& all() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace app
