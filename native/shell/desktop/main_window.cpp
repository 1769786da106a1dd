// The main window: its size and icon, the web view with its own web context
// (sandboxed web process, the app:// scheme, the bridge, the navigation
// policy), moving it by a drag region, closing it, and the window
// operations other threads ask for.

#include <filesystem>
#include <future>
#include <memory>

#include "shell/desktop/shell_impl.hpp"
#include "shell/web_engine.hpp"

namespace shell {

namespace {

using Impl = DesktopShell::Impl;

// How long a window operation asked from another thread may wait for the
// main thread before it is reported as failed.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    impl->last_press = {event->button, static_cast<gint>(event->x_root),
                        static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  return impl->close_requested() ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  static_cast<Impl*>(data)->page_load_changed(event);
}

// ---- automation (development builds) ----

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options->product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

struct PressureFree {
  void operator()(WebKitMemoryPressureSettings* s) const {
    if (s) webkit_memory_pressure_settings_free(s);
  }
};

void set_icon(GtkWindow* window, const std::string& png) {
  auto loader = glib::adopt(gdk_pixbuf_loader_new());
  if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    gtk_window_set_icon(window, icon);
    gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
}

class GtkWindowControl final : public WindowControl {
 public:
  GtkWindowControl(DesktopShell* shell, Impl* impl) : shell_(shell), impl_(impl) {}

  Done minimize() override {
    return on_main([](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Done toggle_maximize() override {
    return on_main([](GtkWindow* w) {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    });
  }
  Done close() override {
    return on_main([](GtkWindow* w) { gtk_window_close(w); });
  }
  Done show() override {
    return on_main([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Done unminimize() override {
    return on_main([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Done focus() override {
    return on_main([](GtkWindow* w) { gtk_window_present(w); });
  }
  Done start_drag() override {
    Impl* impl = impl_;
    return on_main([impl](GtkWindow* w) {
      const auto& p = impl->last_press;
      if (p.button == 0) return;
      gtk_window_begin_move_drag(w, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
    });
  }
  base::Result<json, std::string> state() override {
    json result;
    auto done = on_main([&result](GtkWindow* w) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      const bool minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
      result = json{{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))},
                    {"focused", static_cast<bool>(gtk_window_is_active(w))},
                    {"maximized", static_cast<bool>(gtk_window_is_maximized(w))},
                    {"minimized", minimized}};
    });
    if (!done) return base::fail(done.error());
    return result;
  }

 private:
  template <class F>
  Done on_main(F fn) {
    Impl* impl = impl_;
    auto run = [impl, fn]() -> bool {
      if (!impl->window) return false;
      fn(GTK_WINDOW(impl->window));
      return true;
    };
    if (shell_->on_main_thread()) {
      if (!run()) return base::fail(std::string("the window is not available"));
      return base::Unit{};
    }
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    shell_->post([run, promise] { promise->set_value(run()); });
    if (future.wait_for(kMainThreadWait) != std::future_status::ready || !future.get()) {
      return base::fail(std::string("the window is not available"));
    }
    return base::Unit{};
  }

  DesktopShell* shell_;
  Impl* impl_;
};

}  // namespace

std::shared_ptr<WindowControl> make_window_control(DesktopShell* shell, DesktopShell::Impl* impl) {
  return std::make_shared<GtkWindowControl>(shell, impl);
}

void DesktopShell::Impl::build_window() {
  const DesktopOptions& o = *options;
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), o.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.window.width, o.window.height);
  GdkGeometry geometry{};
  geometry.min_width = o.window.min_width;
  geometry.min_height = o.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), o.window.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), o.window.resizable);
  if (o.window.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_set_name(window, o.window.label.c_str());
  g_object_set_data_full(G_OBJECT(window), "label", g_strdup(o.window.label.c_str()), g_free);
  if (!o.icon_png.empty()) set_icon(GTK_WINDOW(window), o.icon_png);

  std::error_code ec;
  std::filesystem::create_directories(o.webview_dir, ec);
  // WebKit's processes release caches and collect garbage once they pass a
  // share of their limit, polled every few seconds (its defaults: the
  // machine's memory, up to 3 GB, and 30 s). The network process's settings
  // must be given before any data manager exists.
  const WebMemorySettings memory = web_memory_settings();
  std::unique_ptr<WebKitMemoryPressureSettings, PressureFree> web_pressure;
  if (memory.enabled) {
    auto pressure = [&memory](unsigned limit_mb) {
      WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
      webkit_memory_pressure_settings_set_memory_limit(s, limit_mb);
      webkit_memory_pressure_settings_set_strict_threshold(s, memory.strict);
      webkit_memory_pressure_settings_set_conservative_threshold(s, memory.conservative);
      webkit_memory_pressure_settings_set_poll_interval(s, memory.poll_seconds);
      return s;
    };
    const std::unique_ptr<WebKitMemoryPressureSettings, PressureFree> network(
        pressure(memory.network_limit_mb));
    webkit_website_data_manager_set_memory_pressure_settings(network.get());
    web_pressure.reset(pressure(memory.web_limit_mb));
  }
  auto data = glib::adopt(webkit_website_data_manager_new(
      "base-data-directory", o.webview_dir.c_str(), "base-cache-directory",
      (o.webview_dir / "cache").c_str(), nullptr));
  context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", web_pressure.get(), nullptr));
  // One page of the program's own, never navigated back or forward: no page
  // cache, and a small memory cache.
  if (memory.enabled)
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's process runs in bubblewrap's sandbox: it sees no files but
  // what WebKit binds in, and reaches the bus only through a filtering proxy.
  // (WebKit's WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 turns it off where
  // the system offers no user namespaces.)
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  register_app_scheme();
  if (o.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  auto content = glib::adopt(webkit_user_content_manager_new());
  install_bridge(content.get());

  view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
      "is-controlled-by-automation", o.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, o.inspector);
  // Development builds show the page's console on standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  apply_navigation_policy();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
}

}  // namespace shell
