#pragma once
// The windowed front end: the desktop shell with the product's window,
// tray, facilities and setup sequence.

#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/startup.hpp"

namespace app {

// `automation`: allow WebKitWebDriver to drive the webview (development
// builds only; ignored otherwise).
RunOutcome run_desktop(AppContext& ctx, const VaultSalt& salt, int argc, char** argv,
                       bool automation);

// Development builds register their own executable as the handler of the
// app's URL scheme on first run, so sign-in callbacks reach them.
void register_url_scheme_for_development(const AppContext& ctx);

}  // namespace app
