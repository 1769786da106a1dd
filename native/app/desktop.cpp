/*
 * Runs the product in a window: it builds the shell's options, connects facilities, commands, tray
 * and outbox setup to the shell, and stays in run() until the shell quits. Handlers are installed
 * before run(), and several of them refer to locals of run_desktop(), which therefore have to
 * outlive it. Afterwards the event sink is detached, the context is shut down and the tray is
 * released, in that order. A wish to restart travels back to the caller in the outcome.
 */
#include "app/desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/commands.hpp"
#include "app/icon.hpp"
#include "app/startup.hpp"
#include "app/tray_menu.hpp"
#include "base/log.hpp"
#include "brindlecot/build_config.hpp"
#include "outbox/state.hpp"
#include "shell/deep_links.hpp"
#include "shell/desktop/desktop_facilities.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/tray.hpp"
#include "shell/facilities.hpp"
#include "shell/web_policy.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Development builds gain the loopback origins and the inspector. Automation needs both a
// development build and the caller's request.
shell::DesktopOptions desktop_options(const AppContext& ctx, bool automation) {
  const bool dev = build_config::kDevelopment;
  shell::CspOptions csp{.service_domain = ctx.config().get("service_domain"),
                        .extra_connect_origins = {}};
  if (dev) {
    // The devstack's servers listen on loopback.
    csp.extra_connect_origins = {"http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*",
                                 "ws://localhost:*"};
  }
  shell::DesktopOptions o;
  o.application_id = ctx.config().app_identifier();
  o.product_name = std::string(build_config::kProductName);
  o.window.label = "main";
  o.window.title = std::string(build_config::kProductName);
  o.assets = &shell::embedded_web_assets();
  o.content_security_policy = shell::content_security_policy(csp);
  // clear_stale_webview_cache() deletes this directory by the same name when the version changes,
  // so the two names have to agree.
  o.webview_dir = ctx.paths().app_dir / "EBWebView";
  o.icon_png = std::string(app_icon_png());
  o.inspector = dev;
  o.automation = dev && automation;
  return o;
}

}  // namespace

