#pragma once
#include <string_view>

namespace app {

// The application icon (PNG), linked into the program.
std::string_view app_icon_png();

}  // namespace app
