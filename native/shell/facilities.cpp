/*
 * Registers the `shell:` commands on a dispatcher, so a call by name ends in a window operation, a
 * key-value store, the vault, the clipboard, the updater or another facility. A command body gets
 * its arguments already typed, calls its facility and turns the result into an Outcome through
 * small helpers. Commands are registered even when the build lacks their facility, and the call is
 * then answered with an error or a neutral value. The streamed save commands share one
 * SaveStreams, which keeps open files by id under a mutex; a page opens a stream, writes to it,
 * then finishes or aborts it.
 */
#include "shell/facilities.hpp"

#include <cstdio>
#include <filesystem>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "shell/os_info.hpp"
#include "shell/web_policy.hpp"

namespace shell {

using base::json;

// One save in progress. Bytes go to `path` plus ".part", and the file at `path` itself is not
// touched before finish renames the part over it. The destructor closes only a file that is still
// open, so code that closes by hand must set `file` to null afterwards, or the same FILE would be
// closed twice.
struct SaveStreams::Stream {
  std::string path;
  std::FILE* file = nullptr;
  ~Stream() {
    if (file) std::fclose(file);
  }
};

// Saves that were neither finished nor aborted leave no ".part" file behind. Removal errors are
// ignored because nobody is left to hear them.
SaveStreams::~SaveStreams() {
  std::lock_guard lock(mutex_);
  for (auto& [id, stream] : streams_) {
    std::fclose(stream->file);
    // The map destroys its streams after this body, and their destructors would close the file a
    // second time.
    stream->file = nullptr;
    std::error_code ignored;
    std::filesystem::remove(stream->path + ".part", ignored);
  }
}

// Starts a save and returns the id that write, finish and abort take. The "wb" mode empties a
// ".part" left at the same place by an earlier run. A failed open registers nothing and so takes
// no place under the limit.
base::Result<std::string, std::string> SaveStreams::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Counts only streams still in the map; finish and abort both free a place.
  if (streams_.size() >= kMaxOpen) return base::fail(std::string("too many files are being saved"));
  auto stream = std::make_unique<Stream>();
  stream->path = path;
  stream->file = std::fopen((path + ".part").c_str(), "wb");
  if (!stream->file) return base::fail(std::string("the file could not be written"));
  // The counter only goes up, so a late call with an ended id finds no stream instead of reaching
  // a newer file.
  std::string id = "save-" + std::to_string(++next_);
  streams_.emplace(id, std::move(stream));
  return id;
}

// Appends one piece. The lock is held during the write, so finish or abort on another thread
// cannot close the file in the middle of it. An empty text writes 0 of 0 bytes and succeeds. After
// a failure the stream stays registered and keeps its place until it is finished or aborted.
Done SaveStreams::write(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::fail(std::string("no such file is being saved"));
  // fwrite goes through a buffer, so a full disk may not show here but only when finish closes the
  // file.
  if (std::fwrite(text.data(), 1, text.size(), it->second->file) != text.size())
    return base::fail(std::string("the file could not be written"));
  return base::Unit{};
}

// Puts the written file in its final place and returns that path. The id is spent whether this
// succeeds or fails, so a failed finish cannot be tried again with the same id.
base::Result<std::string, std::string> SaveStreams::finish(const std::string& id) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return base::fail(std::string("no such file is being saved"));
    // Taking the stream out of the map under the lock makes this call its only owner; the close
    // and rename can then run without holding up other saves.
    stream = std::move(it->second);
    streams_.erase(it);
  }
  // Closing writes out what is still buffered, so its result is the last word on whether the bytes
  // were written. It must come before the rename, or an incomplete file could replace a good one.
  const bool flushed = std::fclose(stream->file) == 0;
  stream->file = nullptr;
  const std::string part = stream->path + ".part";
  std::error_code error;
  // The part lies in the same directory as the target, so this is a rename within one directory,
  // and it replaces a file already there.
  if (flushed) std::filesystem::rename(part, stream->path, error);
  if (!flushed || error) {
    // `error` is reused only to keep remove from throwing; its new value is not read, and the
    // caller gets the same message either way.
    std::filesystem::remove(part, error);
    return base::fail(std::string("the file could not be written"));
  }
  return stream->path;
}

