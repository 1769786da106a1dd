#pragma once
// Everything the product wires together at start: configuration, paths, the
// runtime, the dispatcher, the shared-object registry and the event sink of
// whichever front end runs (webview or headless).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "credentials/store.hpp"
#include "outbox/service.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "shell/bridge/events.hpp"

namespace app {

inline constexpr const char* kLogTarget = "brindlecot_desktop_lib";

// Creates `dir` (and its parents) when missing, and leaves it readable by
// its owner only (0700), also when it already existed. Failures are left to
// whoever uses the directory next.
void make_private_dir(const std::filesystem::path& dir);
// Leaves an existing file readable by its owner only (0600).
void make_private_file(const std::filesystem::path& file);

struct Paths {
  std::filesystem::path local_data;  // XDG data home, "." when unknown
  std::filesystem::path app_dir;     // local_data / app identifier
  std::filesystem::path log_file;    // app_dir / "logs" / ...
  std::filesystem::path executable;  // the installed program (empty when unknown)

  static Paths resolve(const std::string& app_identifier);
};

class AppContext {
 public:
  // `store` is the credential store of this run (the kernel keyring in the
  // program, a memory store in tests).
  AppContext(AppConfig config, Paths paths, std::shared_ptr<credentials::CredentialStore> store);
  ~AppContext();

  const AppConfig& config() const { return config_; }
  const Paths& paths() const { return paths_; }
  base::Runtime& runtime() { return runtime_; }
  shell::Dispatcher& dispatcher() { return dispatcher_; }
  // The outbox's service, set once the outbox has opened.
  const std::shared_ptr<outbox::OutboxServiceHolder>& outbox_service() const {
    return outbox_service_;
  }
  const std::shared_ptr<credentials::CredentialStore>& credential_store() const { return store_; }

  // The front end's event sink; events emitted before it is set are lost
  // with a failure text.
  void set_event_sink(std::shared_ptr<shell::EventSink> sink);
  std::optional<std::string> emit(std::string_view event, const base::json& payload);

  // Stops background work and waits for it; called once before exit.
  // Hooks added with before_shutdown run first (for example to end calls
  // that would otherwise keep the wait going).
  void shutdown();
  void before_shutdown(std::function<void()> hook);

 private:
  AppConfig config_;
  Paths paths_;
  base::Runtime runtime_;
  shell::Dispatcher dispatcher_;
  std::shared_ptr<outbox::OutboxServiceHolder> outbox_service_ =
      std::make_shared<outbox::OutboxServiceHolder>();
  std::shared_ptr<credentials::CredentialStore> store_;
  std::mutex sink_mu_;
  std::shared_ptr<shell::EventSink> sink_;
  std::mutex hooks_mu_;
  std::vector<std::function<void()>> shutdown_hooks_;
};

}  // namespace app
