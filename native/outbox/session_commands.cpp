#include "outbox/session_commands.hpp"

#include <cctype>
#include <string_view>

namespace outbox {

namespace {
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

bool starts_with_lower(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool acceptable_service_url(const std::string& url, UrlRule rule) {
  if (starts_with_lower(url, "https://")) return url.size() > 8;
  if (!rule.loopback_http || !starts_with_lower(url, "http://")) return false;
  // The authority ends at the first "/", "?" or "#"; no user part allowed.
  auto rest = url.substr(7);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return false;
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == loopback) return true;
    if (host.size() > loopback.size() && host.compare(0, loopback.size(), loopback) == 0 &&
        host[loopback.size()] == ':' &&
        host.find_first_not_of("0123456789", loopback.size() + 1) == std::string::npos)
      return true;
  }
  return false;
}

Result<std::shared_ptr<OutboxState>> state_from(const shell::StateRegistry& registry) {
  auto s = registry.get<OutboxState>();
  if (!s) return base::fail(BdaOutboxError::disabled("outbox state is not initialised"));
  return s;
}

Result<base::Unit> set_session_context(OutboxState& state, const std::string& account_id,
                                       const std::string& access_token,
                                       const std::string& data_plane_url,
                                       const std::string& supabase_url, UrlRule rule) {
  if (blank(account_id))
    return base::fail(BdaOutboxError::invalid_argument("account_id must be non-empty"));
  if (blank(access_token))
    return base::fail(BdaOutboxError::invalid_argument("access_token must be non-empty"));
  if (blank(data_plane_url)) {
    return base::fail(BdaOutboxError::invalid_argument("data_plane_url must be non-empty"));
  }
  if (blank(supabase_url))
    return base::fail(BdaOutboxError::invalid_argument("supabase_url must be non-empty"));
  // The URLs are not echoed: they come from the page and may carry anything.
  if (!acceptable_service_url(data_plane_url, rule))
    return base::fail(BdaOutboxError::invalid_argument("data_plane_url must be an https address"));
  if (!acceptable_service_url(supabase_url, rule))
    return base::fail(BdaOutboxError::invalid_argument("supabase_url must be an https address"));
  state.set_session({account_id, access_token, data_plane_url, supabase_url});
  return base::Unit{};
}

void register_session_commands(shell::Dispatcher& d, const shell::StateRegistry& registry,
                               UrlRule rule) {
  using shell::Required;
  d.add(
      "bda_set_session_context",
      [&registry, rule](std::string account_id, std::string access_token,
                        std::string data_plane_url, std::string supabase_url) -> shell::Outcome {
        auto state = state_from(registry);
        if (!state) return shell::err(state.error().to_json());
        auto r = set_session_context(**state, account_id, access_token, data_plane_url,
                                     supabase_url, rule);
        if (!r) return shell::err(r.error().to_json());
        return shell::ok();
      },
      Required<std::string>{"accountId"}, Required<std::string>{"accessToken"},
      Required<std::string>{"dataPlaneUrl"}, Required<std::string>{"supabaseUrl"});
  d.add("bda_clear_session_context", [&registry]() -> shell::Outcome {
    if (auto state = registry.get<OutboxState>()) state->clear_account();
    return shell::ok();
  });
}

}  // namespace outbox
