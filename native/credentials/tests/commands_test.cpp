/*
 * Drives the keychain commands through a dispatcher and runtime with an in-memory store
 * underneath, so that argument checks, the key allowlist, account naming, error shapes and log
 * lines are tested together. The fixture turns each asynchronous answer into a blocking call, and
 * a log observer collects the lines under a mutex for later search. Tests then compare what a
 * command answered with what the store holds. Store failures are injected through the MemoryStore
 * itself.
 */
#include "credentials/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/log.hpp"

using base::json;

namespace {

// The Keychain is built with this name and the tests look into the store under it, so both sides
// must use the same constant.
constexpr const char* kService = "com.brindlecot.desktop";

// `value` holds the result when `ok` is true and the error object otherwise.
struct Answer {
  bool ok;
  json value;
};

class KeychainCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in the order of this list. `observer` is declared
  // last, so `mu` and `logs` already exist when the first log line can arrive.
  KeychainCommands()
      : store(std::make_shared<credentials::MemoryStore>()),
        dispatcher(runtime),
        observer(base::log::add_observer(
            [this](base::log::Level level, std::string_view target, std::string_view message) {
              std::lock_guard lk(mu);
              logs.push_back({level, std::string(target), std::string(message)});
            })) {
    credentials::register_commands(
        dispatcher, std::make_shared<credentials::Keychain>(store, kService, runtime));
  }
  // The observer captures `this`, so it has to be gone before the members it writes to are
  // destroyed.
  ~KeychainCommands() override { base::log::remove_observer(observer); }

  // Blocks until the dispatcher answers. The promise lives on this stack frame and is captured by
  // reference, so a command must answer exactly once: no answer hangs the test, and a second one
  // would make set_value throw.
  Answer call(const std::string& cmd, const json& args = json::object()) {
    std::promise<Answer> p;
    dispatcher.dispatch(cmd, args, nullptr, [&](bool ok, json v) { p.set_value({ok, v}); });
    return p.get_future().get();
  }

  // Returns copies, so a test can search them without holding the mutex that the observer needs.
  std::vector<std::string> log_messages() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : logs) out.push_back(l.message);
    return out;
  }

  struct Line {
    base::log::Level level;
    std::string target, message;
  };
  std::shared_ptr<credentials::MemoryStore> store;
  base::Runtime runtime;
  shell::Dispatcher dispatcher;
  std::mutex mu;
  std::vector<Line> logs;
  int observer;
};

json validation(const std::string& m) {
  return json{{"kind", "validation"}, {"message", m}};
}
json keychain(const std::string& m) {
  return json{{"kind", "keychain"}, {"message", m}};
}

TEST_F(KeychainCommands, SetChecksDecideWhatIsStored) {
  // Only the prefix is checked, case-sensitively and from the first character: "bc_live_" alone
  // passes, while a leading blank or a missing last underscore fails.
  const json api_prefix_error = validation("API key must start with 'bc_live_' or 'bc_test_'");
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    json error;
    std::string account;  // where a successful value lands
  } cases[] = {
      {"set_api_key", {{"key", "bc_live_"}}, true, nullptr, "api_key"},
      {"set_api_key", {{"key", "bc_test_abc"}}, true, nullptr, "api_key"},
      {"set_api_key", {{"key", "bc_live"}}, false, api_prefix_error, ""},
      {"set_api_key", {{"key", "BC_LIVE_abc"}}, false, api_prefix_error, ""},
      {"set_api_key", {{"key", " bc_live_x"}}, false, api_prefix_error, ""},
      {"set_openai_token", {{"token", "   "}}, false, validation("Token cannot be empty"), ""},
      {"set_openai_token", {{"token", ""}}, false, validation("Token cannot be empty"), ""},
      {"set_anthropic_token", {{"token", "\t\n"}}, false, validation("Token cannot be empty"), ""},
      {"set_anthropic_token", {{"token", " x "}}, true, nullptr, "anthropic_token"},
  };
  for (const auto& c : cases) {
    // The cases share one store that fills up as they pass, so a refusal is compared with the size
    // just before it, not with zero.
    auto before = store->size();
    auto a = call(c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args;
    if (c.ok) {
      EXPECT_EQ(a.value, nullptr);
      // Each case has a single argument, so begin() finds its value whether it is called "key" or
      // "token".
      EXPECT_EQ(store->peek(kService, c.account), c.args.begin()->get<std::string>());
    } else {
      EXPECT_EQ(a.value, c.error) << c.args;
      EXPECT_EQ(store->size(), before) << "nothing may be stored";
    }
  }
  EXPECT_EQ(call("get_anthropic_token").value, " x ") << "stored untrimmed";
}

