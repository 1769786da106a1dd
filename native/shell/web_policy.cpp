/*
 * Decides what the page may reach and where a navigation may go, working on URI text alone, with
 * no state and no I/O. A navigation is first matched against the app's own origin, then against
 * the extra origins, and last, if the user made it, against the schemes fit for the system's
 * handler. What matches nothing is refused, so a new kind of URI stays out until a rule admits it.
 */
#include "shell/web_policy.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char c : scheme) {
    // A character outside the scheme alphabet means the colon belongs to something else: "/path:x"
    // gives an empty scheme, which matches no rule.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

bool has_control_or_space(std::string_view s) {
  // Taking bytes as unsigned keeps UTF-8 bytes from 0x80 up from looking negative and so counting
  // as controls.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string content_security_policy(const CspOptions& o) {
  std::string connect = "'self' app:";
  if (!o.service_domain.empty()) {
    // Each source brings its own leading space, since the policy separates them by spaces. The
    // wildcard covers subdomains, not the bare domain.
    connect += " https://*." + o.service_domain + " wss://*." + o.service_domain;
  }
  for (const auto& origin : o.extra_connect_origins) connect += " " + origin;
  // Images the page made itself (a conversation's file, decrypted) show as
  // blob: URLs; remote images stay out.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
         "blob:; connect-src " +
         connect + "; object-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'self'";
}

bool is_app_uri(std::string_view uri) {
  // Exactly the app's origin followed by a path: "app://localhost.evil" and
  // "app://localhost@x" are other hosts.
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (uri.size() < prefix.size()) return false;
  if (lower_scheme(uri) != kAppScheme) return false;
  std::string head(uri.substr(0, prefix.size()));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return head == prefix;
}

bool is_openable_url(std::string_view url) {
  if (url.empty() || url.size() > 8192 || has_control_or_space(url)) return false;
  const std::string scheme = lower_scheme(url);
  // "mailto:" is 7 characters, so an address must follow.
  if (scheme == "mailto") return url.size() > 7;
  if (scheme != "http" && scheme != "https") return false;
  // A host must follow: "https://" alone or "https:foo" is not a link.
  const auto rest = url.substr(scheme.size() + 1);
  return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
}

Navigation decide_navigation(std::string_view uri, bool user_gesture,
                             const std::vector<std::string>& extra_origins) {
  if (is_app_uri(uri) || uri == "about:blank") return Navigation::Allow;
  for (const auto& origin : extra_origins) {
    if (!origin.empty() && uri.size() > origin.size() && uri.substr(0, origin.size()) == origin &&
        uri[origin.size()] == '/') {
      return Navigation::Allow;
    }
  }
  if (user_gesture && is_openable_url(uri)) return Navigation::OpenExternal;
  return Navigation::Refuse;
}

}  // namespace shell
