/*
 * Holds the start-up work that both front ends share, and the headless front end itself. The
 * background setup opens the outbox, builds transports, drains and a connection tracker around its
 * state, publishes them through the service holder, resumes the session and then starts the
 * scheduler. The outbox loops receive a stop token, through which the runtime can ask them to end.
 * An outbox that fails to open does not stop the start: its state carries the reason, and the
 * other parts are built around it all the same.
 */
#include "app/startup.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "app/commands.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/trace.hpp"
#include "brindlecot/build_config.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection.hpp"
#include "outbox/drain.hpp"
#include "outbox/pool.hpp"
#include "outbox/recovery.hpp"
#include "outbox/session_commands.hpp"
#include "outbox/state.hpp"
#include "outbox/writeback.hpp"
#include "scheduler/scheduler.hpp"
#include "shell/bridge/headless.hpp"
#include "shell/facilities.hpp"

namespace app {

namespace fs = std::filesystem;

// Returns the stored salt only when the file holds exactly 16 bytes; a missing file, or one of 15
// or 17 bytes, leads to a fresh salt. The vault is built with this value, so a new salt means that
// keys derived with the former one cannot be derived again. Only a failure of the random source
// gives nullopt.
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

// Deletes the webview's directory when the recorded version differs from the running one. Versions
// are compared for equality only, so going back to an older build clears it as well. A missing
// marker reads as empty and counts as a difference.
void clear_stale_webview_cache(const fs::path& app_dir, const std::string& version) {
  const fs::path marker = app_dir / ".webview_version";
  std::string current;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Surrounding whitespace is ignored: for "1.2.3" followed by a newline, first is 0 and last is
  // 4, so substr takes five characters. A blank file finds nothing and becomes the empty string.
  auto first = current.find_first_not_of(" \t\r\n\f\v");
  auto last = current.find_last_not_of(" \t\r\n\f\v");
  std::string trimmed = first == std::string::npos ? "" : current.substr(first, last - first + 1);
  if (trimmed == version) return;
  std::error_code ec;
  if (fs::exists(app_dir / "EBWebView", ec)) fs::remove_all(app_dir / "EBWebView", ec);
  fs::create_directories(app_dir, ec);
  // The marker is written after the removal, so a run that ends between the two clears the
  // directory again next time.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out << version;
}

// The emit callback goes through the context, so each event reaches the sink that is current at
// that moment. A scheduler that cannot start is logged and the program goes on without it.
void start_background_scheduler(AppContext& ctx) {
  scheduler::TokenCheckDeps deps{
      .store = ctx.credential_store(),
      .service = ctx.config().app_identifier(),
      .emit = [&ctx](const std::string& event,
                     const base::json& payload) { return ctx.emit(event, payload); },
      .now_secs = [] { return base::now_secs(); },
  };
  auto s = scheduler::start_scheduler(ctx.runtime(), std::move(deps));
  if (!s) {
    base::trace::event(base::trace::Level::Error, kLogTarget,
                       "failed to start background scheduler", {{"error", s.error()}});
  }
}

namespace {

// Outbox events go to the web client; a failure to deliver one is only
// logged, the caller never sees it.
class UiEventEmitter final : public outbox::OutboxEmitter {
 public:
  explicit UiEventEmitter(AppContext& ctx) : ctx_(ctx) {}
  void emit(const std::string& event, const base::json& payload) override {
    if (auto err = ctx_.emit(event, payload)) {
      base::log::warn(kLogTarget, "[outbox] emit " + event + " failed: " + *err);
    }
  }

