#pragma once
// Process start shared by the windowed and the headless front ends.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/context.hpp"
#include "outbox/state.hpp"
#include "shell/facilities.hpp"

namespace app {

using VaultSalt = std::array<uint8_t, 16>;

// Reads app_dir/vault_salt when it holds exactly 16 bytes; otherwise draws a
// new salt and tries to write it (write errors are ignored). Nullopt only
// when the random source fails.
std::optional<VaultSalt> load_or_create_vault_salt(const std::filesystem::path& app_dir);

// Removes the webview's cache directory when the version marker differs
// from `version`, then writes the marker. Every error is ignored.
void clear_stale_webview_cache(const std::filesystem::path& app_dir, const std::string& version);

struct StartOptions {
  bool headless = false;
};

// Starts the periodic jobs; a failure is logged and the app goes on.
void start_background_scheduler(AppContext& ctx);

// Opens the encrypted outbox (or records why it is disabled), runs the
// recovery sweep and starts the reaper.
std::shared_ptr<outbox::OutboxState> open_outbox(AppContext& ctx);

// Everything of the setup step that is not window, tray or webview.
void run_background_setup(AppContext& ctx);

struct RunOutcome {
  int exit_code = 0;
  // The web client asked for a restart: exec the installed program again
  // once the runtime has stopped.
  bool restart = false;
};

// The facilities every front end offers: key-value stores, deep links, the
// app's identity, the updater and the secret vault. `restart` ends the run
// with a restart.
shell::Facilities common_facilities(AppContext& ctx, const VaultSalt& salt,
                                    std::function<void()> restart);

// Headless front end: JSON lines on stdin/stdout until end of input.
RunOutcome run_headless(AppContext& ctx, const VaultSalt& salt);

}  // namespace app
