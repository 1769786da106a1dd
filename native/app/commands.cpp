/*
 * Hands each feature module the context's one dispatcher so that it can add its commands there.
 * The keychain and the set of active streams are made here and passed on as shared pointers. The
 * outbox groups all get the same service holder rather than the service itself, which is set only
 * once the outbox has opened.
 */
#include "app/commands.hpp"

#include "base/clock.hpp"
#include "brindlecot/build_config.hpp"
#include "credentials/commands.hpp"
#include "gateway/gateway.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection.hpp"
#include "outbox/local_copy_commands.hpp"
#include "outbox/reconcile.hpp"
#include "outbox/session_commands.hpp"

namespace app {

void register_commands(AppContext& ctx) {
  auto keychain = std::make_shared<credentials::Keychain>(
      ctx.credential_store(), ctx.config().app_identifier(), ctx.runtime());
  credentials::register_commands(ctx.dispatcher(), keychain);
  // The gateway's commands and the shutdown hook must see the same object. The hook captures a
  // copy of the pointer, so it stays valid after this function has returned.
  auto streams = std::make_shared<gateway::ActiveStreams>();
  gateway::register_commands(ctx.dispatcher(),
                             {.gateway_base_url = ctx.config().get("gateway_base_url"),
                              .web_service_url = ctx.config().get("web_service_url"),
                              .version = std::string(build_config::kVersion)},
                             streams);
  // Quitting does not wait for an answer still streaming.
  ctx.before_shutdown([streams] { streams->stop_all(); });
  // The devstack serves plain http on loopback; release builds send the token over https only.
  outbox::register_session_commands(ctx.dispatcher(), ctx.outbox_service(),
                                    {.loopback_http = build_config::kDevelopment});
  outbox::register_outbox_commands(ctx.dispatcher(), ctx.outbox_service());
  outbox::register_local_copy_commands(ctx.dispatcher(), ctx.outbox_service());
  outbox::register_im_commands(ctx.dispatcher(), ctx.outbox_service(), ctx.runtime());
  outbox::register_connection_commands(ctx.dispatcher(), ctx.outbox_service());
}

}  // namespace app
