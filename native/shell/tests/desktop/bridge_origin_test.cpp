// The bridge answers only the app's own page. A page of another origin, in
// a frame of the app's page or in the main frame itself, tries every way to
// call a command; none may reach a command body. Needs a display and a
// session bus (run under xvfb-run and dbus-run-session).

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>

#include "base/runtime.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/tests/desktop/test_page.hpp"
#include "shell/web_policy.hpp"
#include "testing/loopback_server.hpp"

namespace {

// Every way a page might try to reach the native side, then a beacon so the
// test knows the page really ran.
constexpr const char* kIntruder = R"HTML(<!doctype html><html><body><script>
const call = (id) => JSON.stringify({ id, cmd: 'probe', args: {} });
try { window.webkit.messageHandlers.brindlecot.postMessage(call(1)); } catch (e) {}
try { window.top.postMessage({ brindlecotIpc: call(2) }, '*'); } catch (e) {}
try { window.parent.postMessage({ brindlecotIpc: call(3) }, 'app://localhost'); } catch (e) {}
try { window.postMessage({ brindlecotIpc: call(4) }, '*'); } catch (e) {}
fetch('/ran?where=' + (window === window.top ? 'top' : 'frame'));
</script></body></html>)HTML";

TEST(BridgeOrigin, PagesOfAnotherOriginNeverReachACommand) {
  std::atomic<int> frame_runs{0}, top_runs{0};
  testing_support::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/intruder.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIntruder, "text/html");
    });
    s.Get("/ran", [&](const httplib::Request& req, httplib::Response& res) {
      (req.get_param_value("where") == "top" ? top_runs : frame_runs)++;
      res.set_content("ok", "text/plain");
    });
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  // The app's page: one call of its own, the intruder in a frame, then the
  // intruder in the main frame.
  const std::string index =
      "<!doctype html><html><head></head><body><iframe src=\"" + origin +
      "/intruder.html\"></iframe><script src=\"/app.js\"></script></body></html>";
  const std::string script =
      "window.postMessage({ brindlecotIpc: JSON.stringify({ id: 1, cmd: 'ping', args: {} }) }, "
      "location.origin);\n"
      "setTimeout(() => { location.href = '" +
      origin + "/intruder.html'; }, 1500);\n";
  const testing_support::TestPage page(index, script);

  base::Runtime runtime;
  shell::Dispatcher dispatcher(runtime);
  std::atomic<int> pings{0}, probes{0};
  dispatcher.add("ping", [&] {
    ++pings;
    return shell::ok("pong");
  });
  dispatcher.add("probe", [&] {
    ++probes;
    return shell::ok();
  });

  const auto dir =
      std::filesystem::temp_directory_path() / ("bridge-origin-" + std::to_string(::getpid()));
  shell::DesktopOptions options;
  options.product_name = "Bridge test";
  options.window.title = "Bridge test";
  options.assets = &page.table();
  options.content_security_policy = "default-src 'self'; script-src 'self' " + origin +
                                    " 'unsafe-inline'; frame-src " + origin +
                                    "; connect-src 'self' " + origin;
  options.extra_navigation_origins = {origin};
  options.inspector = true;
  options.webview_dir = dir / "webview";
  shell::DesktopShell desktop(options, dispatcher);

  // Then time for messages posted by the intruder to arrive if they could.
  const int code = testing_support::run_until(
      desktop, [&] { return frame_runs > 0 && top_runs > 0 && pings > 0; },
      std::chrono::seconds(1));
  dispatcher.wait_idle();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(code, 0) << desktop.startup_error();
  EXPECT_EQ(pings.load(), 1) << "the app's own page reaches its commands";
  EXPECT_GT(frame_runs.load(), 0) << "the intruder ran in a frame";
  EXPECT_GT(top_runs.load(), 0) << "the intruder ran in the main frame";
  EXPECT_EQ(probes.load(), 0) << "no call of the intruder reached a command body";
}

}  // namespace
