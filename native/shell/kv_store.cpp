/*
 * Keeps each store as one JSON object in memory, backed by one file, and rewrites the whole file
 * on every change. The public operations take mu_ first and then go through load, which validates
 * the name and fills cache_ from disk on first use. Changes are built on a copy, saved, and only
 * then put in the cache, so memory never runs ahead of the file. Reads after the first load are
 * answered from the cache, so edits made to a file from outside are not noticed.
 */
#include "shell/kv_store.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace shell {

namespace fs = std::filesystem;
using base::json;

namespace {

constexpr const char* kTarget = "shell::kv_store";
constexpr size_t kMaxFileBytes = size_t{16} * 1024 * 1024;

// Strips one ".json" at most, so "x.json" becomes "x" and "x.json.json" becomes "x.json". A bare
// ".json" is left as it is.
std::string base_name(const std::string& store) {
  const std::string suffix = ".json";
  if (store.size() > suffix.size() &&
      store.compare(store.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return store.substr(0, store.size() - suffix.size());
  }
  return store;
}

}  // namespace

KeyValueStores::KeyValueStores(fs::path dir) : dir_(std::move(dir)) {}

// The allowed characters exclude '/' and the first may not be a dot, so a name cannot lead out of
// dir_.
bool KeyValueStores::valid_name(const std::string& store) {
  if (store.empty() || store.size() > 64 || store[0] == '.') return false;
  for (unsigned char c : store) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return base_name(store) != "";
}

fs::path KeyValueStores::file_of(const std::string& store) const {
  return dir_ / (base_name(store) + ".json");
}

// Expects the caller to hold mu_. The returned pointer refers to the entry inside cache_, which a
// std::map keeps in place when others are added, so it may be used until the lock is released.
base::Result<json*, std::string> KeyValueStores::load(const std::string& store) {
  if (!valid_name(store)) return base::fail("invalid store name `" + store + "`");
  const std::string name = base_name(store);
  // Keyed by the stripped name, so "x" and "x.json" share one entry; with two entries, each save
  // would overwrite the other's changes.
  if (auto it = cache_.find(name); it != cache_.end()) return &it->second;

  json data = json::object();
  const fs::path path = file_of(store);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = base::read_file(path, kMaxFileBytes, "cannot read store `" + name + "`");
    auto parsed = text ? base::parse(*text) : std::nullopt;
    if (parsed && parsed->is_object()) {
      data = std::move(*parsed);
    } else {
      // Keep the damaged (or oversized) file for whoever wants to look at
      // it; the store itself must stay usable.
      fs::path aside = path;
      aside += ".corrupt-" + std::to_string(base::now_ms());
      fs::rename(path, aside, ec);
      base::log::warn(kTarget, "store `" + name + "` did not parse; moved aside to " +
                                   aside.filename().string());
    }
  }
  auto [it, _] = cache_.emplace(name, std::move(data));
  return &it->second;
}

base::Result<base::Unit, std::string> KeyValueStores::save(const std::string& store,
                                                           const json& data) {
  std::error_code ec;
  // The error code goes unread because the write below fails and reports it when the directory is
  // missing.
  fs::create_directories(dir_, ec);
  return base::replace_file(file_of(store), base::dump(data), 0600,
                            "cannot write store `" + base_name(store) + "`");
}

base::Result<json, std::string> KeyValueStores::get(const std::string& store,
                                                    const std::string& key) {
  std::lock_guard lk(mu_);
  auto data = load(store);
  if (!data) return base::fail(data.error());
  // A key stored with the value null gives the same answer as an absent key.
  auto it = (*data)->find(key);
  return it == (*data)->end() ? json(nullptr) : *it;
}

base::Result<base::Unit, std::string> KeyValueStores::set(const std::string& store,
                                                          const std::string& key, json value) {
  std::lock_guard lk(mu_);
  auto data = load(store);
  if (!data) return base::fail(data.error());
  // Changing a copy means a failed save leaves the cached object as it was, still matching the
  // file.
  json next = **data;
  next[key] = std::move(value);
  auto saved = save(store, next);
  if (!saved) return saved;
  **data = std::move(next);
  return base::Unit{};
}

base::Result<bool, std::string> KeyValueStores::remove(const std::string& store,
                                                       const std::string& key) {
  std::lock_guard lk(mu_);
  auto data = load(store);
  if (!data) return base::fail(data.error());
  // An absent key is no error and causes no write.
  if (!(*data)->contains(key)) return false;
  json next = **data;
  next.erase(key);
  auto saved = save(store, next);
  if (!saved) return base::fail(saved.error());
  **data = std::move(next);
  return true;
}

base::Result<json, std::string> KeyValueStores::entries(const std::string& store) {
  std::lock_guard lk(mu_);
  auto data = load(store);
  if (!data) return base::fail(data.error());
  return **data;
}

base::Result<base::Unit, std::string> KeyValueStores::clear(const std::string& store) {
  std::lock_guard lk(mu_);
  auto data = load(store);
  if (!data) return base::fail(data.error());
  // The file stays in place, holding an empty object.
  auto saved = save(store, json::object());
  if (!saved) return saved;
  **data = json::object();
  return base::Unit{};
}

}  // namespace shell
