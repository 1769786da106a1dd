// The real executable in headless mode, each run inside a private session
// keyring with its own data directory and application identifier.

#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json.hpp"
#include "testing/child.hpp"

namespace fs = std::filesystem;
using base::json;

namespace {

// A line that does not parse fails the test but is skipped, so the remaining lines are still
// returned and a caller may get fewer than were printed.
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

// Each test gets a new session keyring, home directory and application identifier. The programs it
// starts inherit the keyring and share the directory, so a later run in the same test sees what an
// earlier one stored, while another test sees none of it.
class HeadlessProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null name asks for a new anonymous session keyring. Skipping here leaves home empty, which
    // TearDown checks for because it runs even then.
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
    auto tag = std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
    home = fs::temp_directory_path() / ("bc-headless-" + tag);
    fs::create_directories(home);
    app_id = "com.brindlecot.headlesstest" + tag;
    std::ofstream(home / "override.json") << "{\"app_identifier\":\"" << app_id << "\"}";
    env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"BRINDLECOT_CONFIG", (home / "override.json").string()}};
  }
  void TearDown() override {
    if (!home.empty()) fs::remove_all(home);
  }

  // Runs the program once with these input lines; answers keyed by id.
  std::map<int, json> run(const std::string& input, std::string* all_output = nullptr) {
    auto r = testing_support::run_process({BRINDLECOT_EXE, "--headless"}, env, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (all_output) *all_output += r.out + r.err;
    std::map<int, json> answers;
    for (const auto& l : json_lines(r.out)) {
      // Events and answers without a numeric id are dropped here, and a repeated id keeps its last
      // answer. Tests that need those lines read the process output themselves.
      if (l.contains("id") && l["id"].is_number()) answers[l["id"].get<int>()] = l;
    }
    return answers;
  }

  fs::path home;
  std::string app_id;
  std::map<std::string, std::string> env;
};

TEST_F(HeadlessProcess, AnswersEveryLineAndExitsCleanlyAtEndOfInput) {
  // Called directly and not through run(), which keeps only answers with a numeric id and so could
  // lose the reply to the garbage line.
  auto r =
      testing_support::run_process({BRINDLECOT_EXE, "--headless"}, env,
                                   "{\"id\":1,\"cmd\":\"no_such_command\",\"args\":{}}\ngarbage\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(
      lines[0],
      (json{{"id", 1},
            {"ok", false},
            {"error",
             {{"kind", "unknown_command"}, {"message", "Command no_such_command not found"}}}}));
  EXPECT_EQ(lines[1]["ok"], false);
  // The salt file sits under the identifier from the override, which shows that the override was
  // read.
  EXPECT_EQ(fs::file_size(home / "data" / app_id / "vault_salt"), 16u);
}

TEST_F(HeadlessProcess, KeychainCommandsReachTheKernelKeyring) {
  std::string output;
  // Three outcomes in one run: a stored key, a generic write to a key name outside the allowlist,
  // and a value that fails validation.
  auto first = run(
      "{\"id\":1,\"cmd\":\"set_api_key\",\"args\":{\"key\":\"bc_test_headless\"}}\n"
      "{\"id\":2,\"cmd\":\"keychain_set_item\",\"args\":{\"key\":\"api_key\",\"value\":\"x\"}}\n"
      "{\"id\":3,\"cmd\":\"set_api_key\",\"args\":{\"key\":\"nope\"}}\n",
      &output);
  // Calls of one run overlap, so the read and the delete get a run each.
  auto second = run("{\"id\":4,\"cmd\":\"get_api_key\",\"args\":{}}\n");
  auto third = run("{\"id\":5,\"cmd\":\"delete_api_key\",\"args\":{}}\n");
  EXPECT_EQ(first[1]["result"], nullptr);
  EXPECT_EQ(first[2]["error"],
            (json{{"kind", "keychain"},
                  {"message", "key 'api_key' is not in the permitted keychain key allowlist"}}));
  EXPECT_EQ(first[3]["error"]["kind"], "validation");
  EXPECT_EQ(second[4]["result"], "bc_test_headless")
      << "a second process reads what the first stored";
  EXPECT_EQ(third[5]["ok"], true);
  // Covers the first run only, standard error included; the second run rightly prints the key in
  // its answer.
  EXPECT_EQ(output.find("bc_test_headless"), std::string::npos) << "the value must not be logged";
}

