/*
 * Checks the session values sent by the page, stores them in the outbox state and restarts
 * delivery of waiting rows. The set command runs these in a fixed order: find the state, validate
 * and store, then resume, since resuming needs the token just stored. The clear command only
 * empties the session. Failures go back to the page as JSON errors.
 */
#include "outbox/session_commands.hpp"

#include "base/http.hpp"
#include "outbox/drain.hpp"

namespace outbox {

namespace {
// True for an empty string as well as one made only of whitespace, as neither holds a character
// outside the set.
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

bool acceptable_service_url(const std::string& url, UrlRule rule) {
  return base::secure_or_loopback_url(url, rule.loopback_http);
}

// Checks run in order and the first failure returns before anything is stored, so a rejected call
// leaves the earlier session as it was. On success the four values are replaced together.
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

// The service's members are shared pointers that may be null, so each one used here is tested
// before the token is asked for.
void resume_for_session(const OutboxService& service) {
  if (service.state && service.drains && service.transports && service.state->access_token()) {
    resume_pending(service.drains, service.state, *service.transports);
  }
}

void register_session_commands(shell::Dispatcher& d,
                               std::shared_ptr<const OutboxServiceHolder> service, UrlRule rule) {
  using shell::Required;
  // The handler captures the holder, not the service, so it can be registered before the store has
  // opened. While opening is under way, state() can block for up to kOpeningWait.
  d.add(
      "bda_set_session_context",
      [service, rule](std::string account_id, std::string access_token, std::string data_plane_url,
                      std::string supabase_url) -> shell::Outcome {
        auto state = service->state();
        if (!state) return shell::err(state.error().to_json());
        auto r = set_session_context(**state, account_id, access_token, data_plane_url,
                                     supabase_url, rule);
        if (!r) return shell::err(r.error().to_json());
        // state() yields only the state; resuming also needs the drains and transports, so the
        // whole service is fetched.
        if (auto held = service->get()) resume_for_session(*held);
        return shell::ok();
      },
      Required<std::string>{"accountId"}, Required<std::string>{"accessToken"},
      Required<std::string>{"dataPlaneUrl"}, Required<std::string>{"supabaseUrl"});
  d.add("bda_clear_session_context", [service]() -> shell::Outcome {
    // With no state there is no session to clear, so the command answers ok either way.
    if (auto state = service->state()) (*state)->clear_account();
    return shell::ok();
  });
}

}  // namespace outbox