// Drops a save and its partial file. An unknown id does nothing, so a page may abort after a
// finish or abort twice.
void SaveStreams::abort(const std::string& id) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  std::fclose(stream->file);
  stream->file = nullptr;
  std::error_code ignored;
  std::filesystem::remove(stream->path + ".part", ignored);
}

namespace {

// For operations with no value to give back: success becomes an empty ok, failure carries the
// facility's text.
Outcome done(const Done& d) {
  return d ? ok() : err(d.error());
}

// For operations whose success value converts to JSON directly. Results holding an optional are
// unpacked by their commands instead, so that an empty one becomes null.
template <class T>
Outcome value(const base::Result<T, std::string>& r) {
  if (!r) return err(r.error());
  return ok(json(*r));
}

// Wraps a command body that needs `facility`: the body gets it as its first
// argument, or the call is answered with `missing` when the build has none.
template <class T>
auto with_facility(std::shared_ptr<T> facility, const char* missing) {
  // Works in two steps: the facility and message are bound once, then each body given to the
  // returned function becomes a command. Each command copies the shared pointer and so keeps the
  // facility alive.
  return [facility, missing](auto body) {
    return [facility, missing, body](const auto&... args) -> Outcome {
      // Checked at call time, not at registration, so the page gets this message and not an
      // unknown command.
      if (!facility) return err(missing);
      return body(*facility, args...);
    };
  };
}

// Matches lower-case names exactly: "warning" gives Warn, while "INFO" gives nothing and the
// caller refuses it.
std::optional<base::log::Level> parse_level(const std::string& s) {
  using L = base::log::Level;
  if (s == "trace") return L::Trace;
  if (s == "debug") return L::Debug;
  if (s == "info") return L::Info;
  if (s == "warn" || s == "warning") return L::Warn;
  if (s == "error") return L::Error;
  return std::nullopt;
}

}  // namespace

// Answers one boolean per item, in the order of the input, so the page can match them by position.
// An item of the wrong shape fails the whole call, while undecodable base64 only makes its own
// entry false: a good item followed by one with a broken signature text gives [true, false]. An
// empty list gives an empty list.
base::Result<json, std::string> verify_signatures(const json& items) {
  if (!items.is_array()) return base::fail(std::string("`items` must be a list"));
  // A member that is a text, or null.
  auto text = [](const json& object, const char* name) -> const std::string* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const json none;
  json valid = json::array();
  for (const auto& item : items) {
    // A missing `key` falls back to the null value, on which both lookups below give null, so the
    // item is refused by the same check as one lacking x or y.
    const json& key = item.is_object() && item.contains("key") ? item.at("key") : none;
    const std::string* x = text(key, "x");
    const std::string* y = text(key, "y");
    const std::string* message = text(item, "message");
    const std::string* signature = text(item, "signature");
    if (!x || !y || !message || !signature)
      return base::fail(std::string(
          "each item needs `key` (x and y), `message` and `signature` as base64 texts"));
    // Texts that are not base64 make a signature that does not check out, not a refusal.
    const auto px = base::base64_decode(*x, true);
    const auto py = base::base64_decode(*y, true);
    const auto m = base::base64_decode(*message);
    const auto sig = base::base64_decode(*signature);
    // The && chain stops at the first text that did not decode, so the dereferences are reached
    // only when all four hold bytes.
    valid.push_back(px && py && m && sig && base::verify_p256(*px, *py, *m, *sig));
  }
  return valid;
}

