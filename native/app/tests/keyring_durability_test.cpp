// A reboot empties the kernel keyring. With the desktop's Secret Service on
// the session bus (a real gnome-keyring here), the program keeps every
// secret there too: after the kernel keyring is emptied (each run below
// starts in a new session keyring), the outbox opens with its queued row and
// the vault opens with its password.

#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "testing/child.hpp"

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef UNDER_THREAD_SANITIZER
#define UNDER_THREAD_SANITIZER 0
#endif

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
constexpr const char* kKeyctl = "/usr/bin/keyctl";

class Session {
 public:
  explicit Session(testing_support::Child& app) : app_(app) {}
  // Sends one call and waits for its answer.
  json call(const std::string& cmd, json args = json::object()) {
    const int id = next_++;
    app_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    while (auto line = app_.read_line(30s)) {
      auto v = base::parse(*line);
      if (v && v->contains("id") && (*v)["id"] == id) return *v;
    }
    return json{{"ok", false}, {"error", "no answer to " + cmd}};
  }

 private:
  testing_support::Child& app_;
  int next_ = 1;
};

bool secrets_on_bus(const std::map<std::string, std::string>& env) {
  auto r = testing_support::run_process(
      {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
      env, "");
  return r.out.find("boolean true") != std::string::npos;
}

// A private session bus with gnome-keyring on it, the way a desktop
// session has one: `unlocked` gives it a login keyring unlocked at start (a
// desktop login); without, the service runs with no keyring at all, as when
// a portal starts it on demand in a session that never had one.
class KeyringDurability : public ::testing::Test {
 protected:
  void start(bool unlocked) {
#if UNDER_THREAD_SANITIZER
    // The program's GLib and libsecret threads run uninstrumented Debian
    // libraries, whose synchronisation ThreadSanitizer cannot see.
    GTEST_SKIP() << "not under ThreadSanitizer: GLib and libsecret are not instrumented";
#endif
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
    for (const char* tool : {kDbusDaemon, kKeyringDaemon, kKeyctl}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const auto tag =
        std::to_string(::getpid()) + "k" + std::to_string(std::random_device{}() % 100000);
    home = fs::temp_directory_path() / ("bc-keyring-" + tag);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // Secrets in the session keyring only, so a new session keyring is an empty one.
    app_id = "com.brindlecot.durable" + tag;
    std::ofstream(home / "override.json")
        << json{{"app_identifier", app_id}, {"keyring_persistent", "false"}}.dump();
    env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()},
           {"BRINDLECOT_CONFIG", (home / "override.json").string()},
           {"BRINDLECOT_LOG", "error"}};
    bus = std::make_unique<testing_support::Child>(
        std::vector<std::string>{kDbusDaemon, "--session", "--nofork", "--nopidfile",
                                 "--print-address=1"},
        env);
    auto address = bus->read_line(10s);
    ASSERT_TRUE(address) << "no session bus";
    env["DBUS_SESSION_BUS_ADDRESS"] = *address;
    const std::string daemon = std::string(kKeyringDaemon) + " --components=secrets --foreground";
    keyring = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 unlocked ? "printf durable | exec " + daemon + " --unlock"
                                          : "exec " + daemon + " --start"},
        env);
    for (int i = 0; i < 100 && !secrets_on_bus(env); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(secrets_on_bus(env)) << "gnome-keyring did not start";
  }
  void TearDown() override {
    if (keyring) keyring->kill(SIGTERM);
    if (bus) bus->kill(SIGTERM);
    keyring.reset();
    bus.reset();
    if (!home.empty()) fs::remove_all(home);
  }

  // What the program logged (its log file under the data directory).
  std::string log() const {
    std::ifstream in(home / "data" / app_id / "logs" / "brindlecot-desktop.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path home;
  std::string app_id;
  std::map<std::string, std::string> env;
  std::unique_ptr<testing_support::Child> bus, keyring;
  const std::vector<std::string> app_argv = {kKeyctl, "session", "-", BRINDLECOT_EXE, "--headless"};
};

TEST_F(KeyringDurability, QueuedRowsAndTheVaultSurviveAnEmptiedKernelKeyring) {
  start(/*unlocked=*/true);
  if (IsSkipped() || HasFatalFailure()) return;
  const json vault = {{"snapshot", "keys.vault"}, {"client", "brindlecot-desktop"}};
  std::string row_id;
  {
    testing_support::Child app(app_argv, env);
    Session s(app);
    // Nothing answers there: the row stays queued.
    ASSERT_EQ(s.call("bda_set_session_context", {{"accountId", "acc"},
                                                 {"accessToken", "tok"},
                                                 {"dataPlaneUrl", "http://127.0.0.1:9"},
                                                 {"supabaseUrl", "http://127.0.0.1:9"}})["ok"],
              true);
    auto queued = s.call("bda_outbox_enqueue", {{"args",
                                                 {{"channel", "im"},
                                                  {"conversation_id", "dm:a:b"},
                                                  {"account_id", "acc"},
                                                  {"payload", {{"text", "still here"}}}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    row_id = queued["result"]["id"].get<std::string>();
    ASSERT_EQ(
        s.call("keychain_set_item", {{"key", "secret_vault_password"}, {"value", "pw-1"}})["ok"],
        true);
    ASSERT_EQ(s.call("shell:vault_load", {{"snapshot", "keys.vault"}, {"password", "pw-1"}})["ok"],
              true);
    auto inserted = vault;
    inserted["key"] = "device_private_key";
    inserted["value"] = "the device key";
    ASSERT_EQ(s.call("shell:vault_insert", inserted)["ok"], true);
    ASSERT_EQ(s.call("shell:vault_save", {{"snapshot", "keys.vault"}})["ok"], true);
    app.kill(SIGTERM);
    app.wait();
  }

  // A new session keyring: what the kernel held is gone, as after a reboot.
  {
    testing_support::Child app(app_argv, env);
    Session s(app);
    auto listed = s.call("bda_outbox_list", {{"args", json::object()}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(listed["result"]["rows"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["result"]["rows"][0]["id"], row_id);
    auto password = s.call("keychain_get_item", {{"key", "secret_vault_password"}});
    ASSERT_EQ(password["result"], "pw-1") << password.dump();
    ASSERT_EQ(s.call("shell:vault_load", {{"snapshot", "keys.vault"}, {"password", "pw-1"}})["ok"],
              true);
    auto key = vault;
    key["key"] = "device_private_key";
    EXPECT_EQ(s.call("shell:vault_get", key)["result"], "the device key");
    app.kill(SIGTERM);
    app.wait();
  }
  for (const auto& f : fs::recursive_directory_iterator(home / "data")) {
    EXPECT_EQ(f.path().string().find(".corrupt."), std::string::npos) << f.path();
  }
}

// Without an unlocked keyring the service would prompt for one on every
// write; the program keeps to the kernel keyring instead and answers at once.
TEST_F(KeyringDurability, AServiceWithoutAnUnlockedKeyringIsLeftAlone) {
  start(/*unlocked=*/false);
  if (IsSkipped() || HasFatalFailure()) return;
  env["BRINDLECOT_LOG"] = "info";
  testing_support::Child app(app_argv, env);
  Session s(app);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(s.call("keychain_set_item", {{"key", "secret_vault_password"}, {"value", "pw"}})["ok"],
            true);
  EXPECT_EQ(s.call("keychain_get_item", {{"key", "secret_vault_password"}})["result"], "pw");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << "no call waited for a prompt";
  app.kill(SIGTERM);
  app.wait();
  EXPECT_NE(log().find("the Secret Service has no unlocked default collection"), std::string::npos)
      << log();
  EXPECT_EQ(log().find("backed by the desktop's Secret Service"), std::string::npos);
}

}  // namespace
