/*
 * Builds the settings map from the compiled-in profile and, where overrides are allowed, lays a
 * JSON object of strings over it. The overrides go into a local copy, so a bad key or value yields
 * an error and no half-applied configuration. The defaults supply the full key set, which is why
 * an override can change a setting but not add one.
 */
#include "app/config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json.hpp"
#include "brindlecot/build_config.hpp"

namespace app {

AppConfig AppConfig::defaults() {
  AppConfig c;
  for (const auto& s : build_config::kSettings)
    c.values_[std::string(s.key)] = std::string(s.value);
  return c;
}

base::Result<AppConfig, std::string> AppConfig::load() {
  std::optional<std::string> path;
  // An empty variable counts as unset and leaves the plain defaults.
  if (const char* p = std::getenv("BRINDLECOT_CONFIG"); p && *p) path = p;
  return load_with_override(path, build_config::kDevelopment);
}

base::Result<AppConfig, std::string> AppConfig::load_with_override(
    const std::optional<std::string>& path, bool allow_override) {
  AppConfig c = defaults();
  if (!path) return c;
  // A path is refused and not silently ignored, so the user learns that the file had no effect.
  if (!allow_override) {
    return base::fail(std::string("BRINDLECOT_CONFIG is only honoured by development builds"));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return base::fail("cannot read configuration override " + *path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string error;
  auto doc = base::parse(ss.str(), &error);
  if (!doc) return base::fail("configuration override " + *path + " is not JSON: " + error);
  if (!doc->is_object())
    return base::fail("configuration override " + *path + " must be an object");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!c.values_.count(it.key())) {
      return base::fail("configuration override " + *path + ": unknown setting '" + it.key() + "'");
    }
    if (!it->is_string()) {
      return base::fail("configuration override " + *path + ": setting '" + it.key() +
                        "' must be a string");
    }
    c.values_[it.key()] = it->get<std::string>();
  }
  return c;
}

const std::string& AppConfig::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("unknown setting " + key);
  return it->second;
}

}  // namespace app
