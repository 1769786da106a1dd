// The page bridge: calls posted by the page reach the dispatcher through a
// message handler in a script world of its own, and answers, channel
// messages and events go back in batches, one script at a time.

#include <memory>

#include "base/log.hpp"
#include "shell/bridge/request.hpp"
#include "shell/desktop/shell_impl.hpp"
#include "shell/web_policy.hpp"

namespace shell {

namespace {

using Impl = DesktopShell::Impl;

constexpr const char* kHandlerName = "brindlecot";
constexpr const char* kBridgeWorld = "brindlecot";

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

class PageChannel final : public Channel {
 public:
  PageChannel(Impl* impl, uint64_t generation, std::string name)
      : impl_(impl), generation_(generation), name_(std::move(name)) {}
  bool send(const json& message) override {
    if (impl_->loop_ended || impl_->generation.load() != generation_) return false;
    impl_->queue_channel(generation_, name_, message, joiner());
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
    base::log::warn(kDesktopLogTarget, "refused a bridge call from a page outside the app");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  glib::Chars text(jsc_value_to_string(value));
  const std::string line(text ? text.get() : "");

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

struct ScriptRan {
  Impl* impl;
  uint64_t number;
};

void on_script_ran(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRan> ran(static_cast<ScriptRan*>(data));
  GError* raw_error = nullptr;
  auto value = glib::adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  glib::Error error(raw_error);
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // gone
  Impl* impl = ran->impl;
  // An answer from a page that has since been replaced changes nothing.
  if (impl->script_out != ran->number) return;
  impl->script_out = 0;
  impl->flush();
}

}  // namespace

void DesktopShell::Impl::queue(uint64_t gen, const json& message) {
  if (outgoing.push(gen, message)) schedule_flush();
}

void DesktopShell::Impl::queue_channel(uint64_t gen, const std::string& channel,
                                       const json& message,
                                       const std::shared_ptr<const MessageJoiner>& joiner) {
  if (outgoing.push_channel(gen, channel, message, joiner)) schedule_flush();
}

void DesktopShell::Impl::schedule_flush() {
  owner->post([this] { flush(); });
}

void DesktopShell::Impl::flush() {
  // Until the new page is committed a script would run in the old one;
  // page_load_changed flushes again once it is. While a script is out, its
  // answer flushes again.
  if (!view || !page_ready || script_out != 0) return;
  bool more = false;
  auto batch = outgoing.take(generation.load(), &more);
  if (batch) {
    const std::string script = receive_script(*batch);
    script_out = ++scripts_sent;
    auto* ran = new ScriptRan{this, script_out};
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, scripts_cancel.get(), on_script_ran, ran);
    return;
  }
  if (more) schedule_flush();
}

void DesktopShell::Impl::page_load_changed(WebKitLoadEvent event) {
  // A new page: answers and channel messages meant for the old one are
  // dropped (its call ids start again at 1).
  if (event == WEBKIT_LOAD_STARTED) {
    generation.fetch_add(1);
    page_ready = false;
    // The old page's script may never answer; the new page starts afresh.
    script_out = 0;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    page_ready = true;
    flush();
  }
}

void DesktopShell::Impl::install_bridge(WebKitUserContentManager* content) {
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
}

}  // namespace shell
