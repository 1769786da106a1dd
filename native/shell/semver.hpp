#pragma once
// Semantic versions (semver.org 2.0): parsing and precedence.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  // Build metadata is parsed and ignored for precedence.

  // Accepts an optional leading "v".
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
  return std::is_lt(compare(a, b));
}

}  // namespace shell
