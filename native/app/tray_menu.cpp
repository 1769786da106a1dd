#include "app/tray_menu.hpp"

namespace app {

std::vector<shell::TrayItem> TrayMenu::items() const {
  return {
      {.id = "open_app", .label = "Open App"},
      {.id = "new_chat", .label = "New Chat"},
      {.id = "mute", .label = "Mute Notifications", .check = true, .checked = muted_.load()},
      {.id = "quit", .label = "Quit"},
  };
}

void TrayMenu::handle(const std::string& id) {
  if (id == "open_app") {
    actions_.focus_main_window();
  } else if (id == "new_chat") {
    // The window is up before the web client hears of the new chat.
    actions_.focus_main_window();
    actions_.emit("tray://new-chat", nullptr);
  } else if (id == "mute") {
    // Only the main thread changes the flag, so read-then-write is safe.
    const bool next = !muted_.load();
    muted_.store(next);
    actions_.set_checked("mute", next);
    actions_.emit("tray://muted", base::json{{"muted", next}});
  } else if (id == "quit") {
    actions_.quit(0);
  }
}

}  // namespace app
