/*
 * Provides notifications, global shortcuts, the clipboard and file saving through GTK, libnotify
 * and keybinder. Callers may be on other threads, so desktop work is posted to the shell's main
 * thread while the caller waits on a future. Reading the clipboard and choosing a file finish
 * later, in GTK callbacks that fulfil the promise. The objects hold a reference to the shell,
 * which must outlive them. Opening a link is the exception: it runs directly on the calling
 * thread.
 */
#include "shell/desktop/desktop_facilities.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "base/log.hpp"

namespace shell {

namespace {

// Runs `fn` on the shell's main thread and waits for its answer.
template <class F>
Done on_main(DesktopShell& shell, F fn) {
  // Posting and then waiting on the main thread would block the very loop that has to run `fn`.
  if (shell.on_main_thread()) return fn();
  // Shared, because the posted function may still run and set the value after the caller has given
  // up waiting.
  auto promise = std::make_shared<std::promise<Done>>();
  auto future = promise->get_future();
  shell.post([fn, promise]() mutable { promise->set_value(fn()); });
  // Giving up does not cancel the posted work, so an action reported as late may still take
  // effect.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return base::fail(std::string("the desktop did not answer in time"));
  }
  return future.get();
}

// Takes over `error` and frees it after copying its message; a null error gives the fallback text.
std::string take_error(GError* error, const std::string& fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier(DesktopShell& shell, std::string app_name,
                  std::function<void(const std::string&)> on_activate)
      : shell_(shell), app_name_(std::move(app_name)), on_activate_(std::move(on_activate)) {}

  // Asking the server for its capabilities shows whether a notification service answers at all;
  // what it lists does not matter. A timeout also counts as "denied".
  std::string permission() override {
    auto done = on_main(shell_, [this]() -> Done {
      if (!init()) return base::fail(std::string("no notification service"));
      GList* caps = notify_get_server_caps();
      if (!caps) return base::fail(std::string("no notification service"));
      // The list and its strings belong to the caller.
      g_list_free_full(caps, g_free);
      return base::Unit{};
    });
    return done ? "granted" : "denied";
  }

  Done show(const std::string& title, const std::string& body, const std::string& sound,
            const std::string& tag) override {
    const std::string icon = shell_.icon_file().string();
    return on_main(shell_, [this, title, body, sound, tag, icon]() -> Done {
      if (!init()) return base::fail(std::string("no notification service"));
      NotifyNotification* n =
          notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                  icon.empty() ? nullptr : icon.c_str());
      if (!sound.empty()) notify_notification_set_hint_string(n, "sound-name", sound.c_str());
      // Without a tag or a handler a click would have nothing to report, so no action is added.
      if (!tag.empty() && on_activate_) {
        // The default action is a click on the notification itself.
        notify_notification_add_action(
            n, "default", "Open",
            +[](NotifyNotification*, char*, gpointer data) {
              auto* click = static_cast<Click*>(data);
              click->activate(click->tag);
            },
            new Click{on_activate_, tag}, +[](gpointer data) { delete static_cast<Click*>(data); });
        // A clickable notification lives until it is closed, so its action can run.
        g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) {
                           g_object_unref(closed);
                         }),
                         nullptr);
      }
      GError* error = nullptr;
      const bool shown = notify_notification_show(n, &error);
      // A clickable notification that was shown keeps this reference until its "closed" handler
      // drops it. In the other cases nobody else would release it, so it goes here.
      if (tag.empty() || !on_activate_ || !shown) g_object_unref(n);
      if (!shown)
        return base::fail("could not show the notification: " + take_error(error, "unknown error"));
      return base::Unit{};
    });
  }

 private:
  // Holds its own copies of the handler and tag, so a late click does not need the notifier. The
  // action owns it and deletes it through its destroy function.
  struct Click {
    std::function<void(const std::string&)> activate;
    std::string tag;
  };

  // Connects to libnotify on first use and tries again on later calls if that failed. Its callers
  // run it on the main thread.
  bool init() {
    if (!notify_is_initted()) notify_init(app_name_.c_str());
    return notify_is_initted();
  }

  DesktopShell& shell_;
  std::string app_name_;
  std::function<void(const std::string&)> on_activate_;
};

