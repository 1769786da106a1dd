#pragma once
// What the webview may load and where links may lead. Pure functions, so the
// rules are tested without a display.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The scheme and host the embedded web client is served from.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct CspOptions {
  // HTTPS and secure WebSocket hosts under this domain may be reached.
  std::string service_domain;
  // Extra origins the page may connect to (the development profile admits
  // the devstack's loopback servers), for example "http://127.0.0.1:*".
  std::vector<std::string> extra_connect_origins;
};

std::string content_security_policy(const CspOptions& options);

// True when `uri` is a page of the embedded web client.
bool is_app_uri(std::string_view uri);

enum class Navigation {
  Allow,         // load it in the webview
  OpenExternal,  // refuse it here and hand it to the system's handler
  Refuse,        // refuse it silently
};

// Decides a navigation of the webview (any frame) to `uri`. Pages of the app
// load, and so do pages of `extra_origins` ("http://127.0.0.1:8080"; the
// product has none, tests of the bridge's origin checks use one); http, https
// and mailto links the user followed open in the system browser; everything
// else is refused.
Navigation decide_navigation(std::string_view uri, bool user_gesture,
                             const std::vector<std::string>& extra_origins = {});

// True for the URL schemes the opener hands to the system: http, https, mailto.
bool is_openable_url(std::string_view url);

}  // namespace shell
