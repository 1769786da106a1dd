#pragma once
// A page for tests of the desktop shell: the app's index and one script,
// served from app://localhost/ as the embedded web client would be; and
// running the shell until a test has seen what it waits for.

#include <zlib.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "shell/assets.hpp"
#include "shell/desktop/desktop_shell.hpp"

namespace testing_support {

inline std::string gzip(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// "/index.html" and "/app.js". Not movable: the table points into it.
class TestPage {
 public:
  TestPage(const std::string& index, const std::string& script)
      : index_gz_(gzip(index)),
        script_gz_(gzip(script)),
        assets_{asset("/index.html", "text/html", index_gz_, index.size()),
                asset("/app.js", "text/javascript", script_gz_, script.size())},
        table_(assets_.data(), assets_.size()) {}
  TestPage(const TestPage&) = delete;
  TestPage& operator=(const TestPage&) = delete;

  const shell::AssetTable& table() const { return table_; }

 private:
  static shell::EmbeddedAsset asset(const char* path, const char* mime, const std::string& gz,
                                    size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(gz.data());
    return {path, mime, bytes, bytes + gz.size(), size};
  }

  std::string index_gz_, script_gz_;
  std::array<shell::EmbeddedAsset, 2> assets_;
  shell::AssetTable table_;
};

// Runs `desktop` until `done` holds (or 30 s have passed), then `settle`
// longer, then quits it; returns run()'s exit code.
inline int run_until(shell::DesktopShell& desktop, const std::function<bool()>& done,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(settle);
    desktop.quit(0);
  });
  char name[] = "shell_desktop_tests";
  char* argv[] = {name, nullptr};
  const int code = desktop.run(1, argv);
  watcher.join();
  return code;
}

}  // namespace testing_support