TEST_F(KeychainCommands, AllowlistGuardsTheGenericItems) {
  struct Case {
    std::string key;
    bool allowed;
  } cases[] = {
      {"brindlecot_oauth_tokens", true},
      {"secret_vault_password", true},
      {"id_token", true},
      {"brindlecot_oauth_code_verifier", true},
      {"api_key", false},
      {"openai_token", false},
      {"supabase_brindlecot_oauth_tokens", false},
      {"ID_TOKEN", false},
      {"id_token ", false},
      {"legacy_session", false},
  };
  // The match is exact: another case, a trailing blank or the already prefixed account name is
  // refused. Nothing was stored beforehand, so the allowed keys also show that reading or removing
  // an absent item succeeds.
  for (const auto& c : cases) {
    for (const char* cmd : {"keychain_get_item", "keychain_remove_item"}) {
      auto a = call(cmd, {{"key", c.key}});
      if (c.allowed) {
        EXPECT_TRUE(a.ok) << cmd << " " << c.key << " " << a.value;
      } else {
        EXPECT_EQ(a.value,
                  keychain("key '" + c.key + "' is not in the permitted keychain key allowlist"));
      }
    }
  }
  for (const auto& m : log_messages()) {
    EXPECT_EQ(m.find("legacy_session"), std::string::npos) << "refused keys are not logged";
  }
}

TEST_F(KeychainCommands, LegacyItemsCanOnlyBeRemoved) {
  const std::string legacy = "supabase_oauth_state";
  // The prefix is added even to a key that already starts with it, so this item sits under
  // "supabase_supabase_oauth_state".
  ASSERT_TRUE(store->set(*store->open(kService, "supabase_" + legacy), "old-state"));
  const json refused =
      keychain("key '" + legacy + "' is not in the permitted keychain key allowlist");
  EXPECT_EQ(call("keychain_get_item", {{"key", legacy}}).value, refused);
  EXPECT_EQ(call("keychain_set_item", {{"key", legacy}, {"value", "x"}}).value, refused);
  EXPECT_EQ(store->peek(kService, "supabase_" + legacy), "old-state")
      << "a refused write stores nothing";
  EXPECT_TRUE(call("keychain_remove_item", {{"key", legacy}}).ok);
  // An empty store proves that the removal reached the doubly prefixed account; success alone
  // would not, as removing an absent item succeeds too.
  EXPECT_EQ(store->size(), 0u);
  EXPECT_TRUE(call("keychain_remove_item", {{"key", "sb-auth-auth-token"}}).ok) << "absent is fine";
}

TEST_F(KeychainCommands, ItemsRoundTripByteForByteUnderThePrefixedAccount) {
  // The value is JSON text with a two-byte character and an escaped line break. It must be treated
  // as an opaque string, since parsing and writing it again could change its bytes.
  const std::string tokens =
      "{\"access_token\":\"eyJ.x\",\"expires_at_unix_seconds\":1700000000,\"note\":\"caf\xc3\xa9 "
      "\\n\"}";
  ASSERT_TRUE(
      call("keychain_set_item", {{"key", "brindlecot_oauth_tokens"}, {"value", tokens}}).ok);
  EXPECT_EQ(store->peek(kService, "supabase_brindlecot_oauth_tokens"), tokens);
  EXPECT_EQ(call("keychain_get_item", {{"key", "brindlecot_oauth_tokens"}}).value, tokens);
  ASSERT_TRUE(call("keychain_remove_item", {{"key", "brindlecot_oauth_tokens"}}).ok);
  EXPECT_EQ(call("keychain_get_item", {{"key", "brindlecot_oauth_tokens"}}).value, nullptr);
}

