#pragma once
// A tray icon with a menu, shown through the desktop's application-indicator
// library (libayatana-appindicator3, else libappindicator3), loaded at run
// time so the program starts on desktops that have neither.
//
// The icon is only visible where a status-notifier host runs on the session
// bus; `visible()` says whether one does right now, so the product can keep
// a way back to a hidden window on desktops without one. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace shell {

struct TrayItem {
  std::string id;
  std::string label;
  bool check = false;    // a check item
  bool checked = false;  // its state when the menu is built
};

struct TrayOptions {
  std::string id;              // the indicator's id (the application id)
  std::string tooltip;         // shown as the indicator's title
  std::filesystem::path icon;  // PNG file
  std::vector<TrayItem> items;
  // Called on the main thread with the id of the activated item.
  std::function<void(const std::string& id)> on_item;
};

class Tray {
 public:
  // Fails when the menu cannot be built or the icon is missing. A missing
  // indicator library is not a failure: the menu exists and `visible()` is
  // false.
  static base::Result<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  ~Tray();

  bool library_loaded() const;
  // An indicator library is loaded and a status-notifier host is on the bus.
  bool visible() const;
  void set_checked(const std::string& id, bool checked);
  // Activates an item as a click would (automation and tests).
  void activate(const std::string& id);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
