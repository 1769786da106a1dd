#pragma once
// The commands through which the web client sets and clears the outbox's
// session context (account, access token, data-plane and backend URLs).

#include <memory>
#include <string>

#include "outbox/state.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "shell/bridge/state_registry.hpp"

namespace outbox {

// The shared OutboxState, or Disabled when start-up registered none.
Result<std::shared_ptr<OutboxState>> state_from(const shell::StateRegistry& registry);

Result<base::Unit> set_session_context(OutboxState& state, const std::string& account_id,
                                       const std::string& access_token,
                                       const std::string& data_plane_url,
                                       const std::string& supabase_url);

void register_session_commands(shell::Dispatcher& dispatcher, const shell::StateRegistry& registry);

}  // namespace outbox
