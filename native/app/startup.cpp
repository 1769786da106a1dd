#include "app/startup.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "app/commands.hpp"
#include "base/crypto.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "scheduler/scheduler.hpp"
#include "base/trace.hpp"
#include "shell/bridge/headless.hpp"

namespace app {

namespace fs = std::filesystem;

std::optional<VaultSalt> load_or_create_vault_salt(const fs::path& app_dir) {
  const fs::path path = app_dir / "vault_salt";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.size() == 16) {
        VaultSalt salt;
        std::copy(bytes.begin(), bytes.end(), salt.begin());
        return salt;
      }
    }
  }
  VaultSalt salt;
  if (!base::OsRandom::instance().fill(salt.data(), salt.size())) return std::nullopt;
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(salt.data()), salt.size());
  return salt;
}

void clear_stale_webview_cache(const fs::path& app_dir, const std::string& version) {
  const fs::path marker = app_dir / ".webview_version";
  std::string current;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto first = current.find_first_not_of(" \t\r\n\f\v");
  auto last = current.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = first == std::string::npos ? "" : current.substr(first, last - first + 1);
  if (trimmed == version) return;
  std::error_code ec;
  if (fs::exists(app_dir / "EBWebView", ec)) fs::remove_all(app_dir / "EBWebView", ec);
  fs::create_directories(app_dir, ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out << version;
}

void start_background_scheduler(AppContext& ctx) {
  scheduler::TokenCheckDeps deps{
      .store = ctx.credential_store(),
      .service = ctx.config().app_identifier(),
      .emit = [&ctx](const std::string& event, const base::json& payload) { return ctx.emit(event, payload); },
      .now_secs = [] { return base::now_secs(); },
  };
  auto s = scheduler::start_scheduler(ctx.runtime(), std::move(deps));
  if (!s) {
    base::trace::event(base::trace::Level::Error, kLogTarget, "failed to start background scheduler",
                       {{"error", s.error()}});
  }
}

void run_background_setup(AppContext& ctx) {
  // Outbox, drain workers, transports and connection tracking are started
  // here as those modules land.
  start_background_scheduler(ctx);
}

int run_headless(AppContext& ctx) {
  auto bridge = std::make_shared<shell::HeadlessBridge>(ctx.dispatcher(), std::cout);
  ctx.set_event_sink(bridge);
  register_commands(ctx);
  run_background_setup(ctx);
  std::ios::sync_with_stdio(false);
  bridge->run(std::cin);
  ctx.shutdown();
  return 0;
}

}  // namespace app
