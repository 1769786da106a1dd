/*
 * Builds a GTK menu from the caller's items and hands it to an application-indicator library
 * opened with dlopen. create() works in a fixed order: icon check, menu, library, indicator, then
 * a session bus watch that tells whether a tray host is running. A click travels from the GTK
 * activate signal through on_item_activate to options.on_item, with the item's id stored on the
 * widget. Signal handlers and bus callbacks hold a raw pointer to the Impl, so it must stay at one
 * heap address while the tray lives.
 */
#include "shell/desktop/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <map>

#include "base/log.hpp"

namespace shell {

namespace {

constexpr const char* kTarget = "shell::tray";

// The few entry points we need, identical in both libraries.
struct IndicatorApi {
  void* handle = nullptr;
  // No library header checks these signatures, so they must match the C functions by hand.
  void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_secondary_activate_target)(void* indicator, GtkWidget* item) = nullptr;

  // Takes the first library that offers the four required functions. One that opens but lacks any
  // of them is closed before the next name is tried.
  bool load() {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // RTLD_NOW makes an unresolved function symbol fail here, where the next name can be tried,
      // instead of at a later call.
      handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      indicator_new = reinterpret_cast<decltype(indicator_new)>(dlsym(handle, "app_indicator_new"));
      set_status =
          reinterpret_cast<decltype(set_status)>(dlsym(handle, "app_indicator_set_status"));
      set_menu = reinterpret_cast<decltype(set_menu)>(dlsym(handle, "app_indicator_set_menu"));
      set_title = reinterpret_cast<decltype(set_title)>(dlsym(handle, "app_indicator_set_title"));
      set_icon_theme_path = reinterpret_cast<decltype(set_icon_theme_path)>(
          dlsym(handle, "app_indicator_set_icon_theme_path"));
      set_secondary_activate_target = reinterpret_cast<decltype(set_secondary_activate_target)>(
          dlsym(handle, "app_indicator_set_secondary_activate_target"));
      // The title and the middle-click target are optional: create() tests both pointers before
      // calling them.
      if (indicator_new && set_status && set_menu && set_icon_theme_path) {
        base::log::debug(kTarget, std::string("tray through ") + name);
        return true;
      }
      dlclose(handle);
      handle = nullptr;
    }
    return false;
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

}  // namespace

struct Tray::Impl {
  TrayOptions options;
  IndicatorApi api;
  GtkWidget* menu = nullptr;
  // Borrowed pointers: the menu owns its items.
  std::map<std::string, GtkWidget*> items;
  void* indicator = nullptr;
  guint watch = 0;
  // False until the bus watch reports, so visible() can be false just after create().
  bool host_present = false;
  bool updating = false;  // set_checked in progress: not a click

  // The watch goes first because its callbacks write into this object. The null checks matter when
  // create() gives up halfway.
  ~Impl() {
    if (watch) g_bus_unwatch_name(watch);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    // The library stays loaded: GObject types it registered cannot go away.
  }
};

namespace {

// GTK emits activate for a check item changed from code too, hence the test of `updating`.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->updating) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
  if (id && impl->options.on_item) impl->options.on_item(id);
}

void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Tray::Impl*>(data)->host_present = true;
}

void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Tray::Impl*>(data)->host_present = false;
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Tray::~Tray() = default;

base::Result<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.icon.empty() || !std::filesystem::exists(impl->options.icon)) {
    return base::fail(std::string("the tray needs the application icon, and this build has none"));
  }

  impl->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it gives the Impl a reference of its own,
  // released in the destructor.
  g_object_ref_sink(impl->menu);
  for (const auto& item_def : impl->options.items) {
    GtkWidget* item = item_def.check ? gtk_check_menu_item_new_with_label(item_def.label.c_str())
                                     : gtk_menu_item_new_with_label(item_def.label.c_str());
    if (!item) return base::fail("could not create the tray menu item " + item_def.id);
    // Set before the signal is connected, so the initial state is not reported as a click.
    if (item_def.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), item_def.checked);
    g_object_set_data_full(G_OBJECT(item), "tray-id", g_strdup(item_def.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    gtk_widget_show(item);
    // With a repeated id the later widget takes the entry, while both stay in the menu.
    impl->items[item_def.id] = item;
  }

  if (impl->api.load()) {
    // The indicator looks an icon up by name in a directory, so /opt/app/tray.png is passed as
    // /opt/app and tray.
    const auto dir = impl->options.icon.parent_path();
    const auto name = impl->options.icon.stem();
    impl->indicator =
        impl->api.indicator_new(impl->options.id.c_str(), name.c_str(), kCategoryApplicationStatus);
    if (!impl->indicator) return base::fail(std::string("could not create the tray icon"));
    impl->api.set_icon_theme_path(impl->indicator, dir.c_str());
    if (impl->api.set_title) impl->api.set_title(impl->indicator, impl->options.tooltip.c_str());
    impl->api.set_menu(impl->indicator, GTK_MENU(impl->menu));
    // Indicators report no left clicks; a middle click opens the first item.
    if (impl->api.set_secondary_activate_target && !impl->items.empty()) {
      impl->api.set_secondary_activate_target(impl->indicator,
                                              impl->items[impl->options.items.front().id]);
    }
    // A new indicator is passive; it is made active once its icon path and menu are in place.
    impl->api.set_status(impl->indicator, kStatusActive);
    impl->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                   G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                   on_host_vanished, impl.get(), nullptr);
  } else {
    base::log::warn(kTarget, "no application-indicator library found; the tray icon is not shown");
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

bool Tray::library_loaded() const {
  return impl_->indicator != nullptr;
}

bool Tray::visible() const {
  return impl_->indicator != nullptr && impl_->host_present;
}

// Unknown ids and plain items are ignored. The handler runs inside the set_active call, so the
// flag needs to cover just that call.
void Tray::set_checked(const std::string& id, bool checked) {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
  impl_->updating = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
  impl_->updating = false;
}

// Goes through the same signal as a click, so a check item toggles and on_item hears of it.
void Tray::activate(const std::string& id) {
  auto it = impl_->items.find(id);
  if (it != impl_->items.end()) gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
}

}  // namespace shell