TEST_F(KeychainCommands, ReadsOfNothingAreNullAndDeletesAreIdempotent) {
  EXPECT_EQ(call("get_api_key").value, nullptr);
  // Nothing was stored, so even the first delete meets an absent entry and has to turn that into
  // success.
  auto first = call("delete_openai_token");
  auto second = call("delete_openai_token");
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(call("keychain_get_item", {{"key", "brindlecot_oauth_state"}}).ok);
  auto logs_now = log_messages();
  EXPECT_NE(
      std::find(logs_now.begin(), logs_now.end(),
                "[keychain] Read credential for 'supabase_brindlecot_oauth_state': not found"),
      logs_now.end());
}

TEST_F(KeychainCommands, StoreFailuresBecomeKeychainErrors) {
  store->fail_get("dbus is gone");
  EXPECT_EQ(call("get_api_key").value, keychain("dbus is gone"));
  store->fail_get(std::nullopt);
  store->fail_set("read-only");
  EXPECT_EQ(call("set_openai_token", {{"token", "t"}}).value, keychain("read-only"));
  store->fail_remove("locked");
  EXPECT_EQ(call("delete_api_key").value, keychain("locked"));
  // Opening comes before reading, so this error answers although fail_get was cleared above. The
  // set and remove failures do not matter to a read.
  store->fail_open("bad entry");
  EXPECT_EQ(call("keychain_get_item", {{"key", "id_token"}}).value, keychain("bad entry"));

  auto msgs = log_messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "[keychain] Read credential for 'api_key' failed: dbus is gone"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "[keychain] Write credential for 'openai_token' failed: read-only"),
            msgs.end());
}

TEST_F(KeychainCommands, LogLinesNameAccountsAndNeverValues) {
  // Both values used here contain "SECRET", so one search over the log lines catches either of
  // them.
  const std::string secret = "bc_live_SUPERSECRETVALUE";
  ASSERT_TRUE(call("set_api_key", {{"key", secret}}).ok);
  ASSERT_EQ(call("get_api_key").value, secret);
  ASSERT_TRUE(call("keychain_set_item", {{"key", "refresh_token"}, {"value", "rt-SECRET-42"}}).ok);
  ASSERT_EQ(call("keychain_get_item", {{"key", "refresh_token"}}).value, "rt-SECRET-42");
  auto msgs = log_messages();
  ASSERT_FALSE(msgs.empty());
  for (const auto& m : msgs) {
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "[keychain] Writing credential for 'supabase_refresh_token'"),
            msgs.end());
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "[keychain] Read credential for 'api_key': present"),
      msgs.end());
  // Taken only after log_messages() has returned, because that method locks the same non-recursive
  // mutex. The lines are read directly here since it drops their targets.
  std::lock_guard lk(mu);
  for (auto& l : logs) EXPECT_EQ(l.target, credentials::kLogTarget);
}

TEST_F(KeychainCommands, MissingValueArgumentNeverTouchesTheStore) {
  // The key is a permitted one, so the refusal can only come from the missing `value`.
  auto a = call("keychain_set_item", {{"key", "id_token"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["message"],
            "invalid args `value` for command `keychain_set_item`: command keychain_set_item "
            "missing required key value");
  EXPECT_EQ(store->size(), 0u);
}

TEST_F(KeychainCommands, ATaskThatCannotRunIsAKeychainError) {
  // Shut down before the call, so the task cannot run; the caller must get an error rather than
  // wait forever. The rfind below with position 0 is a prefix test that leaves the rest of the
  // message open.
  runtime.shutdown();
  credentials::Keychain kc(store, kService, runtime);
  auto r = kc.get_credential("api_key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Keychain task failed: ", 0), 0u) << r.error().message;
}

}  // namespace
