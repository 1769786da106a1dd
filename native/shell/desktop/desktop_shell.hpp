#pragma once
// The desktop webview shell: one GTK application with one main window whose
// webview shows the embedded web client from app://localhost/, speaks the
// command bridge with it, and hands a second launch's arguments to the
// running process over the session bus.
//
// Threads: everything GTK runs on the thread that calls run(). The bridge's
// answers, channel messages and events may come from any thread; they are
// queued and handed to the page in batches on the main thread. Window
// operations may be called from any thread (they are carried to the main
// thread and waited for).
//
// This header includes no GTK or WebKit header, so the product can hold a
// shell without seeing the toolkit.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "shell/bridge/events.hpp"
#include "shell/facilities.hpp"

namespace shell {

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 1024;
  int height = 768;
  int min_width = 640;
  int min_height = 480;
  bool decorated = false;
  bool resizable = true;
  bool centered = true;
  bool visible = true;
  bool focused = true;
};

struct DesktopOptions {
  // The D-Bus name that makes the program single-instance.
  std::string application_id;
  std::string product_name;
  WindowOptions window;
  const AssetTable* assets = nullptr;
  // Sent with every page of the web client.
  std::string content_security_policy;
  // Origins besides the app's that the webview may show, in any frame. The
  // product has none; they never get the bridge.
  std::vector<std::string> extra_navigation_origins;
  // The webview's storage and cache.
  std::filesystem::path webview_dir;
  // PNG bytes of the window icon.
  std::string icon_png;
  // Development builds: the web inspector, and automation by WebKitWebDriver.
  bool inspector = false;
  bool automation = false;
};

class DesktopShell final : public EventSink {
 public:
  DesktopShell(DesktopOptions options, Dispatcher& dispatcher);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Runs once on the main thread after the main window exists and before the
  // page loads. An error ends run() with exit code 1 (see startup_error()).
  using SetupHook = std::function<Done(DesktopShell&)>;
  void on_setup(SetupHook hook) { setup_ = std::move(hook); }

  // The program's arguments (without the program name), on the main thread:
  // `remote` is false for this process's own command line and true for the
  // arguments a second launch handed over.
  using CommandLineHook = std::function<void(const std::vector<std::string>& args, bool remote)>;
  void on_command_line(CommandLineHook hook) { command_line_ = std::move(hook); }

  // Asked on the main thread when the main window is to be closed; true
  // cancels the close.
  using CloseHook = std::function<bool()>;
  void on_close_request(CloseHook hook) { close_ = std::move(hook); }

  // Runs the application; returns the process's exit code. Must be called
  // on the thread that owns the GTK main loop.
  int run(int argc, char** argv);

  // Ends run() with `code`. Any thread.
  void quit(int code);

  // The reason run() failed, if it did.
  const std::string& startup_error() const { return startup_error_; }

  // Runs `fn` on the main thread (at once when already there). Dropped when
  // the main loop has ended.
  void post(std::function<void()> fn);
  bool on_main_thread() const;

  std::shared_ptr<WindowControl> main_window() const { return window_control_; }

  // Hides the main window (the close hook's usual answer).
  void hide_main_window();
  // Shows, un-minimises and focuses the main window, ignoring failures.
  void focus_main_window();
  // Iconifies the main window.
  void minimize_main_window();

  std::optional<std::string> emit(std::string_view event, const json& payload) override;

  // The PNG icon written to a file, for facilities that want a path (tray,
  // notifications). Empty until run() has started.
  const std::filesystem::path& icon_file() const { return icon_file_; }

  struct Impl;

 private:
  DesktopOptions options_;
  Dispatcher& dispatcher_;
  SetupHook setup_;
  CommandLineHook command_line_;
  CloseHook close_;
  std::string startup_error_;
  std::filesystem::path icon_file_;
  std::shared_ptr<WindowControl> window_control_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
