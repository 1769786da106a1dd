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
