#pragma once
// Deep links: URLs of the app's own scheme handed to the process on its
// command line (at start, or by a second launch over the session bus).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class DeepLinks {
 public:
  explicit DeepLinks(std::string scheme);

  // The arguments that are URLs of the scheme ("<scheme>:..."; the scheme is
  // compared without regard to case), in order. Arguments with control
  // characters or longer than 8 KiB are not links.
  std::vector<std::string> extract(const std::vector<std::string>& args) const;

  // The links of the process's own command line; null when there were none.
  void set_started_with(std::vector<std::string> urls);
  std::optional<std::vector<std::string>> started_with() const;

  const std::string& scheme() const { return scheme_; }

 private:
  std::string scheme_;
  mutable std::mutex mu_;
  std::vector<std::string> started_with_;
};

}  // namespace shell
