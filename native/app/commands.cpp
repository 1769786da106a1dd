#include "app/commands.hpp"

namespace app {

void register_commands(AppContext& /*ctx*/) {
  // Module command tables are added here as each module lands.
}

}  // namespace app