// Writes a desktop entry that names the running executable and makes it the scheme's default
// handler, but only when the entry's text differs from the file on disk. Starting the same build
// from the same place changes nothing, while a moved binary alters the Exec line and registers
// again.
void register_url_scheme_for_development(const AppContext& ctx) {
  if (!build_config::kDevelopment) return;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path apps;
  // An empty or relative value fails the slash test and falls through to HOME. With neither there
  // is no place for the entry, and unlike Paths::resolve() this does not fall back to the current
  // directory.
  if (data_home && data_home[0] == '/') {
    apps = fs::path(data_home) / "applications";
  } else if (home && *home) {
    apps = fs::path(home) / ".local" / "share" / "applications";
  } else {
    return;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string scheme = ctx.config().app_identifier();
  const std::string file_name = scheme + ".desktop";
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Brindlecot (development)\n"
      "Exec=\"" +
      exe.string() +
      "\" %u\nTerminal=false\nNoDisplay=true\n"
      "MimeType=x-scheme-handler/" +
      scheme + ";\n";
  {
    std::ifstream in(apps / file_name);
    // A missing file reads as an empty string, which never equals the entry, so a first run goes
    // on to write it.
    std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (current == entry) return;
  }
  fs::create_directories(apps, ec);
  std::ofstream out(apps / file_name, std::ios::trunc);
  out << entry;
  out.close();
  // Make it the scheme's default handler; without xdg-utils the entry alone
  // still lets desktops that read MimeType find it.
  if (std::system(("command -v xdg-mime >/dev/null 2>&1 && xdg-mime default '" + file_name +
                   "' 'x-scheme-handler/" + scheme + "' >/dev/null 2>&1")
                      .c_str()) == 0) {
    base::log::info(kLogTarget, "registered this build as the handler of " + scheme + " links");
  }
}

RunOutcome run_desktop(AppContext& ctx, const VaultSalt& salt, int argc, char** argv,
                       bool automation) {
  auto shell =
      std::make_shared<shell::DesktopShell>(desktop_options(ctx, automation), ctx.dispatcher());
  ctx.set_event_sink(shell);

  // Facilities, in their fixed order: logging is already installed, then
  // the opener, the updater, notifications, the key-value store, OS
  // information, global shortcuts, single instance and deep links (the
  // shell itself), the secret vault and the process restart.
  auto restart = std::make_shared<std::atomic<bool>>(false);
  // The restart handler only records the wish and quits the shell. The flag is set before quit(),
  // because it is read once run() has returned, and the new process is started by the caller after
  // the teardown.
  shell::Facilities facilities = common_facilities(ctx, salt, [shell, restart] {
    restart->store(true);
    shell->quit(0);
  });
  // From here on come the facilities that only the windowed front end provides; the headless one
  // registers the common set alone.
  facilities.open_url = shell::open_with_system;
  facilities.notifier = shell::make_desktop_notifier(
      *shell, std::string(build_config::kProductName), [shell](const std::string& tag) {
        shell->focus_main_window();
        shell->emit("notification://activated", base::json{{"tag", tag}});
      });
  facilities.shortcuts = shell::make_desktop_shortcuts(*shell);
  facilities.clipboard = shell::make_desktop_clipboard(*shell);
  facilities.file_saver = shell::make_desktop_file_saver(*shell);
  facilities.window = shell->main_window();
  // This is the same object the facility commands are registered with, so links recorded by the
  // command line handler below reach them.
  auto deep_links = facilities.deep_links;
  shell::register_facility_commands(ctx.dispatcher(), facilities);
  register_commands(ctx);

  // Declared ahead of the menu because the menu's set_checked action refers to it. It stays empty
  // until setup has created the tray, hence the null test there.
  std::unique_ptr<shell::Tray> tray;
  auto menu = std::make_shared<TrayMenu>(TrayActions{
      .focus_main_window = [shell] { shell->focus_main_window(); },
      .emit = [shell](const std::string& event,
                      const base::json& payload) { shell->emit(event, payload); },
      .set_checked =
          [&tray](const std::string& id, bool checked) {
            if (tray) tray->set_checked(id, checked);
          },
      .quit = [shell](int code) { shell->quit(code); },
  });

  if (build_config::kDevelopment && automation) {
    // Lets the end-to-end journeys press tray items where no indicator host
    // can be run.
    ctx.dispatcher().add(
        "shell:automation_tray_item",
        [shell, menu](const std::string& id) -> shell::Outcome {
          // The answer says only that the press was handed to the shell, not that the id matched
          // an item.
          shell->post([menu, id] { menu->handle(id); });
          return shell::ok();
        },
        shell::Required<std::string>{"id"});
  }

  shell->on_setup([&](shell::DesktopShell& s) -> shell::Done {
    auto built =
        shell::Tray::create({.id = ctx.config().app_identifier(),
                             .tooltip = std::string(build_config::kProductName),
                             .icon = s.icon_file(),
                             .items = menu->items(),
                             .on_item = [menu](const std::string& id) { menu->handle(id); }});
    // Without a tray object setup ends here, before the cache, the URL scheme or the outbox is
    // touched.
    if (!built) return base::fail(built.error());
    tray = std::move(built).value();
    clear_stale_webview_cache(ctx.paths().app_dir, std::string(build_config::kVersion));
    register_url_scheme_for_development(ctx);
    // The encrypted outbox opens (a key derivation, the keyring) while the
    // page loads; its commands wait for it meanwhile.
    ctx.outbox_service()->begin_opening();
    ctx.runtime().spawn([&ctx](std::stop_token) {
      try {
        run_background_setup(ctx);
      } catch (const std::exception& e) {
        // The commands stop waiting and answer "disabled".
        base::log::error(kLogTarget, std::string("[outbox] setup failed: ") + e.what());
        ctx.outbox_service()->set({.state = std::make_shared<outbox::OutboxState>(
                                       std::string("setup failed: ") + e.what())});
      }
    });
    // Closing hides the window into the tray. Where no tray can be shown it
    // is minimised instead, so the task bar still leads back to it.
    s.on_close_request([&s, &tray] {
      if (tray && tray->visible()) {
        s.hide_main_window();
      } else {
        s.minimize_main_window();
      }
      return true;
    });
    return base::Unit{};
  });

  shell->on_command_line([shell, deep_links](const std::vector<std::string>& args, bool remote) {
    auto urls = deep_links->extract(args);
    // Links from this process's own command line are stored, since the page may not be listening
    // yet. A command line passed on by a later launch is emitted as an event, and it brings the
    // window forward even when it holds no link.
    if (!remote) {
      deep_links->set_started_with(urls);
      return;
    }
    if (!urls.empty()) shell->emit("deep-link://new-url", base::json(urls));
    shell->focus_main_window();
  });

  RunOutcome outcome;
  outcome.exit_code = shell->run(argc, argv);
  if (!shell->startup_error().empty()) {
    std::fprintf(stderr, "error running Brindlecot Desktop: %s\n", shell->startup_error().c_str());
  }
  // With the sink detached first, work that still emits during shutdown gets a failure text and
  // does not reach a window that has closed.
  ctx.set_event_sink(nullptr);
  ctx.shutdown();
  tray.reset();
  // A non-zero exit code cancels the restart, so a run that failed is not started over and over.
  outcome.restart = restart->load() && outcome.exit_code == 0;
  return outcome;
}

}  // namespace app
