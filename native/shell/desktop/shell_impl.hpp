#pragma once
// The desktop shell's shared state and its four parts, each in its own file:
// the app:// scheme handler (app_scheme.cpp), the page bridge
// (page_bridge.cpp), the navigation policy (navigation.cpp) and the main
// window (main_window.cpp). desktop_shell.cpp holds the application's life.
// Everything here runs on the main thread unless it says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shell/bridge/outgoing.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/desktop/gobject.hpp"

namespace shell {

inline constexpr const char* kDesktopLogTarget = "shell::desktop";

struct DesktopShell::Impl {
  DesktopShell* owner = nullptr;
  DesktopOptions* options = nullptr;
  Dispatcher* dispatcher = nullptr;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> started{false};
  int exit_code = 0;

  // ---- page bridge (page_bridge.cpp) ----
  OutgoingQueue outgoing;
  std::atomic<uint64_t> generation{1};
  bool page_ready = false;
  // The page runs one of our scripts at a time: the next is sent once the
  // previous one has run (its number, 0 when none is out), so messages that
  // arrive while the page is busy join the next batch instead of piling up
  // as scripts the page would run back to back without drawing.
  uint64_t script_out = 0;
  uint64_t scripts_sent = 0;
  // Cancelled when the shell goes, so a late answer touches nothing.
  glib::Object<GCancellable> scripts_cancel{g_cancellable_new()};

  // Any thread: queues an answer or event, or a channel's message.
  void queue(uint64_t gen, const json& message);
  void queue_channel(uint64_t gen, const std::string& channel, const json& message,
                     const std::shared_ptr<const MessageJoiner>& joiner);
  void schedule_flush();
  void flush();
  // The bridge's scripts and message handler on the page's content manager.
  void install_bridge(WebKitUserContentManager* content);
  // A new page (load started) and its commit (load committed).
  void page_load_changed(WebKitLoadEvent event);

  // ---- app:// scheme (app_scheme.cpp) ----
  std::mutex assets_mu;
  std::map<std::string, glib::Bytes> inflated;  // under assets_mu
  void register_app_scheme();

  // ---- navigation policy (navigation.cpp) ----
  void apply_navigation_policy();

  // ---- main window (main_window.cpp) ----
  // The last button press on the page, for moving the window by a drag region.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;
  bool close_requested() { return owner->close_ && owner->close_(); }
  void build_window();

  // ---- application (desktop_shell.cpp) ----
  void startup();
  int command_line(GApplicationCommandLine* cmdline);

  ~Impl() { g_cancellable_cancel(scripts_cancel.get()); }
};

// Window operations asked from any thread, carried out on the main thread.
std::shared_ptr<WindowControl> make_window_control(DesktopShell* shell, DesktopShell::Impl* impl);

}  // namespace shell
