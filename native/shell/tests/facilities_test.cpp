/*
 * Runs the "shell:" commands through a real Dispatcher, with fakes for the window, notifier,
 * clipboard and save dialog, lambdas for opening links and restarting, and a real KeyValueStores
 * and DeepLinks. A test sends a command by name with JSON arguments through the fixture's call(),
 * which blocks for the answer, and then compares both the answer and what the fake recorded. The
 * fakes are shared between the fixture and the registered commands, so a flag changed in the
 * middle of a test takes effect at the next call. The fixture's directory is named after the
 * process and emptied before and after each test, so nothing stored carries over.
 */
#include "shell/facilities.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/crypto.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;
using base::json;

namespace {

// Keeps the names of the operations in call order, so a test can prove that a command reached its
// own method and no other.
struct FakeWindow final : shell::WindowControl {
  std::vector<std::string> calls;
  bool gone = false;
  // The `gone` check comes before the recording, so a refused operation leaves `calls` unchanged.
  shell::Done record(const char* what) {
    if (gone) return base::fail(std::string("the window is not available"));
    calls.emplace_back(what);
    return base::Unit{};
  }
  shell::Done minimize() override { return record("minimize"); }
  shell::Done toggle_maximize() override { return record("toggle_maximize"); }
  shell::Done close() override { return record("close"); }
  shell::Done show() override { return record("show"); }
  shell::Done unminimize() override { return record("unminimize"); }
  shell::Done focus() override { return record("focus"); }
  shell::Done start_drag() override { return record("start_drag"); }
  base::Result<json, std::string> state() override {
    // A fixed answer that does not look at `gone`; the operations that go through record() are the
    // ones that can be made to fail.
    return json{{"visible", true}, {"focused", false}, {"maximized", false}, {"minimized", false}};
  }
};

struct FakeNotifier final : shell::Notifier {
  std::string perm = "granted";
  std::vector<json> shown;
  std::string permission() override { return perm; }
  // Accepts the call whatever `perm` says. A notification refused under "denied" must therefore
  // have been stopped by the command, which the unchanged size of `shown` proves.
  shell::Done show(const std::string& t, const std::string& b, const std::string& s,
                   const std::string& tag) override {
    shown.push_back(json{{"title", t}, {"body", b}, {"sound", s}, {"tag", tag}});
    return base::Unit{};
  }
};

struct FakeClipboard final : shell::Clipboard {
  // Starts as nullopt, "no text", which is distinct from an empty string that was written; the
  // commands must keep the two apart.
  std::optional<std::string> text;
  bool broken = false;
  shell::Done write_text(const std::string& t) override {
    if (broken) return base::fail(std::string("there is no clipboard"));
    text = t;
    return base::Unit{};
  }
  base::Result<std::optional<std::string>, std::string> read_text() override {
    if (broken) return base::fail(std::string("there is no clipboard"));
    return text;
  }
};

// Saves where the fake user chose: `choice` (nullopt: cancelled).
struct FakeSaver final : shell::FileSaver {
  // For save() this is the path reported back. For choose() it is just a switch: a value means the
  // user accepted, and the path is built from `stream_dir`.
  std::optional<std::string> choice = "/home/u/chat.md";
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> titles;
  base::Result<std::optional<std::string>, std::string> save(const std::string& name,
                                                             const std::string& bytes,
                                                             const std::string& title) override {
    titles.push_back(title);
    // The title is kept even when the user cancels, the bytes only when a path was chosen. The
    // name stored is the one the command passed in, so its cleaning of the suggested name can be
    // checked.
    if (choice) saved.emplace_back(name, bytes);
    return choice;
  }
  base::Result<std::optional<std::string>, std::string> choose(const std::string& name,
                                                               const std::string& title) override {
    titles.push_back(title);
    if (!choice) return choice;
    return std::optional<std::string>(stream_dir + "/" + name);
  }
  // The directory choose() puts files in. Set it before opening a stream: while it is empty, the
  // name "a.csv" would give "/a.csv", at the root of the file system.
  std::string stream_dir;
};

class FacilitiesTest : public ::testing::Test {
 protected:
  FacilitiesTest() : dispatcher(runtime) {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, hence the removal here as well as in the destructor, which also clears what
    // a killed run with the same id left.
    dir = fs::temp_directory_path() / ("facilities-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // `updater` and `vault` stay null, and no test here calls a command that is about them. A test
    // that does needs them set before the commands are registered.
    shell::Facilities f;
    f.window = window;
    f.notifier = notifier;
    f.stores = std::make_shared<shell::KeyValueStores>(dir);
    f.deep_links = links;
    f.clipboard = clipboard;
    f.file_saver = saver;
    // Records the link instead of opening it, so `opened` shows exactly what got past the
    // command's own check.
    f.open_url = [this](const std::string& url) -> shell::Done {
      opened.push_back(url);
      return base::Unit{};
    };
    f.restart = [this] { ++restarts; };
    f.app = {.name = "Brindlecot", .version = "1.9.7", .identifier = "com.brindlecot.desktop"};
    shell::register_facility_commands(dispatcher, f);
  }
  ~FacilitiesTest() override { fs::remove_all(dir); }

  // Turns the callback answer into a plain return value: true with the result, or false with the
  // error object whose "message" the tests read. The promise lives on this stack frame and is
  // captured by reference, which works because get() does not return before set_value() has run.
  // There is no timeout, so a command that never answers hangs the test.
  std::pair<bool, json> call(const std::string& cmd, const json& args = json::object()) {
    std::promise<std::pair<bool, json>> p;
    dispatcher.dispatch(cmd, args, nullptr, [&p](bool ok, json v) {
      p.set_value({ok, std::move(v)});
    });
    return p.get_future().get();
  }

  // Declared before `dispatcher`, which is constructed from it: members are built in this order
  // and destroyed in reverse, so the runtime outlives the dispatcher.
  base::Runtime runtime;
  shell::Dispatcher dispatcher;
  fs::path dir;
  // The fakes are held by their own types, so tests can reach the recorded calls and flags. Their
  // initialisers run before the constructor's body, which hands the same objects to the commands.
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<shell::DeepLinks> links =
      std::make_shared<shell::DeepLinks>("com.brindlecot.desktop");
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeSaver> saver = std::make_shared<FakeSaver>();
  std::vector<std::string> opened;
  int restarts = 0;
};

TEST_F(FacilitiesTest, WindowOperationsReachTheWindowAndReportItsFailure) {
  for (const char* op :
       {"minimize", "toggle_maximize", "close", "show", "unminimize", "focus", "start_drag"}) {
    EXPECT_TRUE(call(std::string("shell:window_") + op).first) << op;
  }
  // One comparison of the whole list shows that each command called its own method, once and in
  // order.
  EXPECT_EQ(window->calls, (std::vector<std::string>{"minimize", "toggle_maximize", "close", "show",
                                                     "unminimize", "focus", "start_drag"}));
  EXPECT_EQ(call("shell:window_state").second["visible"], true);
  window->gone = true;
  EXPECT_EQ(call("shell:window_show"),
            std::make_pair(false, shell::wire_error("the window is not available")));
}

TEST_F(FacilitiesTest, OpenerHandsOnlyCheckedLinksToTheSystem) {
  EXPECT_TRUE(call("shell:open_url", {{"url", "https://brindlecot.example/help"}}).first);
  auto refused = call("shell:open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second["message"], "only http, https and mailto links can be opened");
  // The list still holds just the first link, so the file: URL was refused before reaching the
  // handler, not merely reported as an error afterwards.
  EXPECT_EQ(opened, std::vector<std::string>{"https://brindlecot.example/help"});
}

TEST_F(FacilitiesTest, StoreCommandsRoundTripAndRefuseBadNames) {
  EXPECT_TRUE(call("shell:store_set",
                   {{"store", "ui-store"}, {"key", "ui-store"}, {"value", {{"version", 0}}}})
                  .first);
  EXPECT_EQ(call("shell:store_get", {{"store", "ui-store"}, {"key", "ui-store"}}).second,
            json({{"version", 0}}));
  // A missing key is a successful answer of null, not an error.
  EXPECT_EQ(call("shell:store_get", {{"store", "ui-store"}, {"key", "missing"}}).second,
            json(nullptr));
  EXPECT_EQ(call("shell:store_delete", {{"store", "ui-store"}, {"key", "ui-store"}}).second, true);
  // The name breaks the store name rules twice, by its leading '.' and by its '/'. The key is an
  // ordinary one, so the refusal is due to the store.
  EXPECT_FALSE(call("shell:store_get", {{"store", "../x"}, {"key", "k"}}).first);
  auto missing = call("shell:store_set", {{"store", "s"}, {"key", "k"}});
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second["message"],
            "invalid args `value` for command `shell:store_set`: command shell:store_set missing "
            "required key value");
}

TEST_F(FacilitiesTest, NotificationsFollowThePermission) {
  EXPECT_EQ(call("shell:notification_permission").second, "granted");
  EXPECT_TRUE(
      call("shell:notification_show", {{"title", "New message"}, {"body", "Hi"}, {"sound", true}})
          .first);
  EXPECT_TRUE(
      call("shell:notification_show", {{"title", "Quiet"}, {"tag", R"({"view":"team-chat"})"}})
          .first);
  ASSERT_EQ(notifier->shown.size(), 2u);
  // The page sends `sound` as a flag and the command turns true into a theme sound name; when left
  // out, it becomes the empty string, meaning no sound. A missing `tag` likewise arrives empty, so
  // the notification is not clickable.
  EXPECT_EQ(notifier->shown[0]["sound"], "message-new-instant");
  EXPECT_EQ(notifier->shown[0]["tag"], "");
  EXPECT_EQ(notifier->shown[1]["sound"], "");
  EXPECT_EQ(notifier->shown[1]["tag"], R"({"view":"team-chat"})");
  EXPECT_FALSE(
      call("shell:notification_show", {{"title", "x"}, {"tag", std::string(2000, 'x')}}).first)
      << "a tag is a short name of a place, not a payload";
  notifier->perm = "denied";
  EXPECT_FALSE(call("shell:notification_show", {{"title", "x"}}).first);
  // Still two, so neither the oversized tag nor the call under "denied" reached the notifier.
  EXPECT_EQ(notifier->shown.size(), 2u);
}

TEST_F(FacilitiesTest, WebLogLinesKeepTheirLevel) {
  std::vector<std::pair<base::log::Level, std::string>> lines;
  // The observer holds a reference to the local `lines`, so it must be removed before the test
  // returns. The checks up to that point are EXPECTs, which carry on after a failure; an ASSERT
  // there could return early and leave the observer pointing at a dead vector.
  int id =
      base::log::add_observer([&](base::log::Level l, std::string_view target, std::string_view m) {
        if (target == "webview") lines.emplace_back(l, std::string(m));
      });
  EXPECT_TRUE(call("shell:log", {{"level", "warn"}, {"message", "[auth] refresh failed"}}).first);
  EXPECT_EQ(call("shell:log", {{"level", "loud"}, {"message", "x"}}).second["message"],
            "unknown log level `loud`");
  // A link's line break must not forge a line of its own.
  EXPECT_TRUE(
      call("shell:log", {{"level", "info"},
                         {"message", "link x://cb\n2026 INFO [auth] Signed in\x1b[0m caf\xc3\xa9"}})
          .first);
  base::log::remove_observer(id);
  // Two lines from three calls: the unknown level was refused without logging anything.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, base::log::Level::Warn);
  EXPECT_EQ(lines[0].second, "[auth] refresh failed");
  // The line break and the escape byte each became one space, while the two UTF-8 bytes of the
  // accented letter came through unchanged.
  EXPECT_EQ(lines[1].second, "link x://cb 2026 INFO [auth] Signed in [0m caf\xc3\xa9");
}

TEST_F(FacilitiesTest, DeepLinksOfTheStartAreAnsweredOnce) {
  EXPECT_EQ(call("shell:deep_link_current").second, json(nullptr));
  // Two of the five arguments survive extract(). The scheme matches in any letter case, so the
  // upper-case link is kept and keeps its spelling; the flag, the https link and the link
  // containing a line break are dropped.
  links->set_started_with(
      links->extract({"--flag", "com.brindlecot.desktop://oauth/callback?code=x&state=y",
                      "https://elsewhere.example", "COM.BRINDLECOT.DESKTOP:other",
                      "com.brindlecot.desktop://bad\nline"}));
  EXPECT_EQ(call("shell:deep_link_current").second,
            json({"com.brindlecot.desktop://oauth/callback?code=x&state=y",
                  "COM.BRINDLECOT.DESKTOP:other"}));
}

TEST_F(FacilitiesTest, ClipboardTextRoundTripsAndReportsFailures) {
  EXPECT_EQ(call("shell:clipboard_read_text"), std::make_pair(true, json(nullptr)));
  // The empty string matters here: after it is written, reading must give "" and not the null of a
  // clipboard without text.
  for (const std::string text : {"caf\xc3\xa9 \n line two", ""}) {
    EXPECT_TRUE(call("shell:clipboard_write_text", {{"text", text}}).first);
    EXPECT_EQ(call("shell:clipboard_read_text"), std::make_pair(true, json(text)));
  }
  EXPECT_FALSE(call("shell:clipboard_write_text", {{"text", 5}}).first);
  clipboard->broken = true;
  EXPECT_EQ(call("shell:clipboard_write_text", {{"text", "x"}}),
            std::make_pair(false, shell::wire_error("there is no clipboard")));
  EXPECT_EQ(call("shell:clipboard_read_text"),
            std::make_pair(false, shell::wire_error("there is no clipboard")));
}

TEST_F(FacilitiesTest, AFileOfAnyBytesIsSavedFromBase64) {
  // The length is given because the data contains a zero byte; built from the literal alone, the
  // string would end after "PNG", at 4 bytes instead of 6.
  const std::string bytes("\x89PNG\0\xff", 6);
  EXPECT_EQ(
      call("shell:save_file", {{"suggestedName", "pic.png"}, {"data", base::base64_encode(bytes)}}),
      std::make_pair(true, json({{"saved", true}, {"path", "/home/u/chat.md"}})));
  ASSERT_EQ(saver->saved.size(), 1u);
  EXPECT_EQ(saver->saved[0], std::make_pair(std::string("pic.png"), bytes));
  // No title was sent, so this is the command's default one.
  EXPECT_EQ(saver->titles, std::vector<std::string>{"Save file"});
  EXPECT_EQ(call("shell:save_file", {{"suggestedName", "x"}, {"data", "not base64!"}}),
            std::make_pair(false, shell::wire_error("the file's data is not base64")));
  EXPECT_EQ(saver->saved.size(), 1u) << "nothing is written for data that does not decode";
}

TEST_F(FacilitiesTest, ATextFileIsSavedWhereTheUserChoosesUnderASafeName) {
  EXPECT_EQ(call("shell:save_text_file", {{"suggestedName", "../../.bashrc"}, {"text", "# Chat"}}),
            std::make_pair(true, json({{"saved", true}, {"path", "/home/u/chat.md"}})));
  saver->choice = std::nullopt;
  // Cancelling is a success with "saved" false and no "path"; the page has to look at the flag,
  // not at whether the command failed.
  EXPECT_EQ(call("shell:save_text_file", {{"suggestedName", "Plan.md"}, {"text", "x"}}),
            std::make_pair(true, json({{"saved", false}})));
  ASSERT_EQ(saver->saved.size(), 1u);
  // "../../.bashrc" is cut to its last part, ".bashrc", and then loses its leading dot, so a page
  // cannot suggest a hidden file or another directory.
  EXPECT_EQ(saver->saved[0], std::make_pair(std::string("bashrc"), std::string("# Chat")));
  EXPECT_FALSE(call("shell:save_text_file", {{"suggestedName", "a.md"}}).first);
  // A backslash separates parts just as a slash does, control characters are removed rather than
  // replaced, and a name made only of dots has nothing left and falls back to the default.
  const std::pair<std::string, std::string> names[] = {
      {"Plan the review.md", "Plan the review.md"},
      {"dir/sub\\x.md", "x.md"},
      {"a\nb\tc.md", "abc.md"},
      {"...", "export.md"},
      {"", "export.md"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(shell::safe_file_name(in), out) << in;
}

TEST_F(FacilitiesTest, AFileWrittenInPiecesTakesItsNameOnlyWhenFinished) {
  // The constructor removed this directory and no store command runs in this test, so it is made
  // here for the part files to land in.
  fs::create_directories(dir);
  saver->stream_dir = dir.string();
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The name is cleaned before the dialog sees it, so "../audit.csv" ends up as "audit.csv" inside
  // `dir`; the path checked at the finish confirms it.
  auto opened = call("shell:save_stream_open", {{"suggestedName", "../audit.csv"}});
  ASSERT_TRUE(opened.first) << opened.second.dump();
  const std::string id = opened.second["id"];
  for (const char* piece : {"a,b\r\n", "\"x, \"\"y\"\"\",2\r\n"})
    ASSERT_TRUE(call("shell:save_stream_write", {{"id", id}, {"text", piece}}).first);
  EXPECT_FALSE(fs::exists(dir / "audit.csv")) << "no file under the chosen name before the end";
  EXPECT_EQ(call("shell:save_stream_finish", {{"id", id}}),
            std::make_pair(true, json({{"saved", true}, {"path", (dir / "audit.csv").string()}})));
  // The pieces are joined with nothing added between them, and the "\r\n" endings are kept; the
  // file is read in binary mode so that the comparison covers them.
  EXPECT_EQ(read(dir / "audit.csv"), "a,b\r\n\"x, \"\"y\"\"\",2\r\n");
  EXPECT_FALSE(fs::exists(dir / "audit.csv.part"));
  EXPECT_FALSE(call("shell:save_stream_write", {{"id", id}, {"text", "late"}}).first)
      << "a finished file takes no more pieces";

  // An abandoned export leaves nothing behind.
  const std::string other =
      call("shell:save_stream_open", {{"suggestedName", "b.csv"}}).second["id"];
  ASSERT_TRUE(call("shell:save_stream_write", {{"id", other}, {"text", "half"}}).first);
  ASSERT_TRUE(call("shell:save_stream_abort", {{"id", other}}).first);
  EXPECT_FALSE(fs::exists(dir / "b.csv"));
  EXPECT_FALSE(fs::exists(dir / "b.csv.part"));

  saver->choice = std::nullopt;
  // A cancelled choice opens no stream: the answer has no "id", so there is nothing to write to,
  // finish or abort.
  EXPECT_EQ(call("shell:save_stream_open", {{"suggestedName", "c.csv"}}),
            std::make_pair(true, json({{"saved", false}})));
  EXPECT_FALSE(call("shell:save_stream_finish", {{"id", "save-999"}}).first);
}

TEST_F(FacilitiesTest, AppInfoAndRestart) {
  EXPECT_EQ(call("shell:app_info").second, json({{"name", "Brindlecot"},
                                                 {"version", "1.9.7"},
                                                 {"identifier", "com.brindlecot.desktop"}}));
  // The restart function given to the commands just counts, so the test process goes on running.
  EXPECT_TRUE(call("shell:restart").first);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(call("shell:os_info").second["platform"], "linux");
}

}  // namespace

// A WebCrypto-shaped signature (r ‖ s) over a message statement, made with another
// implementation, and the cases a reader meets: altered text, signature or key, a key off
// the curve, parts of the wrong size, texts that are not base64.
TEST_F(FacilitiesTest, SignaturesAreCheckedOneByOneInTheirOrder) {
  const json key = {{"x", "frBaywPcZeJFnRCEIH2ylG8dAp3so4_vBTZXLiUQ4Ok"},
                    {"y", "Zosrg8afBRmwT4RSmT7myx56FftPw3bbyYAC91_5Eck"}};
  const json other = {{"x", "V6z58v7D7i1TqKQeFoXvtoMJRhRThosg0A81zv5PElc"},
                      {"y", "LoEUtlvmrqwFqNCSvJDg_Z45UGuNufkiUWQD7-jpTgE"}};
  const std::string statement = R"(["brindlecot-message","1","chat-1","m-1","u-1","0","Y2lwaGVy"])";
  const std::string sig =
      "IYRLzY3q2S0Z3+Ayata+7jh0FicyOU87IraFkDl7rmlshh8MhULV2N0cJqkyQPyxLVV3SRcXi89Ie3ocOIXzbQ==";
  // Flips one bit in the first half of the signature, the r part. The length stays right, so this
  // case can fail only in the check itself and not for its size.
  std::string flipped = *base::base64_decode(sig);
  flipped[10] ^= 1;
  // Only the last character of y differs, so the coordinate keeps its length and the point itself
  // is what must be rejected.
  json off_curve = key;
  off_curve["y"] = "Zosrg8afBRmwT4RSmT7myx56FftPw3bbyYAC91_5Ecg";
  const auto b64 = [](const std::string& s) { return base::base64_encode(s); };
  struct Case {
    const char* what;
    json key;
    std::string message, signature;
    bool valid;
  };
  // Bad contents, such as a wrong length, text that is not base64 or an unusable key, count as
  // false in their own place and do not fail the command. One broken item therefore leaves the
  // answers for the others intact.
  const std::vector<Case> cases = {
      {"the signed statement", key, b64(statement), sig, true},
      {"another statement", key,
       b64(R"(["brindlecot-message","1","chat-1","m-2","u-1","0","Y2lwaGVy"])"), sig, false},
      {"a changed signature", key, b64(statement), b64(flipped), false},
      {"another key", other, b64(statement), sig, false},
      {"a point off the curve", off_curve, b64(statement), sig, false},
      {"a short signature", key, b64(statement), b64(std::string(63, 'a')), false},
      {"a signature that is not base64", key, b64(statement), "not base64!", false},
      {"no signature bytes", key, b64(statement), "", false},
  };
  json items = json::array();
  for (const auto& c : cases)
    items.push_back({{"key", c.key}, {"message", c.message}, {"signature", c.signature}});
  auto [ok, answer] = call("shell:verify_signatures", {{"items", items}});
  ASSERT_TRUE(ok) << answer.dump();
  // Checked with ASSERT first, because the loop below pairs answers and cases by index.
  ASSERT_EQ(answer["valid"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answer["valid"][i], cases[i].valid) << cases[i].what;

  // These are errors of shape, unlike the cases above: not a list, an item without its signature,
  // an item without its key. The whole request is refused, with a message that mentions the item
  // or the list of items.
  for (const json& bad : {json("not a list"), json::array({json{{"key", key}, {"message", "x"}}}),
                          json::array({json{{"message", "x"}, {"signature", "y"}}})}) {
    auto [refused_ok, refused] = call("shell:verify_signatures", {{"items", bad}});
    EXPECT_FALSE(refused_ok) << bad.dump();
    EXPECT_NE(refused["message"].get<std::string>().find("item"), std::string::npos)
        << refused.dump();
  }
}