// Reduces a name suggested by the page to a plain file name. It keeps what follows the last slash
// or backslash, drops control characters, then leading dots and spaces, and caps the length at 200
// bytes. "../x/..notes.txt" becomes "..notes.txt" and then "notes.txt"; "dir/" leaves nothing and
// becomes "export.md".
std::string safe_file_name(const std::string& name) {
  std::string base =
      name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  std::string out;
  // The unsigned type matters: where char is signed, the bytes of non-ASCII UTF-8 letters would be
  // negative and fail the >= 0x20 test.
  for (unsigned char c : base)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  // Runs after control characters are gone, so one placed before a dot cannot shield it. A name of
  // only dots and spaces, such as "..", ends up empty.
  const auto first = out.find_first_not_of(". ");
  out = first == std::string::npos ? "" : out.substr(first);
  if (out.size() > 200) out.resize(200);
  return out.empty() ? "export.md" : out;
}

// The commands outlive this call, so they capture copies of what they need from `f` and never a
// reference to it or to a local.
void register_facility_commands(Dispatcher& d, Facilities f, const std::string& web_log_target) {
  auto window = f.window;
  // Registers one argument-less window operation from a member function pointer. `d` is captured
  // by reference because `op` runs only inside this function; the stored command holds just
  // `window` and `fn`.
  auto op = [&d, window](const std::string& name, Done (WindowControl::*fn)()) {
    d.add("shell:" + name, [window, fn]() -> Outcome {
      if (!window) return err("there is no window");
      return done(((*window).*fn)());
    });
  };
  op("window_minimize", &WindowControl::minimize);
  op("window_toggle_maximize", &WindowControl::toggle_maximize);
  op("window_close", &WindowControl::close);
  op("window_show", &WindowControl::show);
  op("window_unminimize", &WindowControl::unminimize);
  op("window_focus", &WindowControl::focus);
  op("window_start_drag", &WindowControl::start_drag);
  d.add("shell:window_state", [window]() -> Outcome {
    if (!window) return err("there is no window");
    return value(window->state());
  });

  d.add(
      "shell:open_url",
      [open = f.open_url](const std::string& url) -> Outcome {
        // The link is checked before the facility, so a refused scheme gets this answer even in a
        // build that cannot open links.
        if (!is_openable_url(url)) return err("only http, https and mailto links can be opened");
        if (!open) return err("opening links is not available");
        return done(open(url));
      },
      Required<std::string>{"url"});

  d.add("shell:os_info", []() -> Outcome { return ok(os_info()); });
  // Checks many message signatures in one call (a thread's page), far quicker than the
  // page's own WebCrypto; keys and signatures are public, so nothing secret crosses.
  d.add(
      "shell:verify_signatures",
      [](const json& items) -> Outcome {
        auto r = verify_signatures(items);
        if (!r) return err(r.error());
        return ok(json{{"valid", std::move(r.value())}});
      },
      Required<json>{"items"});
  d.add("shell:app_info", [app = f.app]() -> Outcome {
    return ok(json{{"name", app.name}, {"version", app.version}, {"identifier", app.identifier}});
  });

  auto with_store = with_facility(f.stores, "the key-value store is not available");
  // The Required entries stand in the same order as the body's parameters after the facility;
  // swapping two of the same type would compile and mix up store and key.
  d.add("shell:store_get",
        with_store([](KeyValueStores& s, const std::string& store, const std::string& key) {
          return value(s.get(store, key));
        }),
        Required<std::string>{"store"}, Required<std::string>{"key"});
  d.add("shell:store_set",
        with_store([](KeyValueStores& s, const std::string& store, const std::string& key,
                      const json& v) { return done(s.set(store, key, v)); }),
        Required<std::string>{"store"}, Required<std::string>{"key"}, Required<json>{"value"});
  d.add("shell:store_delete",
        with_store([](KeyValueStores& s, const std::string& store, const std::string& key) {
          return value(s.remove(store, key));
        }),
        Required<std::string>{"store"}, Required<std::string>{"key"});
  d.add("shell:store_entries", with_store([](KeyValueStores& s, const std::string& store) {
          return value(s.entries(store));
        }),
        Required<std::string>{"store"});
  d.add("shell:store_clear", with_store([](KeyValueStores& s, const std::string& store) {
          return done(s.clear(store));
        }),
        Required<std::string>{"store"});

  auto shortcuts = f.shortcuts;
  d.add(
      "shell:shortcut_register",
      [shortcuts](const std::string& accel) -> Outcome {
        if (!shortcuts) return err("global shortcuts are not available");
        return done(shortcuts->register_shortcut(accel));
      },
      Required<std::string>{"accelerator"});
  d.add(
      "shell:shortcut_unregister",
      [shortcuts](const std::string& accel) -> Outcome {
        if (!shortcuts) return err("global shortcuts are not available");
        return done(shortcuts->unregister_shortcut(accel));
      },
      Required<std::string>{"accelerator"});
  d.add(
      "shell:shortcut_is_registered",
      [shortcuts](const std::string& accel) -> Outcome {
        // Without the facility this answers false and not an error, unlike the two commands above:
        // nothing can be registered then.
        return ok(shortcuts && shortcuts->is_registered(accel));
      },
      Required<std::string>{"accelerator"});

  auto notifier = f.notifier;
  // Serves both permission commands below, so a request only reports the present state. A build
  // without a notifier reads as "denied", which a page can handle like a refusal.
  auto permission = [notifier]() -> Outcome {
    return ok(notifier ? notifier->permission() : "denied");
  };
  d.add("shell:notification_permission", permission);
  d.add("shell:notification_request_permission", permission);
  d.add(
      "shell:notification_show",
      [notifier](const std::string& title, const std::optional<std::string>& body,
                 const std::optional<json>& sound,
                 const std::optional<std::string>& tag) -> Outcome {
        if (!notifier || notifier->permission() != "granted")
          return err("notifications are not available");
        if (title.empty()) return err("a notification needs a title");
        // `sound`: true for the default sound, a sound name, or false/absent.
        std::string sound_name;
        // true and "default" both end as "message-new-instant", another text such as "bell" passes
        // through unchanged, and false, a number or no value leave the name empty.
        if (sound && sound->is_boolean() && sound->get<bool>()) sound_name = "message-new-instant";
        if (sound && sound->is_string()) sound_name = sound->get<std::string>();
        if (sound_name == "default") sound_name = "message-new-instant";
        // The tag names what the notification is about (a chat, a
        // conversation); it comes back as it went when the user clicks.
        const std::string what = tag.value_or("");
        // The limit counts bytes, not characters: 1024 pass and 1025 are refused, not cut, since a
        // shortened tag would no longer match what the page sent.
        if (what.size() > 1024) return err("a notification's tag is too long");
        return done(notifier->show(title, body.value_or(""), sound_name, what));
      },
      Required<std::string>{"title"}, Optional<std::string>{"body"}, Optional<json>{"sound"},
      Optional<std::string>{"tag"});

  auto updater = f.updater;
  auto update_answer =
      [](const base::Result<std::optional<UpdateInfo>, std::string>& r) -> Outcome {
    // Three cases reach the page: an error, null when the call worked but there is no update, and
    // otherwise the update's own JSON.
    if (!r) return err(r.error());
    return ok(*r ? (*r)->to_json() : json(nullptr));
  };
  // The account and the member's token go with the check: the update
  // service offers what the account's policy allows.
  d.add(
      "shell:update_check",
      [updater, update_answer](const std::optional<std::string>& account_id,
                               const std::optional<std::string>& access_token) -> Outcome {
        if (!updater) return err("updates are not available in this build");
        return update_answer(updater->check({account_id, access_token}));
      },
      Optional<std::string>{"accountId"}, Optional<std::string>{"accessToken"});
  // `onProgress` (optional) hears {"received","total"} bytes while the
  // package downloads; "shell:update_cancel" stops the download.
  d.add(
      "shell:update_install",
      [updater, update_answer](const std::shared_ptr<Channel>& on_progress,
                               const std::optional<std::string>& account_id,
                               const std::optional<std::string>& access_token,
                               const std::optional<std::string>& version) -> Outcome {
        if (!updater) return err("updates are not available in this build");
        ProgressFn progress;
        // Without a channel `progress` stays an empty function, which the updater receives as it
        // is.
        if (on_progress) {
          progress = [on_progress](const DownloadProgress& p) {
            // The result of send is ignored: a page channel returns false once its page has been
            // replaced, and that alone does not stop the download.
            on_progress->send(json{{"received", p.received}, {"total", p.total}});
          };
        }
        // `version`: the release the account allows; another one offered is refused.
        return update_answer(
            updater->download_and_install(progress, {account_id, access_token}, version));
      },
      OptionalChannelArg{"onProgress"}, Optional<std::string>{"accountId"},
      Optional<std::string>{"accessToken"}, Optional<std::string>{"version"});
  d.add("shell:update_cancel", [updater]() -> Outcome {
    if (!updater) return err("updates are not available in this build");
    // The ok below says only that the cancel was passed on, not that a download was running.
    updater->cancel();
    return ok();
  });

  // Passwords and values pass through here; none of them is ever logged.
  auto with_vault = with_facility(f.vault, "the secret vault is not available");
  d.add("shell:vault_load",
        with_vault([](Vault& v, const std::string& snapshot, const std::string& password) {
          return done(v.load(snapshot, password));
        }),
        Required<std::string>{"snapshot"}, Required<std::string>{"password"});
  d.add("shell:vault_get",
        with_vault([](Vault& v, const std::string& snapshot, const std::string& client,
                      const std::string& key) {
          auto r = v.get(snapshot, client, key);
          // An error and an absent value stay apart: a failed lookup is an error, while a lookup
          // that worked and found nothing answers null.
          if (!r) return err(r.error());
          return ok(*r ? json(**r) : json(nullptr));
        }),
        Required<std::string>{"snapshot"}, Required<std::string>{"client"},
        Required<std::string>{"key"});
  d.add("shell:vault_insert",
        with_vault([](Vault& v, const std::string& snapshot, const std::string& client,
                      const std::string& key, const std::string& val) {
          return done(v.insert(snapshot, client, key, val));
        }),
        Required<std::string>{"snapshot"}, Required<std::string>{"client"},
        Required<std::string>{"key"}, Required<std::string>{"value"});
  d.add("shell:vault_remove",
        with_vault([](Vault& v, const std::string& snapshot, const std::string& client,
                      const std::string& key) { return value(v.remove(snapshot, client, key)); }),
        Required<std::string>{"snapshot"}, Required<std::string>{"client"},
        Required<std::string>{"key"});
  d.add("shell:vault_save",
        with_vault([](Vault& v, const std::string& snapshot) { return done(v.save(snapshot)); }),
        Required<std::string>{"snapshot"});
  d.add("shell:vault_unload", with_vault([](Vault& v, const std::string& snapshot) {
          v.unload(snapshot);
          return ok();
        }),
        Required<std::string>{"snapshot"});

  // What is copied may be personal data: neither command logs the text.
  auto with_clipboard = with_facility(f.clipboard, "the clipboard is not available");
  d.add("shell:clipboard_write_text", with_clipboard([](Clipboard& c, const std::string& text) {
          return done(c.write_text(text));
        }),
        Required<std::string>{"text"});
  d.add("shell:clipboard_read_text", with_clipboard([](Clipboard& c) {
          auto r = c.read_text();
          if (!r) return err(r.error());
          return ok(*r ? json(**r) : json(nullptr));
        }));

  // The content may be personal data: it is not logged.
  auto with_saver = with_facility(f.file_saver, "saving files is not available");
  const auto saved = [](const base::Result<std::optional<std::string>, std::string>& r) {
    // An empty optional means no file was saved without anything having failed, so it is answered
    // as saved false with no path, not as an error.
    if (!r) return err(r.error());
    return ok(*r ? json{{"saved", true}, {"path", **r}} : json{{"saved", false}});
  };
  d.add("shell:save_text_file",
        with_saver([saved](FileSaver& saver, const std::string& name, const std::string& text) {
          return saved(saver.save(safe_file_name(name), text, "Export chat"));
        }),
        Required<std::string>{"suggestedName"}, Required<std::string>{"text"});
  // A file of any kind, its bytes in base64 (a download from a conversation).
  d.add("shell:save_file",
        with_saver([saved](FileSaver& saver, const std::string& name, const std::string& data) {
          // Decoding comes first, so broken data is refused before the saver is called at all.
          auto bytes = base::base64_decode(data);
          if (!bytes) return err("the file's data is not base64");
          return saved(saver.save(safe_file_name(name), *bytes, "Save file"));
        }),
        Required<std::string>{"suggestedName"}, Required<std::string>{"data"});
  // A file written in pieces: open (the save dialog), write, then finish
  // or abort. Neither the pieces nor the chosen path's content is logged.
  auto streams = std::make_shared<SaveStreams>();
  d.add("shell:save_stream_open",
        with_saver([streams](FileSaver& saver, const std::string& name) -> Outcome {
          auto chosen = saver.choose(safe_file_name(name), "Export");
          if (!chosen) return err(chosen.error());
          // No path was chosen: no stream is opened and the answer has no `id`, so the page must
          // look at `saved` before it writes.
          if (!*chosen) return ok(json{{"saved", false}});
          auto id = streams->open(**chosen);
          if (!id) return err(id.error());
          return ok(json{{"saved", true}, {"id", *id}});
        }),
        Required<std::string>{"suggestedName"});
  // This and the next two commands need no saver: an id comes only from the open command, and
  // SaveStreams itself deals with ids it does not know.
  d.add(
      "shell:save_stream_write",
      [streams](const std::string& id, const std::string& text) -> Outcome {
        return done(streams->write(id, text));
      },
      Required<std::string>{"id"}, Required<std::string>{"text"});
  d.add(
      "shell:save_stream_finish",
      [streams](const std::string& id) -> Outcome {
        auto path = streams->finish(id);
        if (!path) return err(path.error());
        // The path is the chosen one without ".part", as the rename has been done by now.
        return ok(json{{"saved", true}, {"path", *path}});
      },
      Required<std::string>{"id"});
  d.add(
      "shell:save_stream_abort",
      [streams](const std::string& id) -> Outcome {
        streams->abort(id);
        return ok();
      },
      Required<std::string>{"id"});

  d.add("shell:restart", [restart = f.restart]() -> Outcome {
    if (!restart) return err("restart is not available");
    // Called before the answer is made, so the page hears ok only if this returns.
    restart();
    return ok();
  });

  d.add(
      "shell:log",
      [web_log_target](const std::string& level, const std::string& message) -> Outcome {
        auto l = parse_level(level);
        if (!l) return err("unknown log level `" + level + "`");
        // The page logs text from outside (links, server answers): a control
        // character must not start a log line of its own.
        std::string line = message;
        for (char& c : line) {
          // Without the cast, non-ASCII bytes could compare as negative and be blanked too. "a\nb"
          // is logged as "a b", and tabs also turn into spaces.
          auto u = static_cast<unsigned char>(c);
          if (u < 0x20 || u == 0x7f) c = ' ';
        }
        base::log::write(*l, web_log_target, line);
        return ok();
      },
      Required<std::string>{"level"}, Required<std::string>{"message"});

  d.add("shell:deep_link_current", [links = f.deep_links]() -> Outcome {
    // A build without deep links and a start without any both answer null.
    auto urls = links ? links->started_with() : std::nullopt;
    return ok(urls ? json(*urls) : json(nullptr));
  });
}

}  // namespace shell