// registered_ mirrors the bindings made with keybinder, keyed by the text as given: "<Ctrl>a" and
// "<Control>a" are separate entries although GTK reads them alike. Keybinder gets a plain pointer
// to this object for its callback.
class DesktopShortcuts final : public GlobalShortcuts,
                               public std::enable_shared_from_this<DesktopShortcuts> {
 public:
  explicit DesktopShortcuts(DesktopShell& shell) : shell_(shell) {}

  Done register_shortcut(const std::string& accel) override {
    return on_main(shell_, [this, accel]() -> Done {
      if (!x11()) return base::fail(std::string("global shortcuts need an X11 session"));
      init();
      // Registering the same text again succeeds without a second binding, so one press does not
      // report twice.
      if (registered_.count(accel)) return base::Unit{};
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accel.c_str(), &key, &mods);
      // GTK reports text it cannot parse as key 0. Testing this first keeps a spelling mistake
      // from being reported as a shortcut that is taken.
      if (key == 0) return base::fail("`" + accel + "` is not a valid shortcut");
      if (!keybinder_bind(accel.c_str(), on_pressed, this)) {
        return base::fail("`" + accel + "` is already taken by another program");
      }
      // Added only after the bind succeeded, so a refused shortcut can be tried again.
      registered_.insert(accel);
      return base::Unit{};
    });
  }

  Done unregister_shortcut(const std::string& accel) override {
    return on_main(shell_, [this, accel]() -> Done {
      if (!registered_.count(accel)) return base::fail("`" + accel + "` is not registered");
      // Keybinder finds the binding by text and handler, so both must be the ones used in
      // register_shortcut.
      keybinder_unbind(accel.c_str(), on_pressed);
      registered_.erase(accel);
      return base::Unit{};
    });
  }

  bool is_registered(const std::string& accel) override {
    bool found = false;
    on_main(shell_, [&]() -> Done {
      found = registered_.count(accel) > 0;
      return base::Unit{};
    });
    return found;
  }

 private:
  static void on_pressed(const char* keystring, void* data) {
    auto* self = static_cast<DesktopShortcuts*>(data);
    // Sends the text the shortcut was bound with, so listeners can tell which one was pressed.
    self->shell_.emit("shell://shortcut", base::json{{"accelerator", keystring ? keystring : ""}});
  }

  // Decides by the type name of the display; a Wayland display, or none at all, gives false.
  static bool x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
  }

  // Called after the x11() check, since keybinder works on an X11 display.
  void init() {
    if (initialised_) return;
    keybinder_init();
    initialised_ = true;
  }

  DesktopShell& shell_;
  bool initialised_ = false;          // main thread only
  std::set<std::string> registered_;  // main thread only
};

class DesktopClipboard final : public Clipboard {
 public:
  explicit DesktopClipboard(DesktopShell& shell) : shell_(shell) {}

  Done write_text(const std::string& text) override {
    return on_main(shell_, [text]() -> Done {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return base::fail(std::string("there is no clipboard"));
      // GTK copies the text, so the captured string may go once this function returns.
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      return base::Unit{};
    });
  }

  base::Result<std::optional<std::string>, std::string> read_text() override {
    // Asked for without a nested main loop: the owner may be another
    // program, and its answer arrives through the shell's own loop.
    using Answer = std::optional<std::string>;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    // The caller must not be on the main thread, as the wait below would hold up the loop that
    // brings the answer.
    shell_.post([promise] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) {
        // No clipboard and a clipboard without text both give an empty answer; only a timeout is
        // an error.
        promise->set_value(std::nullopt);
        return;
      }
      // The C callback carries just one pointer, so a heap copy of the shared pointer goes through
      // it. The callback's unique_ptr deletes that copy, and the promise stays alive even if the
      // reader has stopped waiting.
      auto* held = new std::shared_ptr<std::promise<Answer>>(promise);
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<Answer>>> p(
                static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
            (*p)->set_value(text ? Answer(std::string(text)) : std::nullopt);
          },
          held);
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return base::fail(std::string("the clipboard did not answer in time"));
    }
    return future.get();
  }

 private:
  DesktopShell& shell_;
};

