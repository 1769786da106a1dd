#pragma once
// Persistent JSON key-value stores: one file per named store in a directory
// of the app's data. Every change is written through at once (temporary
// file, then rename), so a crash leaves the old or the new file, never half
// of one. A file that does not parse is moved aside (never deleted) and the
// store starts empty. Safe to use from any thread.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace shell {

class KeyValueStores {
 public:
  explicit KeyValueStores(std::filesystem::path dir);

  // Null when the key is absent.
  base::Result<base::json, std::string> get(const std::string& store, const std::string& key);
  base::Result<base::Unit, std::string> set(const std::string& store, const std::string& key,
                                            base::json value);
  // True when the key was there.
  base::Result<bool, std::string> remove(const std::string& store, const std::string& key);
  // The whole store as one object.
  base::Result<base::json, std::string> entries(const std::string& store);
  base::Result<base::Unit, std::string> clear(const std::string& store);

  // Store names are file names: letters, digits, '.', '_' and '-', at most
  // 64 characters, not starting with '.'; "x" and "x.json" name one store.
  static bool valid_name(const std::string& store);

 private:
  base::Result<base::json*, std::string> load(const std::string& store);
  base::Result<base::Unit, std::string> save(const std::string& store, const base::json& data);
  std::filesystem::path file_of(const std::string& store) const;

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, base::json> cache_;
};

}  // namespace shell
