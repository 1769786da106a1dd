// Messages reach the page one script at a time: what the native side sends
// while the page is busy waits and goes in the next script, joined where it
// can be, instead of piling up as scripts the page would run back to back.
// Needs a display and a session bus (run under xvfb-run and dbus-run-session).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "shell/desktop/desktop_shell.hpp"
#include "shell/tests/desktop/test_page.hpp"

namespace {

using shell::json;

// The page asks for a stream, is busy for a second with the first batch that
// carries a piece of it, and reports how many batches it took and the text.
constexpr const char* kScript = R"JS(
const call = (id, cmd, args) =>
  window.postMessage({ brindlecotIpc: JSON.stringify({ id, cmd, args }) }, location.origin);
let batches = 0, text = '', busy = true;
window.__BRINDLECOT_IPC__ = { receive(batch) {
  batches++;
  for (const m of batch) {
    if (!m.channel) continue;
    if (busy) { busy = false; const t = Date.now(); while (Date.now() - t < 1000) {} }
    if (m.message.type === 'delta') text += m.message.text;
    if (m.message.type === 'end') call(2, 'report', { batches, text });
  }
} };
call(1, 'stream', { out: { $channel: 'c1' } });
)JS";

// The stream's channel opts in to joining its text pieces.
class PieceJoiner final : public shell::MessageJoiner {
 public:
  bool joinable(const json& m) const override {
    return m.is_object() && m.size() == 2 && m.value("type", "") == "delta";
  }
  void join(json& waiting, const json& next) const override {
    waiting["text"].get_ref<std::string&>() += next["text"].get<std::string>();
  }
};

TEST(PageDelivery, MessagesSentWhileThePageIsBusyWaitAndJoin) {
  const testing_support::TestPage page(
      "<!doctype html><html><body><script src=\"/app.js\"></script></body></html>", kScript);

  constexpr int kPieces = 3000;
  std::string sent;
  for (int i = 0; i < kPieces; ++i) sent += "p" + std::to_string(i) + " ";

  base::Runtime runtime;
  shell::Dispatcher dispatcher(runtime);
  // The pieces go out over about 300 ms, well inside the page's busy second.
  dispatcher.add(
      "stream",
      [](std::shared_ptr<shell::Channel> out) {
        out->join_waiting(std::make_shared<const PieceJoiner>());
        for (int i = 0; i < kPieces; ++i) {
          out->send({{"type", "delta"}, {"text", "p" + std::to_string(i) + " "}});
          if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out->send({{"type", "end"}});
        return shell::ok();
      },
      shell::ChannelArg{"out"});
  std::mutex mu;
  int64_t batches = 0;
  std::string received;
  std::atomic<bool> reported{false};
  dispatcher.add(
      "report",
      [&](int64_t n, std::string text) {
        std::lock_guard lk(mu);
        batches = n;
        received = std::move(text);
        reported = true;
        return shell::ok();
      },
      shell::Required<int64_t>{"batches"}, shell::Required<std::string>{"text"});

  const auto dir =
      std::filesystem::temp_directory_path() / ("page-delivery-" + std::to_string(::getpid()));
  shell::DesktopOptions options;
  options.product_name = "Delivery test";
  options.window.title = "Delivery test";
  options.assets = &page.table();
  options.content_security_policy = "default-src 'self'; script-src 'self'";
  options.webview_dir = dir / "webview";
  shell::DesktopShell desktop(options, dispatcher);

  const int code = testing_support::run_until(desktop, [&] { return reported.load(); });
  dispatcher.wait_idle();
  std::filesystem::remove_all(dir);

  ASSERT_EQ(code, 0) << desktop.startup_error();
  ASSERT_TRUE(reported) << "the page saw the stream's end";
  std::lock_guard lk(mu);
  EXPECT_EQ(received, sent) << "every piece arrived, in order";
  // The pieces that came before the page got busy, then everything sent
  // meanwhile (joined into one piece) with the end: one script each.
  EXPECT_LE(batches, 3) << "messages sent while the page was busy went in one script";
}

}  // namespace
