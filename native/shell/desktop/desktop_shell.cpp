#include "shell/desktop/desktop_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "shell/bridge/outgoing.hpp"
#include "shell/bridge/request.hpp"
#include "shell/web_policy.hpp"

namespace shell {

namespace {

constexpr const char* kTarget = "shell::desktop";
constexpr const char* kHandlerName = "brindlecot";
constexpr const char* kBridgeWorld = "brindlecot";
// How long a window operation asked from another thread may wait for the
// main thread before it is reported as failed.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// Runs in a script world of its own, in the top frame only: pages cannot
// reach the message handler, only post to their own window, and only the
// app's own page is relayed. The native side checks the page address again.
constexpr const char* kRelayScript = R"JS((function () {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlecot;
  if (!handler) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window || e.origin !== 'app://localhost') return;
    var d = e.data;
    if (d && typeof d === 'object' && typeof d.brindlecotIpc === 'string') handler.postMessage(d.brindlecotIpc);
  });
})();)JS";

// Tells the page's own scripts that the native bridge is there.
constexpr const char* kMarkerScript =
    "if (location.protocol === 'app:') window.__BRINDLECOT_NATIVE__ = true;";

std::string insert_meta_csp(const std::string& html, const std::string& csp) {
  auto head = html.find("<head>");
  if (head == std::string::npos) return html;
  std::string escaped;
  for (char c : csp) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
  return html.substr(0, head + 6) + "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         escaped + "\">" + html.substr(head + 6);
}

}  // namespace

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

  OutgoingQueue outgoing;
  std::atomic<uint64_t> generation{1};
  bool page_ready = false;  // main thread only
  // The page runs one of our scripts at a time: the next is sent once the
  // previous one has run (its number, 0 when none is out), so messages that
  // arrive while the page is busy join the next batch instead of piling up
  // as scripts the page would run back to back without drawing.
  uint64_t script_out = 0;    // main thread only
  uint64_t scripts_sent = 0;  // main thread only
  // Cancelled when the shell goes, so a late answer touches nothing.
  GCancellable* scripts_cancel = g_cancellable_new();

  // The last button press on the page, for moving the window by a drag region.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } last_press;

  std::mutex assets_mu;
  std::map<std::string, GBytes*> inflated;

  ~Impl() {
    g_cancellable_cancel(scripts_cancel);
    g_object_unref(scripts_cancel);
    for (auto& [_, bytes] : inflated) g_bytes_unref(bytes);
  }

  void schedule_flush() {
    owner->post([this] { flush(); });
  }

  void flush() {
    // Until the new page is committed a script would run in the old one;
    // on_load_changed flushes again once it is. While a script is out, its
    // answer flushes again.
    if (!view || !page_ready || script_out != 0) return;
    bool more = false;
    auto batch = outgoing.take(generation.load(), &more);
    if (batch) {
      const std::string script = receive_script(*batch);
      script_out = ++scripts_sent;
      auto* ran = new ScriptRan{this, script_out};
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, scripts_cancel, &Impl::on_script_ran,
                                          ran);
      return;
    }
    if (more) schedule_flush();
  }

  struct ScriptRan {
    Impl* impl;
    uint64_t number;
  };

  static void on_script_ran(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptRan> ran(static_cast<ScriptRan*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;  // the shell is gone
    Impl* impl = ran->impl;
    // An answer from a page that has since been replaced changes nothing.
    if (impl->script_out != ran->number) return;
    impl->script_out = 0;
    impl->flush();
  }

  bool close_requested() { return owner->close_ && owner->close_(); }

  void build_window();
  void startup();
  int command_line(GApplicationCommandLine* cmdline);

  void queue(uint64_t gen, const json& message) {
    if (outgoing.push(gen, message)) schedule_flush();
  }
};

namespace {

using Impl = DesktopShell::Impl;

// ---- app:// scheme --------------------------------------------------------

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto fail = [request](const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!uri || !is_app_uri(uri) || !impl->options->assets) return fail("not a page of this app");
  const EmbeddedAsset* asset = impl->options->assets->find(raw_path ? raw_path : "/");
  if (!asset) return fail("no such file in the app");

