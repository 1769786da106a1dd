/*
 * Runs the settings override, the vault salt, the webview cache marker and the owner-only
 * permission helpers against real files. Tests that need a directory take a fresh one from
 * temp_dir, plant files in it, call the function under test and look at what is left on disk. No
 * state is shared between tests, so they can run in any order.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/context.hpp"
#include "app/startup.hpp"

namespace fs = std::filesystem;

namespace {

// The process id keeps parallel test processes apart; std::rand, which is not seeded here and so
// repeats its sequence each run, only separates calls within one process.
fs::path temp_dir() {
  auto p = fs::temp_directory_path() /
           ("bc-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  fs::create_directories(p);
  return p;
}

// The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
// before a caller reads it.
std::string write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

TEST(AppConfig, OverrideReplacesOnlyTheSettingsItNames) {
  auto dir = temp_dir();
  auto path = write_file(dir / "o.json", R"({"backend_url":"http://127.0.0.1:1"})");
  auto c = app::AppConfig::load_with_override(path, true);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->get("backend_url"), "http://127.0.0.1:1");
  // Not named in the override, so this value has to come from the built-in settings.
  EXPECT_EQ(c->app_identifier(), "com.brindlecot.desktop");
  fs::remove_all(dir);
}

TEST(AppConfig, OverrideMistakesAreReportedNotIgnored) {
  auto dir = temp_dir();
  struct Case {
    std::string text;
    std::string expect_in_error;
  } cases[] = {
      {R"({"backend_ulr":"x"})", "unknown setting 'backend_ulr'"},
      {R"({"backend_url":5})", "must be a string"},
      {"{", "is not JSON"},
      {"[]", "must be an object"},
  };
  for (const auto& c : cases) {
    auto path = write_file(dir / "o.json", c.text);
    auto r = app::AppConfig::load_with_override(path, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.expect_in_error), std::string::npos) << r.error();
  }
  EXPECT_FALSE(app::AppConfig::load_with_override((dir / "missing.json").string(), true));
  // The file is an empty object with no bad setting in it, so the refusal comes from the false
  // flag alone.
  EXPECT_FALSE(app::AppConfig::load_with_override(write_file(dir / "ok.json", "{}"), false))
      << "release builds must not honour an override file";
  fs::remove_all(dir);
}

TEST(VaultSalt, KeepsASixteenByteFileAndReplacesAnyOtherLength) {
  auto dir = temp_dir();
  const std::string sixteen(16, 'S');
  write_file(dir / "vault_salt", sixteen);
  auto kept = app::load_or_create_vault_salt(dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), sixteen);

  // Empty, one byte short and one byte over. The second load must return the same salt, which
  // shows the first was written and not just returned.
  for (size_t len : {0u, 15u, 17u}) {
    write_file(dir / "vault_salt", std::string(len, 'x'));
    auto fresh = app::load_or_create_vault_salt(dir);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fs::file_size(dir / "vault_salt"), 16u) << len;
    EXPECT_EQ(app::load_or_create_vault_salt(dir), fresh) << "the new salt is the one kept";
  }
  fs::remove_all(dir);
}

TEST(VaultSalt, UnwritableDirectoryStillYieldsASalt) {
  // Directories cannot be created under /proc, even by root, so the write is sure to fail.
  auto salt = app::load_or_create_vault_salt("/proc/definitely/not/writable");
  EXPECT_TRUE(salt);
}

TEST(WebviewCache, RemovedOnceWhenTheVersionChanges) {
  auto dir = temp_dir();
  fs::create_directories(dir / "EBWebView" / "x");
  write_file(dir / ".webview_version", "1.9.6");
  app::clear_stale_webview_cache(dir, "1.9.7");
  EXPECT_FALSE(fs::exists(dir / "EBWebView"));
  // The directory is put back so the second call has something it could wrongly delete.
  fs::create_directories(dir / "EBWebView");
  write_file(dir / ".webview_version", "1.9.7\n");
  app::clear_stale_webview_cache(dir, "1.9.7");
  EXPECT_TRUE(fs::exists(dir / "EBWebView")) << "a marker with a line end still matches";
  fs::remove_all(dir);

  auto fresh = temp_dir();
  app::clear_stale_webview_cache(fresh, "1.9.7");
  std::ifstream in(fresh / ".webview_version");
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker, "1.9.7");
  fs::remove_all(fresh);
}

}  // namespace

TEST(PrivatePaths, DirectoriesAndFilesEndUpTheOwnersAlone) {
  auto dir = temp_dir();
  const auto only_owner = fs::perms::owner_all;
  // A new nested directory, and one left readable by an earlier version.
  app::make_private_dir(dir / "data" / "logs");
  EXPECT_EQ(fs::status(dir / "data" / "logs").permissions(), only_owner);
  fs::create_directories(dir / "old");
  // Set explicitly to 0755, since the umask could otherwise have already removed the bits that are
  // to be cleared.
  fs::permissions(dir / "old", fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  app::make_private_dir(dir / "old");
  EXPECT_EQ(fs::status(dir / "old").permissions(), only_owner);

  std::ofstream(dir / "old" / "app.log") << "line\n";
  fs::permissions(dir / "old" / "app.log", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  app::make_private_file(dir / "old" / "app.log");
  EXPECT_EQ(fs::status(dir / "old" / "app.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  app::make_private_file(dir / "missing.log");  // nothing there: nothing done
  EXPECT_FALSE(fs::exists(dir / "missing.log"));
  fs::remove_all(dir);
}
