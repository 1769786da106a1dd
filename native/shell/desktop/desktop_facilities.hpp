#pragma once
// The desktop's implementations of the facility interfaces: libnotify
// notifications, keybinder global shortcuts and the system's URL handlers.
// Each carries its GTK work to the shell's main thread.

#include <functional>
#include <memory>
#include <string>

#include "shell/desktop/desktop_shell.hpp"
#include "shell/facilities.hpp"

namespace shell {

// A click on a notification shown with a tag calls `on_activate` with it,
// on the shell's thread.
std::shared_ptr<Notifier> make_desktop_notifier(
    DesktopShell& shell, const std::string& app_name,
    std::function<void(const std::string& tag)> on_activate);

// Pressing a registered shortcut emits "shell://shortcut" with
// {"accelerator": …} through the shell.
std::shared_ptr<GlobalShortcuts> make_desktop_shortcuts(DesktopShell& shell);

// The CLIPBOARD selection of the desktop (what Ctrl+C and Ctrl+V use).
std::shared_ptr<Clipboard> make_desktop_clipboard(DesktopShell& shell);
// The desktop's save dialog. With BRINDLECOT_SAVE_DIR set, files are written
// into that folder under their suggested names without asking (automation).
std::shared_ptr<FileSaver> make_desktop_file_saver(DesktopShell& shell);

// Opens a URL with the desktop's default handler (a browser, a mail client).
Done open_with_system(const std::string& url);

}  // namespace shell
