/*
 * Parses version texts strictly and orders the results. parse cuts off the build metadata, then
 * the pre-release, and checks what is left as three numbers; any malformed part makes the whole
 * text invalid. compare relies on those checks, since it orders numeric identifiers as strings
 * without converting them.
 */
#include "shell/semver.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

namespace shell {

namespace {

bool numeric(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Refuses leading zeros ("0" itself is fine) and values that do not fit in unsigned long long.
std::optional<unsigned long long> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Empty parts are kept, so "1..2" gives three parts and an empty text gives one; the callers'
// checks then reject them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // The '+' must be looked for first, because build metadata may itself contain '-'.
  // "1.2.3-rc-1+b-7" splits into build "b-7", then pre-release "rc-1" at the first dash, then
  // "1.2.3".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  SemVer v{*ma, *mi, *pa, {}};
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      // An all-digit identifier must also pass number, so "rc.01" is refused while "rc.0a" is
      // accepted.
      if (!identifier(part) || (numeric(part) && !number(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  return v;
}

// Leaves out a leading "v" and build metadata, so "v1.2.3+b7" comes back as "1.2.3".
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  return s;
}

// Versions that differ only in build metadata compare equal, as parse does not keep it.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      std::is_neq(c))
    return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first differing identifier decides. For "rc.9" and "rc.10", "rc" ties, then "9" is shorter
  // than "10" and ranks lower, where plain text order would put it higher.
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = numeric(x), yn = numeric(y);
    if (xn && yn) {
      auto c = x.size() <=> y.size();  // no leading zeros, so length orders numbers
      if (std::is_eq(c)) c = x <=> y;
      if (std::is_neq(c)) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes: "1.0.0-1" comes before
      // "1.0.0-alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; std::is_neq(c)) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace shell
