#pragma once
#include "app/context.hpp"

namespace app {

// Registers every native command the web client may call.
void register_commands(AppContext& ctx);

}  // namespace app
