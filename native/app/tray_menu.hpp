#pragma once
// The tray's menu and what its items do. Kept apart from the GTK tray so the
// handler is tested directly.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/desktop/tray.hpp"

namespace app {

struct TrayActions {
  std::function<void()> focus_main_window;
  std::function<void(const std::string& event, const base::json& payload)> emit;
  std::function<void(const std::string& id, bool checked)> set_checked;
  std::function<void(int code)> quit;
};

class TrayMenu {
 public:
  explicit TrayMenu(TrayActions actions) : actions_(std::move(actions)) {}

  // "Open App", "New Chat", "Mute Notifications" (check), "Quit".
  std::vector<shell::TrayItem> items() const;
  void handle(const std::string& id);
  bool muted() const { return muted_.load(); }

 private:
  TrayActions actions_;
  std::atomic<bool> muted_{false};
};

}  // namespace app
