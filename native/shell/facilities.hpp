#pragma once
// The desktop facilities the web client calls through the bridge, as
// commands named "shell:<operation>". The facilities are small interfaces so
// the commands are tested with fakes; the desktop backend implements them
// with GTK, libnotify and keybinder.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "shell/bridge/events.hpp"
#include "shell/deep_links.hpp"
#include "shell/kv_store.hpp"
#include "shell/updater.hpp"
#include "shell/vault.hpp"

namespace shell {

using Done = base::Result<base::Unit, std::string>;

// Operations on one window. Implementations may be called from any thread.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Done minimize() = 0;
  virtual Done toggle_maximize() = 0;
  // Asks the window to close; its close hook decides what that means.
  virtual Done close() = 0;
  virtual Done show() = 0;
  virtual Done unminimize() = 0;
  virtual Done focus() = 0;
  // Starts moving the window with the pointer button that is held down.
  virtual Done start_drag() = 0;
  // {"visible","focused","maximized","minimized"}
  virtual base::Result<base::json, std::string> state() = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // "granted" when notifications can be shown, else "denied".
  virtual std::string permission() = 0;
  // `sound` names a sound of the desktop's theme; empty for none. A
  // non-empty `tag` makes the notification clickable: a click brings the
  // window forward and sends "notification://activated" with the tag.
  virtual Done show(const std::string& title, const std::string& body, const std::string& sound,
                    const std::string& tag) = 0;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Accelerators in GTK form, for example "<Ctrl><Shift>space".
  virtual Done register_shortcut(const std::string& accelerator) = 0;
  virtual Done unregister_shortcut(const std::string& accelerator) = 0;
  virtual bool is_registered(const std::string& accelerator) = 0;
};

// The desktop's clipboard, as text. Its contents are never logged.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Done write_text(const std::string& text) = 0;
  // The clipboard's text; nullopt when it holds no text.
  virtual base::Result<std::optional<std::string>, std::string> read_text() = 0;
};

// Saves a file where the user chooses (the desktop's save dialog, titled
// `title`); `bytes` are written as they are.
class FileSaver {
 public:
  virtual ~FileSaver() = default;
  // The path written; nullopt when the user cancelled.
  virtual base::Result<std::optional<std::string>, std::string> save(
      const std::string& suggested_name, const std::string& bytes, const std::string& title) = 0;
  // Only the user's choice of a path (nullopt: cancelled), for a file
  // written in pieces afterwards.
  virtual base::Result<std::optional<std::string>, std::string> choose(
      const std::string& suggested_name, const std::string& title) = 0;
};

// Files written in pieces (an export too large to hand over at once): each
// goes to "<path>.part" beside its chosen path and takes that path's name
// only when finished, so a failed or abandoned export leaves no half file
// under the name the user chose. Thread-safe.
class SaveStreams {
 public:
  static constexpr std::size_t kMaxOpen = 8;
  ~SaveStreams();
  // A new stream to `path`; fails when the part file cannot be made or
  // kMaxOpen are open.
  base::Result<std::string, std::string> open(const std::string& path);
  Done write(const std::string& id, const std::string& text);
  // Gives the file its name; the path.
  base::Result<std::string, std::string> finish(const std::string& id);
  // Drops the stream and its part file.
  void abort(const std::string& id);

 private:
  struct Stream;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Stream>> streams_;
  std::uint64_t next_ = 0;
};

// Checks ECDSA P-256 signatures: `items` is a list of {"key": {"x", "y"} (the public JWK's
// base64url coordinates), "message" and "signature" (base64, the signature as r ‖ s)}. The
// answer lists, in order, whether each checks out; a list of another shape is refused.
base::Result<json, std::string> verify_signatures(const json& items);

// A file name offered to the save dialog: the last path part of `name`,
// without control characters or leading dots; "export.md" when nothing is left.
std::string safe_file_name(const std::string& name);

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct Facilities {
  std::shared_ptr<WindowControl> window;
  std::shared_ptr<KeyValueStores> stores;
  std::shared_ptr<DeepLinks> deep_links;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Vault> vault;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<FileSaver> file_saver;
  // Hands a checked URL to the system's handler.
  std::function<Done(const std::string& url)> open_url;
  // Ends the process and starts the same program again.
  std::function<void()> restart;
  AppInfo app;
};

// Registers every "shell:" command. Web log lines go to the log with the
// target given here.
void register_facility_commands(Dispatcher& dispatcher, Facilities facilities,
                                const std::string& web_log_target = "webview");

}  // namespace shell