TEST_F(HeadlessProcess, OutboxOpensEncryptedAndTakesTheSessionContext) {
  // The second call's accountId is a single space, split over two literals, and must be refused as
  // empty.
  auto answers =
      run("{\"id\":1,\"cmd\":\"bda_set_session_context\",\"args\":{\"accountId\":\"acc\","
          "\"accessToken\":\"t\","
          "\"dataPlaneUrl\":\"http://127.0.0.1:9\",\"supabaseUrl\":\"http://127.0.0.1:9\"}}\n"
          "{\"id\":2,\"cmd\":\"bda_set_session_context\",\"args\":{\"accountId\":\" "
          "\",\"accessToken\":\"t\","
          "\"dataPlaneUrl\":\"d\",\"supabaseUrl\":\"s\"}}\n"
          "{\"id\":3,\"cmd\":\"bda_clear_session_context\",\"args\":{}}\n");
  EXPECT_EQ(answers[1]["ok"], true) << answers[1];
  EXPECT_EQ(answers[2]["error"],
            (json{{"kind", "InvalidArgument"},
                  {"detail", "account_id must be non-empty"},
                  {"message", "The request was not valid: account_id must be non-empty."}}));
  EXPECT_EQ(answers[3]["ok"], true);

  // Unlike the salt, the outbox lives under a fixed directory name, not under app_id.
  auto db = home / "data" / "brindlecot" / "outbox.sqlite";
  ASSERT_TRUE(fs::exists(db));
  std::ifstream in(db, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unencrypted SQLite file begins with this text and stores its schema as readable CREATE
  // TABLE statements.
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << "the file must be encrypted";
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
}

TEST_F(HeadlessProcess, ConnectionStatesAndTheInboundCursorAnswer) {
  // These calls may overlap, so none of them changes the connection state: call 2 is refused for
  // its capital letter, and call 1 can expect both channels offline whichever runs first.
  auto answers =
      run("{\"id\":1,\"cmd\":\"bda_connection_state\",\"args\":{}}\n"
          "{\"id\":2,\"cmd\":\"bda_set_im_connection\",\"args\":{\"status\":\"Online\"}}\n"
          "{\"id\":3,\"cmd\":\"bda_im_cursor\",\"args\":{\"args\":{\"conversation_id\":\"c\"}}}\n"
          "{\"id\":4,\"cmd\":\"bda_im_fetch_range\",\"args\":{\"args\":{\"conversation_id\":"
          "\"general\","
          "\"from\":1,\"to\":2}}}\n");
  EXPECT_EQ(answers[1]["result"], (json{{"ai", "offline"}, {"im", "offline"}}));
  EXPECT_EQ(answers[2]["error"]["detail"], "unknown im connection status 'Online'");
  EXPECT_EQ(answers[2]["error"]["message"],
            "The request was not valid: unknown im connection status 'Online'.");
  EXPECT_EQ(answers[3]["result"], (json{{"last_seq", 0}, {"gaps", json::array()}}));
  EXPECT_EQ(answers[4]["error"]["detail"],
            "DM conversation_id must be uuid1:uuid2 format, got 'general'");

  std::string output;
  // The accepted status gets its own run, and the raw output is searched because run() drops event
  // lines, which carry no id.
  auto events = testing_support::run_process(
      {BRINDLECOT_EXE, "--headless"}, env,
      "{\"id\":5,\"cmd\":\"bda_set_im_connection\",\"args\":{\"status\":\"online\"}}\n");
  EXPECT_NE(events.out.find(
                R"({"event":"outbox://connection","payload":{"channel":"im","state":"online"}})"),
            std::string::npos)
      << events.out;
}

}  // namespace
