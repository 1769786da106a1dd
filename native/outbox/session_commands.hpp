#pragma once
// The commands through which the web client sets and clears the outbox's
// session context (account, access token, data-plane and backend URLs).

#include <memory>
#include <string>

#include "outbox/service.hpp"
#include "outbox/state.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace outbox {

// Which service addresses the context accepts: the access token goes to
// them, so only https, and plain http to this machine's own loopback
// servers when `loopback_http` is set (development builds, the devstack).
struct UrlRule {
  bool loopback_http = false;
};

// True when `url` may receive the user's token under `rule`.
bool acceptable_service_url(const std::string& url, UrlRule rule);

Result<base::Unit> set_session_context(OutboxState& state, const std::string& account_id,
                                       const std::string& access_token,
                                       const std::string& data_plane_url,
                                       const std::string& supabase_url, UrlRule rule = {});

// Rows left from an earlier run are resumed once someone is signed in (the
// page sets the session context): resumed before that, every send would
// fail for want of a token, and a team-chat row fails at its first failure.
// Does nothing while no access token is held. Resuming again is harmless.
void resume_for_session(const OutboxService& service);

void register_session_commands(shell::Dispatcher& dispatcher,
                               std::shared_ptr<const OutboxServiceHolder> service,
                               UrlRule rule = {});

}  // namespace outbox
