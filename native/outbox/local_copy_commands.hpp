#pragma once
// The web client's commands over the local copy of its messages: store,
// remove, search, open a conversation, wipe, and the copy's settings. They
// answer like the outbox's commands (BdaOutboxError on failure; "disabled"
// while the database is not open).

#include <memory>

#include "outbox/commands.hpp"
#include "outbox/service.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace outbox {

void register_local_copy_commands(shell::Dispatcher& dispatcher,
                                  std::shared_ptr<const OutboxServiceHolder> service,
                                  OutboxCommandDeps deps = {});

}  // namespace outbox
