#include "app/commands.hpp"

#include "credentials/commands.hpp"

namespace app {

void register_commands(AppContext& ctx) {
  auto keychain = std::make_shared<credentials::Keychain>(ctx.credential_store(),
                                                          ctx.config().app_identifier(), ctx.runtime());
  credentials::register_commands(ctx.dispatcher(), keychain);
}

}  // namespace app
