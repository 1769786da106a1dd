/*
 * Checks the tray menu without a desktop. A recorder supplies the four actions and writes each
 * call as one line of text, so a test can compare the whole ordered log with what a click should
 * cause. One test reads the item list, the other feeds item ids to the handler.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

using base::json;

namespace {

// The lambdas capture this, so a Recorder must stay where it was built; a copy would still write
// to the first one's log.
struct Recorder {
  std::vector<std::string> log;
  app::TrayMenu menu{app::TrayActions{
      .focus_main_window = [this] { log.push_back("focus"); },
      .emit = [this](const std::string& e, const json& p) { log.push_back(e + " " + p.dump()); },
      .set_checked = [this](const std::string& id,
                            bool c) { log.push_back("check " + id + "=" + (c ? "1" : "0")); },
      .quit = [this](int code) { log.push_back("quit " + std::to_string(code)); },
  }};
};

TEST(TrayMenu, ItemsInOrderWithMuteUnchecked) {
  Recorder r;
  auto items = r.menu.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "open_app");
  EXPECT_EQ(items[0].label, "Open App");
  EXPECT_EQ(items[1].label, "New Chat");
  EXPECT_EQ(items[2].label, "Mute Notifications");
  EXPECT_TRUE(items[2].check);
  EXPECT_FALSE(items[2].checked);
  EXPECT_EQ(items[3].label, "Quit");
}

TEST(TrayMenu, EachItemDoesItsJob) {
  struct Case {
    std::vector<std::string> clicks;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"open_app"}, {"focus"}},
      {{"new_chat"}, {"focus", "tray://new-chat null"}},
      {{"mute", "mute"},
       {"check mute=1", R"(tray://muted {"muted":true})", "check mute=0",
        R"(tray://muted {"muted":false})"}},
      {{"quit"}, {"quit 0"}},
      {{"unknown"}, {}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the mute flag and the log from carrying over.
    Recorder r;
    for (const auto& id : c.clicks) r.menu.handle(id);
    EXPECT_EQ(r.log, c.expected) << c.clicks.front();
  }
}

}  // namespace
