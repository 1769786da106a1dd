// The navigation policy of the view: only the app's own pages load inside
// it; links a person follows open in the system browser; new windows,
// permission requests and other navigation are refused.

#include "base/log.hpp"
#include "shell/desktop/shell_impl.hpp"
#include "shell/web_policy.hpp"

namespace shell {

namespace {

using Impl = DesktopShell::Impl;

void open_externally(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    glib::Error error(raw);
    base::log::warn(kDesktopLogTarget,
                    std::string("could not open a link in the system browser: ") +
                        (error ? error->message : "unknown error"));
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
      base::log::warn(kDesktopLogTarget, "refused to navigate away from the app");
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Notifications, media and the rest go through the shell's facilities.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  base::log::error(kDesktopLogTarget, reason == WEBKIT_WEB_PROCESS_CRASHED
                                          ? "the web process crashed; reloading"
                                          : "the web process ran out of memory; reloading");
  webkit_web_view_reload(view);
}

}  // namespace

void DesktopShell::Impl::apply_navigation_policy() {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

}  // namespace shell