class DesktopFileSaver final : public FileSaver {
 public:
  explicit DesktopFileSaver(DesktopShell& shell) : shell_(shell) {}

  base::Result<std::optional<std::string>, std::string> save(const std::string& suggested_name,
                                                             const std::string& text,
                                                             const std::string& title) override {
    auto chosen = choose(suggested_name, title);
    // An error and a cancelled dialog (an empty optional) both go back as they are, with nothing
    // written.
    if (!chosen || !*chosen) return chosen;
    // Writes on the calling thread, so a slow disk does not stall the user interface.
    auto written = write(**chosen, text);
    if (!written) return base::fail(written.error());
    return chosen;
  }

  base::Result<std::optional<std::string>, std::string> choose(const std::string& suggested_name,
                                                               const std::string& title) override {
    using Answer = base::Result<std::optional<std::string>, std::string>;
    // Journeys and scripted runs save without asking.
    if (const char* dir = std::getenv("BRINDLECOT_SAVE_DIR"); dir && *dir)
      return std::optional<std::string>(std::string(dir) + "/" + suggested_name);
    // The dialog runs in the shell's loop; this call (on the bridge's pool)
    // waits for the user's choice as long as it takes.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell_.post([promise, suggested_name, title] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
      using Pending = std::shared_ptr<std::promise<Answer>>;
      // The closure owns the Pending and deletes it when the dialog goes away, whether or not a
      // response came.
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // Starts out as "cancelled"; an accepted dialog that yields no local file name stays
            // so.
            Answer answer = std::optional<std::string>();
            if (response == GTK_RESPONSE_ACCEPT) {
              if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                answer = std::optional<std::string>(std::string(file));
                g_free(file);
              }
            }
            (*pending)->set_value(std::move(answer));
            // Releases the reference from gtk_file_chooser_native_new. It is kept until the
            // response because nothing else here holds the dialog.
            g_object_unref(d);
          }),
          new Pending(promise),
          +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return future.get();
  }

 private:
  static Done write(const std::string& path, const std::string& text) {
    GError* error = nullptr;
    // GLib writes a temporary file and renames it over the target, so a failed write does not
    // leave a half-written file under the chosen name.
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
      std::string message = std::string("the file could not be written: ") +
                            (error ? error->message : "unknown error");
      g_clear_error(&error);
      return base::fail(message);
    }
    return base::Unit{};
  }

  DesktopShell& shell_;
};

}  // namespace

std::shared_ptr<FileSaver> make_desktop_file_saver(DesktopShell& shell) {
  return std::make_shared<DesktopFileSaver>(shell);
}

std::shared_ptr<Clipboard> make_desktop_clipboard(DesktopShell& shell) {
  return std::make_shared<DesktopClipboard>(shell);
}

// `on_activate` gets the tag of a clicked notification; with an empty function, notifications are
// shown without a click action.
std::shared_ptr<Notifier> make_desktop_notifier(
    DesktopShell& shell, const std::string& app_name,
    std::function<void(const std::string& tag)> on_activate) {
  return std::make_shared<DesktopNotifier>(shell, app_name, std::move(on_activate));
}

std::shared_ptr<GlobalShortcuts> make_desktop_shortcuts(DesktopShell& shell) {
  return std::make_shared<DesktopShortcuts>(shell);
}

// Success means that a handler was launched, not that it managed to open the link.
Done open_with_system(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return base::fail("could not open the link: " + take_error(error, "no handler"));
  }
  return base::Unit{};
}

}  // namespace shell
