/*
 * Picks the app's own links out of a list of arguments and keeps those the process was started
 * with, under a mutex, for later readers.
 */
#include "shell/deep_links.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

DeepLinks::DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}

std::vector<std::string> DeepLinks::extract(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  const std::string prefix = scheme_ + ":";
  for (const auto& arg : args) {
    // A bare "abc:" is no link, as something must follow the prefix. The length check also keeps
    // std::equal below from reading past the end of `arg`.
    if (arg.size() <= prefix.size() || arg.size() > 8192) continue;
    bool same = std::equal(prefix.begin(), prefix.end(), arg.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
    if (!same) continue;
    if (std::any_of(arg.begin(), arg.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      continue;
    urls.push_back(arg);
  }
  return urls;
}

void DeepLinks::set_started_with(std::vector<std::string> urls) {
  std::lock_guard lk(mu_);
  started_with_ = std::move(urls);
}

std::optional<std::vector<std::string>> DeepLinks::started_with() const {
  std::lock_guard lk(mu_);
  if (started_with_.empty()) return std::nullopt;
  // Returns a copy made under the lock; reading does not use the links up.
  return started_with_;
}

}  // namespace shell