  GBytes* bytes = nullptr;
  {
    std::lock_guard lk(impl->assets_mu);
    auto it = impl->inflated.find(asset->path);
    if (it == impl->inflated.end()) {
      auto content = inflate(*asset);
      if (!content) return fail("the app's file is damaged");
      if (std::string(asset->path) == "/index.html") {
        *content = insert_meta_csp(*content, impl->options->content_security_policy);
      }
      GBytes* b = g_bytes_new(content->data(), content->size());
      it = impl->inflated.emplace(asset->path, b).first;
    }
    bytes = g_bytes_ref(it->second);
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace what set_content_type recorded, so the type goes in
  // again here; without it "nosniff" refuses every script.
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->options->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- bridge ---------------------------------------------------------------

class PageChannel final : public Channel {
 public:
  PageChannel(Impl* impl, uint64_t generation, std::string name)
      : impl_(impl), generation_(generation), name_(std::move(name)) {}
  bool send(const json& message) override {
    if (impl_->loop_ended || impl_->generation.load() != generation_) return false;
    json m = json::object();
    m["channel"] = name_;
    m["message"] = message;
    impl_->queue(generation_, m);
    return true;
  }

 private:
  Impl* impl_;
  uint64_t generation_;
  std::string name_;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
  if (!page || !is_app_uri(page)) {
    base::log::warn(kTarget, "refused a bridge call from a page outside the app");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string line(text ? text : "");
  g_free(text);

  const uint64_t gen = impl->generation.load();
  auto request = parse_request(line);
  if (!request) {
    impl->queue(gen, refusal_answer(request.error()));
    return;
  }
  ChannelFactory channels = [impl, gen](const std::string& name) -> std::shared_ptr<Channel> {
    return std::make_shared<PageChannel>(impl, gen, name);
  };
  json id = request->id;
  impl->dispatcher->dispatch(request->cmd, request->args, channels,
                             [impl, gen, id](bool ok, json answer_value) {
                               json answer = json::object();
                               answer["id"] = id;
                               answer["ok"] = ok;
                               answer[ok ? "result" : "error"] = std::move(answer_value);
                               impl->queue(gen, answer);
                             });
}

// ---- navigation -----------------------------------------------------------

void open_externally(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    base::log::warn(kTarget, std::string("could not open a link in the system browser: ") +
                                 (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  const std::string target = uri ? uri : "";
  Navigation verdict = decide_navigation(target, gesture, impl->options->extra_navigation_origins);
  // A new window is never opened inside the app; an app page asked for in a
  // new window is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == Navigation::Allow) {
    verdict = Navigation::Refuse;
  }
  switch (verdict) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::OpenExternal:
      webkit_policy_decision_ignore(decision);
      open_externally(target);
      break;
    case Navigation::Refuse:
      base::log::warn(kTarget, "refused to navigate away from the app");
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A new page: answers and channel messages meant for the old one are
  // dropped (its call ids start again at 1).
  if (event == WEBKIT_LOAD_STARTED) {
    impl->generation.fetch_add(1);
    impl->page_ready = false;
    // The old page's script may never answer; the new page starts afresh.
    impl->script_out = 0;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    impl->page_ready = true;
    impl->flush();
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Notifications, media and the rest go through the shell's facilities.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  base::log::error(kTarget, reason == WEBKIT_WEB_PROCESS_CRASHED
                                ? "the web process crashed; reloading"
                                : "the web process ran out of memory; reloading");
  webkit_web_view_reload(view);
}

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

// ---- automation (development builds) --------------------------------------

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

}  // namespace

// ---- window ---------------------------------------------------------------

void Impl::build_window() {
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

  if (!o.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(o.icon_png.data()),
                                o.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      gtk_window_set_default_icon(icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  std::error_code ec;
  std::filesystem::create_directories(o.webview_dir, ec);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o.webview_dir.c_str(), "base-cache-directory",
      (o.webview_dir / "cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page's process runs in bubblewrap's sandbox: it sees no files but
  // what WebKit binds in, and reaches the bus only through a filtering proxy.
  // (WebKit's WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 turns it off where
  // the system offers no user namespaces.)
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         serve_app_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kAppScheme).c_str());
  if (o.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandlerName,
                                                                       kBridgeWorld);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  WebKitUserScript* marker =
      webkit_user_script_new(kMarkerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", o.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, o.inspector);
  // Development builds show the page's console on standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.inspector);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
}

void Impl::startup() {
  main_thread = std::this_thread::get_id();
  started = true;
  // The window lives until the process ends; hiding it must not end the app.
  g_application_hold(G_APPLICATION(app));
  build_window();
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
  if (options->window.visible) {
    gtk_widget_show(window);
    if (options->window.focused) gtk_window_present(GTK_WINDOW(window));
  }
}

int Impl::command_line(GApplicationCommandLine* cmdline) {
  if (!owner->startup_error_.empty()) return 1;
  gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
  std::vector<std::string> args;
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

void on_app_activate(GApplication*, gpointer) {}

// Window operations asked from any thread, carried out on the main thread.
class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(DesktopShell* shell, Impl* impl) : shell_(shell), impl_(impl) {}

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

struct Posted {
  Impl* impl;
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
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
  window_control_ = std::make_shared<GtkWindowControl>(this, impl_.get());
}

DesktopShell::~DesktopShell() {
  impl_->loop_ended = true;
  if (impl_->app) g_object_unref(impl_->app);
}

bool DesktopShell::on_main_thread() const {
  return impl_->started && std::this_thread::get_id() == impl_->main_thread;
}

void DesktopShell::post(std::function<void()> fn) {
  if (impl_->loop_ended) return;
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
        kTarget,
        "the application id is not a valid bus name; running without single-instance hand-over");
  }
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(unique ? options_.application_id.c_str() : nullptr, flags);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_app_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_app_command_line), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_app_activate), impl_.get());

  // Write the icon where the tray and notifications can reach it by path.
  if (!options_.icon_png.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.webview_dir.parent_path() / "icons", ec);
    icon_file_ = options_.webview_dir.parent_path() / "icons" / "app-icon.png";
    std::ofstream out(icon_file_, std::ios::binary | std::ios::trunc);
    out.write(options_.icon_png.data(), static_cast<std::streamsize>(options_.icon_png.size()));
  }

  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  impl_->loop_ended = true;
  if (!startup_error_.empty()) return 1;
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

void DesktopShell::quit(int code) {
  Impl* impl = impl_.get();
  post([impl, code] {
    impl->exit_code = code;
    if (impl->window) gtk_widget_destroy(impl->window);
    impl->window = nullptr;
    impl->view = nullptr;
    g_application_release(G_APPLICATION(impl->app));
    g_application_quit(G_APPLICATION(impl->app));
  });
}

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

std::optional<std::string> DesktopShell::emit(std::string_view event, const json& payload) {
  if (impl_->loop_ended) return std::string("the application is shutting down");
  json m = json::object();
  m["event"] = std::string(event);
  m["payload"] = payload;
  impl_->queue(OutgoingQueue::kAnyPage, m);
  return std::nullopt;
}

}  // namespace shell
