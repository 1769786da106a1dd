/*
 * Resolves the per-user paths, narrows file permissions and owns the objects that one run shares.
 * Events go through emit() to whichever sink is set at that moment. Shutdown runs the hooks, waits
 * for the dispatcher and then stops the runtime.
 */
#include "app/context.hpp"

#include <cstdlib>

namespace app {

void make_private_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void make_private_file(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(file, ec))
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
}

Paths Paths::resolve(const std::string& app_identifier) {
  Paths p;
  // A relative XDG_DATA_HOME is skipped, as the XDG rules ask. With HOME=/home/u the fallback is
  // /home/u/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
    p.local_data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    p.local_data = std::filesystem::path(home) / ".local" / "share";
  } else {
    p.local_data = ".";
  }
  p.app_dir = p.local_data / app_identifier;
  p.log_file = p.app_dir / "logs" / "brindlecot-desktop.log";
  // Read at start: once an update has replaced the file, /proc/self/exe
  // names the old, deleted one.
  std::error_code ec;
  p.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return p;
}

AppContext::AppContext(AppConfig config, Paths paths,
                       std::shared_ptr<credentials::CredentialStore> store)
    : config_(std::move(config)),
      paths_(std::move(paths)),
      dispatcher_(runtime_),
      store_(std::move(store)) {}

AppContext::~AppContext() {
  shutdown();
}

void AppContext::set_event_sink(std::shared_ptr<shell::EventSink> sink) {
  std::lock_guard lk(sink_mu_);
  sink_ = std::move(sink);
}

std::optional<std::string> AppContext::emit(std::string_view event, const base::json& payload) {
  std::shared_ptr<shell::EventSink> sink;
  {
    std::lock_guard lk(sink_mu_);
    // The pointer is copied under the lock and used outside it. The sink then stays alive if it is
    // replaced meanwhile, and a sink that calls back into the context does not deadlock on
    // sink_mu_.
    sink = sink_;
  }
  if (!sink) return std::string("no window is listening for events");
  return sink->emit(event, payload);
}

void AppContext::before_shutdown(std::function<void()> hook) {
  std::lock_guard lk(hooks_mu_);
  shutdown_hooks_.push_back(std::move(hook));
}

void AppContext::shutdown() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(hooks_mu_);
    // Taking the hooks out empties the list, so the destructor's call after an explicit shutdown()
    // does not run them twice.
    hooks.swap(shutdown_hooks_);
  }
  for (auto& hook : hooks) hook();
  dispatcher_.wait_idle();
  runtime_.shutdown();
}

}  // namespace app
