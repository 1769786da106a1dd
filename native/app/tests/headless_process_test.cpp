#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "testing/process.hpp"

namespace fs = std::filesystem;
using base::json;

namespace {

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::parse(line);
    EXPECT_TRUE(v) << "standard output must hold only protocol lines: " << line;
    if (v) out.push_back(*v);
  }
  return out;
}

TEST(HeadlessProcess, AnswersEveryLineAndExitsCleanlyAtEndOfInput) {
  auto home = fs::temp_directory_path() / ("bc-headless-" + std::to_string(::getpid()));
  fs::create_directories(home);
  auto r = testing_support::run_process(
      {BRINDLECOT_EXE, "--headless"}, {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}},
      "{\"id\":1,\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "garbage\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], (json{{"id", 1}, {"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(fs::file_size(home / "data" / "com.brindlecot.desktop" / "vault_salt"), 16u);
  fs::remove_all(home);
}

}  // namespace

#include <keyutils.h>

#include <fstream>

namespace {

TEST(HeadlessProcess, KeychainCommandsReachTheKernelKeyring) {
  if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
  auto home = fs::temp_directory_path() / ("bc-headless-kc-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const std::string app_id = "com.brindlecot.headlesstest" + std::to_string(::getpid());
  std::ofstream(home / "override.json") << "{\"app_identifier\":\"" << app_id << "\"}";
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"BRINDLECOT_CONFIG", (home / "override.json").string()}};
  auto r = testing_support::run_process(
      {BRINDLECOT_EXE, "--headless"}, env,
      "{\"id\":1,\"cmd\":\"set_api_key\",\"args\":{\"key\":\"bc_test_headless\"}}\n"
      "{\"id\":2,\"cmd\":\"keychain_set_item\",\"args\":{\"key\":\"api_key\",\"value\":\"x\"}}\n"
      "{\"id\":3,\"cmd\":\"set_api_key\",\"args\":{\"key\":\"nope\"}}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto second = testing_support::run_process(
      {BRINDLECOT_EXE, "--headless"}, env,
      "{\"id\":4,\"cmd\":\"get_api_key\",\"args\":{}}\n"
      "{\"id\":5,\"cmd\":\"delete_api_key\",\"args\":{}}\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;

  std::map<int, json> answers;
  for (const auto& l : json_lines(r.out + second.out)) {
    if (l.contains("id")) answers[l["id"].get<int>()] = l;
  }
  EXPECT_EQ(answers[1]["result"], nullptr);
  EXPECT_EQ(answers[2]["error"],
            (json{{"kind", "keychain"},
                  {"message", "key 'api_key' is not in the permitted keychain key allowlist"}}));
  EXPECT_EQ(answers[3]["error"]["kind"], "validation");
  EXPECT_EQ(answers[4]["result"], "bc_test_headless") << "a second process reads what the first stored";
  EXPECT_EQ(answers[5]["ok"], true);
  EXPECT_EQ((r.out + r.err + second.err).find("bc_test_headless"), std::string::npos)
      << "the value must not be logged";
  fs::remove_all(home);
}

}  // namespace
