// The desktop shell's application: one instance per user (a second start
// hands its command line over), the main loop, posting work to it, and the
// window operations of the product. Its parts are in shell_impl.hpp.

#include "shell/desktop/desktop_shell.hpp"

#include <chrono>
#include <fstream>
#include <memory>

#include "base/log.hpp"
#include "shell/desktop/shell_impl.hpp"
#include "shell/web_policy.hpp"

namespace shell {

using Impl = DesktopShell::Impl;

namespace {

// Close to the program's start (static initialisation); start-up is logged
// from here.
const auto kProgramStart = std::chrono::steady_clock::now();

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

// Runs on the thread that called run(), in the "startup" signal, which a launch handing its
// arguments to a running process does not get. The thread id is stored before `started` is set,
// because on_main_thread() trusts the id only once `started` is true.
void DesktopShell::Impl::startup() {
  main_thread = std::this_thread::get_id();
  started = true;
  const long long before_window = ms_since(kProgramStart);
  // The window lives until the process ends; hiding it must not end the app.
  g_application_hold(G_APPLICATION(app));
  build_window();
  const long long window_built = ms_since(kProgramStart);
  // The hook sees a finished window but no page yet. On failure the page is never loaded, and the
  // stored error makes both command_line() and run() answer 1.
  if (owner->setup_) {
    auto done = owner->setup_(*owner);
    if (!done) {
      owner->startup_error_ = done.error();
      exit_code = 1;
      g_application_quit(G_APPLICATION(app));
      return;
    }
  }
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
  base::log::debug(kDesktopLogTarget, "start-up: GTK ready at " + std::to_string(before_window) +
                                          " ms, window built at " + std::to_string(window_built) +
                                          " ms, page loading from " +
                                          std::to_string(ms_since(kProgramStart)) + " ms");
  // A start with `visible` false leaves the window built and loading but hidden; `focused` counts
  // only for a window that is shown.
  if (options->window.visible) {
    gtk_widget_show(window);
    if (options->window.focused) gtk_window_present(GTK_WINDOW(window));
  }
}

int DesktopShell::Impl::command_line(GApplicationCommandLine* cmdline) {
  // GApplication still delivers the command line after a failed startup, so the hook must be kept
  // from running on a half-prepared program.
  if (!owner->startup_error_.empty()) return 1;
  gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
  std::vector<std::string> args;
  // Drops the program name: {"prog", "--x"} becomes {"--x"}. A null or empty argv gives an empty
  // list.
  for (gchar** a = argv && argv[0] ? argv + 1 : argv; a && *a; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  const bool remote = g_application_command_line_get_is_remote(cmdline);
  if (owner->command_line_) owner->command_line_(args, remote);
  return 0;
}

namespace {

void on_app_startup(GApplication*, gpointer data) {
  static_cast<Impl*>(data)->startup();
}

int on_app_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  return static_cast<Impl*>(data)->command_line(cmdline);
}

// Start-up shows the window and arguments arrive through "command-line", so activation has nothing
// left to do.
void on_app_activate(GApplication*, gpointer) {}

// One piece of work on its way to the main thread, allocated by post() and deleted by
// free_posted().
struct Posted {
  Impl* impl;
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  // Tested again because the loop may have ended after post() accepted the work.
  if (!p->impl->loop_ended) p->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

// ---- DesktopShell -----------------------------------------------------------

DesktopShell::DesktopShell(DesktopOptions options, Dispatcher& dispatcher)
    : options_(std::move(options)), dispatcher_(dispatcher), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->options = &options_;
  impl_->dispatcher = &dispatcher_;
  window_control_ = make_window_control(this, impl_.get());
}

DesktopShell::~DesktopShell() {
  impl_->loop_ended = true;
  if (impl_->app) g_object_unref(impl_->app);
}

bool DesktopShell::on_main_thread() const {
  // Until startup() has run this is false on every thread, including the one that will become the
  // main thread.
  return impl_->started && std::this_thread::get_id() == impl_->main_thread;
}

void DesktopShell::post(std::function<void()> fn) {
  if (impl_->loop_ended) return;
  // Work posted from the main thread has finished when post() returns, and so runs ahead of work
  // other threads have already queued.
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* p = new Posted{impl_.get(), std::move(fn)};
  // GTK's loop runs the default main context.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_posted, p,
                             free_posted);
}

int DesktopShell::run(int argc, char** argv) {
  const bool unique = g_application_id_is_valid(options_.application_id.c_str());
  if (!unique) {
    base::log::warn(
        kDesktopLogTarget,
        "the application id is not a valid bus name; running without single-instance hand-over");
  }
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // Without a valid id the application gets none and is marked non-unique, so each launch runs as
  // its own instance.
  impl_->app = gtk_application_new(unique ? options_.application_id.c_str() : nullptr, flags);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_app_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_app_command_line), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_app_activate), impl_.get());

  // Write the icon where the tray and notifications can reach it by path.
  if (!options_.icon_png.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.webview_dir.parent_path() / "icons", ec);
    // For a webview_dir of data/webview this is data/icons/app-icon.png. It is set before the
    // application runs, so the setup hook can already use the path.
    icon_file_ = options_.webview_dir.parent_path() / "icons" / "app-icon.png";
    std::ofstream out(icon_file_, std::ios::binary | std::ios::trunc);
    out.write(options_.icon_png.data(), static_cast<std::streamsize>(options_.icon_png.size()));
  }

  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  impl_->loop_ended = true;
  // A setup error wins, then a non-zero code from quit(), then GApplication's status: quit(3)
  // returns 3, while quit(0) returns the status.
  if (!startup_error_.empty()) return 1;
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

void DesktopShell::quit(int code) {
  Impl* impl = impl_.get();
  post([impl, code] {
    impl->exit_code = code;
    // Destroying the window emits no "delete-event", so the close hook cannot cancel a quit. The
    // view goes with its window, hence both pointers are cleared for the null checks elsewhere.
    if (impl->window) gtk_widget_destroy(impl->window);
    impl->window = nullptr;
    impl->view = nullptr;
    // Gives back the hold taken in startup().
    g_application_release(G_APPLICATION(impl->app));
    g_application_quit(G_APPLICATION(impl->app));
  });
}

// Calls GTK directly, as do the two functions below, so it belongs on the main thread;
// main_window() offers operations that cross threads.
void DesktopShell::hide_main_window() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void DesktopShell::minimize_main_window() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void DesktopShell::focus_main_window() {
  if (!impl_->window) return;
  GtkWindow* w = GTK_WINDOW(impl_->window);
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

// An empty result means the event was queued for the page, not that the page has received it.
std::optional<std::string> DesktopShell::emit(std::string_view event, const json& payload) {
  if (impl_->loop_ended) return std::string("the application is shutting down");
  json m = json::object();
  m["event"] = std::string(event);
  m["payload"] = payload;
  impl_->queue(OutgoingQueue::kAnyPage, m);
  return std::nullopt;
}

}  // namespace shell
