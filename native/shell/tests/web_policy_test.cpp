/*
 * Pins the rules for where the web view may go, which links may be handed to the desktop, and
 * which origins the page may connect to. The first two tests are tables of addresses with the
 * expected verdict, and a failure prints the address concerned. The last compares the generated
 * policy text, so reordering its directives counts as a change.
 */
#include "shell/web_policy.hpp"

#include <gtest/gtest.h>

using shell::Navigation;

TEST(WebPolicy, NavigationStaysInsideTheApp) {
  struct Case {
    const char* uri;
    bool gesture;
    Navigation expected;
  };
  const Case cases[] = {
      {"app://localhost/index.html", false, Navigation::Allow},
      {"APP://LOCALHOST/index.html#x", false, Navigation::Allow},
      {"about:blank", false, Navigation::Allow},
      {"app://localhost.evil.example/", false, Navigation::Refuse},
      {"app://localhost@evil.example/", false, Navigation::Refuse},
      {"app://other/", false, Navigation::Refuse},
      {"https://docs.brindlecot.example/help", true, Navigation::OpenExternal},
      {"https://docs.brindlecot.example/help", false,
       Navigation::Refuse},  // scripts cannot send the user away
      {"mailto:support@brindlecot.example", true, Navigation::OpenExternal},
      {"http://127.0.0.1:8603/dashboard", true, Navigation::OpenExternal},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"data:text/html,<b>x</b>", true, Navigation::Refuse},
      {"com.brindlecot.desktop://oauth/callback", true, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::decide_navigation(c.uri, c.gesture), c.expected) << c.uri;
  }
}

TEST(WebPolicy, OpenerTakesOnlyWebAndMailLinks) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {"mailto:a@b.example", true},
      {"https://", false},
      {"https:///path", false},
      {"mailto:", false},
      {"file:///tmp/x", false},
      {"smb://host/share", false},
      {"https://a.example/\nb", false},
      {"https://a.example/ b", false},
      {"", false},
      {"/usr/bin/xterm", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(shell::is_openable_url(url), ok) << url;
}

TEST(WebPolicy, ContentSecurityPolicyAdmitsTheServiceAndExtraOrigins) {
  const auto prod = shell::content_security_policy(
      {.service_domain = "brindlecot.example", .extra_connect_origins = {}});
  EXPECT_EQ(
      prod,
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "blob:; connect-src 'self' app: "
      "https://*.brindlecot.example wss://*.brindlecot.example; object-src 'none'; frame-src "
      "'none'; form-action 'none'; base-uri 'self'");
  const auto dev = shell::content_security_policy(
      {.service_domain = "127.0.0.1",
       .extra_connect_origins = {"http://127.0.0.1:*", "ws://127.0.0.1:*"}});
  // Extra origins follow the service's own in the order given, and the closing semicolon in the
  // expected text shows that nothing comes after them.
  EXPECT_NE(
      dev.find("connect-src 'self' app: https://*.127.0.0.1 wss://*.127.0.0.1 http://127.0.0.1:* "
               "ws://127.0.0.1:*;"),
      std::string::npos);
}
