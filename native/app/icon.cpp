/*
 * Returns a view of the icon bytes between two linked symbols, without copying them.
 */
#include "app/icon.hpp"

extern "C" const char brindlecot_app_icon_begin[];
extern "C" const char brindlecot_app_icon_end[];

namespace app {

std::string_view app_icon_png() {
  return {brindlecot_app_icon_begin,
          static_cast<size_t>(brindlecot_app_icon_end - brindlecot_app_icon_begin)};
}

}  // namespace app