 private:
  // Not owned; the context has to outlive the outbox state that holds this emitter.
  AppContext& ctx_;
};

}  // namespace

namespace {

// The AI probe's period: the setting in milliseconds, 10 s when it does not
// read as a number, never under 100 ms.
std::chrono::milliseconds probe_interval(const std::string& setting) {
  try {
    size_t used = 0;
    // stoll stops at the first character it cannot read, so used shows whether the whole text was
    // a number. "250" gives 250 ms, "50" is raised to 100 ms, and "5s" leaves used at 1 and falls
    // through to 10 s. Empty or out-of-range text throws and ends at 10 s too.
    long long ms = std::stoll(setting, &used);
    if (used == setting.size()) return std::chrono::milliseconds(std::max(ms, 100LL));
  } catch (const std::exception&) {
  }
  return std::chrono::seconds(10);
}

}  // namespace

// Returns a state in either case: around the pool when it opened, otherwise around the error text.
// The backend key and the emitter are set on both kinds, while the reaper loop runs only when
// there is a pool.
std::shared_ptr<outbox::OutboxState> open_outbox(AppContext& ctx) {
  outbox::OpenOptions options{.data_dir = outbox::default_data_dir(),
                              .store = ctx.credential_store(),
                              .app_identifier = ctx.config().app_identifier(),
                              .settings = {},
                              .now_secs = [] { return base::now_secs(); }};
  auto pool = outbox::open_pool_blocking(options);
  std::shared_ptr<outbox::OutboxState> state;
  if (pool) {
    // This has to run before anything drains. No send of this process is under way yet, so rows
    // marked in_flight here are taken as leftovers and go back to pending; run later, it could
    // reset rows that are really being sent. A failed sweep is only logged, and the outbox stays
    // in use.
    auto reset = outbox::recovery::reset_in_flight_on_startup(**pool);
    if (!reset) {
      base::log::warn(kLogTarget, "[outbox] recovery sweep failed: " + reset.error().text());
    } else if (*reset > 0) {
      base::log::info(kLogTarget, "[outbox] recovery reset " + std::to_string(*reset) +
                                      " in_flight rows to pending");
    }
    state = std::make_shared<outbox::OutboxState>(*pool);
  } else {
    base::log::warn(kLogTarget,
                    "[outbox] provisioning failed, outbox disabled: " + pool.error().text());
    state = std::make_shared<outbox::OutboxState>(pool.error().text());
  }
  state->set_backend_key(ctx.config().get("backend_anon_key"));
  state->set_emitter(std::make_shared<UiEventEmitter>(ctx));
  if (pool) {
    // The loop holds its own pointers to the pool and the state, so it does not depend on the
    // caller keeping them.
    ctx.runtime().spawn([p = *pool, state](std::stop_token stop) {
      outbox::recovery::run_reaper_loop(stop, p, state);
    });
  }
  return state;
}

// Opening the outbox blocks, so the windowed front end runs this as a runtime task, while the
// headless one calls it directly.
void run_background_setup(AppContext& ctx) {
  auto outbox_state = open_outbox(ctx);
  auto drains = std::make_shared<outbox::DrainRegistry>(ctx.runtime());
  // One HTTP client, shared by every transport, pools connections by host.
  auto http = std::make_shared<base::HttpClient>();
  const std::string version(build_config::kVersion);
  // The im and chat transports are of one class and differ only in the table path.
  auto transports = std::make_shared<outbox::TransportRegistry>(outbox::TransportRegistry{
      .ai = std::make_shared<outbox::DataPlaneTransport>(http, outbox_state, version),
      .im = std::make_shared<outbox::SupabaseTableTransport>(http, outbox_state,
                                                             "/rest/v1/desktop_direct_messages"),
      .chat = std::make_shared<outbox::SupabaseTableTransport>(http, outbox_state,
                                                               "/rest/v1/desktop_messages"),
      .writer = std::make_shared<outbox::SupabaseResponseWriter>(http, outbox_state),
  });
  ctx.runtime().spawn([outbox_state, writer = transports->writer](std::stop_token stop) {
    outbox::run_writeback_loop(stop, outbox_state, writer);
  });
  auto tracker = std::make_shared<outbox::ConnectionTracker>();
  // Rows that failed for a reason that can pass go again when their
  // channel is back online (the chat channel rides on the im connection).
  tracker->on_online = [outbox_state, drains, transports](const std::string& channel) {
    // "ai" reopens the Ai rows alone; any other name, "im" included, reopens both Im and Chat.
    const auto channels =
        channel == "ai" ? std::vector<outbox::Channel>{outbox::Channel::Ai}
                        : std::vector<outbox::Channel>{outbox::Channel::Im, outbox::Channel::Chat};
    auto reopened = outbox::reopen_waiting({}, outbox_state, drains, transports.get(), channels);
    if (!reopened) {
      base::log::warn(kLogTarget, "[outbox] retrying rows that waited for " + channel +
                                      " failed: " + reopened.error().text());
    } else if (*reopened > 0) {
      base::log::info(kLogTarget, "[outbox] " + std::to_string(*reopened) + " rows waiting for " +
                                      channel + " go again");
    }
  };
  const auto probe_period = probe_interval(ctx.config().get("ai_probe_interval_ms"));
  ctx.runtime().spawn([tracker, outbox_state, probe_period](std::stop_token stop) {
    outbox::run_ai_probe_loop(stop, tracker, outbox_state, probe_period);
  });
  // The four parts are handed over in one value, so they become available together.
  ctx.outbox_service()->set(
      {.state = outbox_state, .drains = drains, .transports = transports, .tracker = tracker});
  // Pending rows go once the page has said who is signed in (including
  // when it said so before the registries above were in place).
  outbox::resume_for_session(*ctx.outbox_service()->get());
  // Needs the credential store and not the outbox, so it starts even when the outbox is disabled.
  start_background_scheduler(ctx);
}

// Fills in the facilities that need no window. The restart action comes from the caller because
// each front end stops in its own way. The updater gets the executable path read at start, which
// still names the installed program after an update has replaced the file.
shell::Facilities common_facilities(AppContext& ctx, const VaultSalt& salt,
                                    std::function<void()> restart) {
  shell::Facilities f;
  f.stores = std::make_shared<shell::KeyValueStores>(ctx.paths().app_dir / "stores");
  f.deep_links = std::make_shared<shell::DeepLinks>(ctx.config().app_identifier());
  f.app = {.name = std::string(build_config::kProductName),
           .version = std::string(build_config::kVersion),
           .identifier = ctx.config().app_identifier()};
  f.updater = std::make_shared<shell::Updater>(shell::UpdaterOptions{
      .endpoint = ctx.config().get("update_endpoint"),
      .public_key = ctx.config().get("update_public_key"),
      .current_version = std::string(build_config::kVersion),
      .target = shell::update_target(),
      .executable = ctx.paths().executable,
      .http = nullptr,
      .loopback_http = build_config::kDevelopment,
  });
  f.vault = std::make_shared<shell::Vault>(ctx.paths().app_dir, salt);
  f.restart = std::move(restart);
  return f;
}

RunOutcome run_headless(AppContext& ctx, const VaultSalt& salt) {
  // Standard output is written directly, never through a buffered stream:
  // answers, events and channel messages come from many threads.
  auto bridge = std::make_shared<shell::HeadlessBridge>(ctx.dispatcher(),
                                                        shell::HeadlessBridge::fd_writer(1));
  ctx.set_event_sink(bridge);
  auto restart = std::make_shared<std::atomic<bool>>(false);
  shell::register_facility_commands(ctx.dispatcher(),
                                    common_facilities(ctx, salt, [bridge, restart] {
                                      // The flag goes up before stop(), because it is read after
                                      // run_fd() has returned.
                                      restart->store(true);
                                      bridge->stop();
                                    }));
  register_commands(ctx);
  // Runs on this thread, so the outbox is open or known to be disabled before the first command is
  // read.
  run_background_setup(ctx);
  bridge->run_fd(0);
  ctx.set_event_sink(nullptr);
  ctx.shutdown();
  // The exit code is fixed at 0, so the flag alone decides about a restart.
  return {.exit_code = 0, .restart = restart->load()};
}

}  // namespace app
