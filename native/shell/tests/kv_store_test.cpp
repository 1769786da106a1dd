/*
 * Checks shell::KeyValueStores, a set of named JSON stores, against real files in a temporary
 * directory. Stores are built over the fixture's directory, and a second object built there later
 * shows what reached the disk. Calls return a wrapped result: the tests check it for success or
 * dereference it for the value inside.
 */
#include "shell/kv_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using base::json;

namespace {

class KeyValueStoresTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp{"kv"};
  // Bound to what tmp.path() returns, so tmp has to stay declared first: members are initialized
  // in declaration order.
  const fs::path& dir = tmp.path();
};

TEST_F(KeyValueStoresTest, ValuesSurviveANewInstance) {
  {
    shell::KeyValueStores stores(dir);
    ASSERT_TRUE(stores.set("ui-store", "ui-store",
                           json{{"state", {{"activeAccountId", "a1"}}}, {"version", 0}}));
    ASSERT_TRUE(stores.set("settings.json", "theme", "dark"));
    ASSERT_TRUE(stores.set("settings", "sound", true));
    // The value inside tells whether the key was there: true the first time, false once it is
    // gone. Removing a missing key is not an error.
    EXPECT_EQ(*stores.remove("settings", "sound"), true);
    EXPECT_EQ(*stores.remove("settings", "sound"), false);
  }
  shell::KeyValueStores again(dir);
  EXPECT_EQ((*again.get("ui-store", "ui-store"))["state"]["activeAccountId"], "a1");
  EXPECT_EQ(*again.get("settings", "theme"), "dark")
      << "\"settings\" and \"settings.json\" name one store";
  EXPECT_EQ(*again.get("settings", "sound"), json(nullptr));
  EXPECT_EQ(*again.entries("settings"), json({{"theme", "dark"}}));
  ASSERT_TRUE(again.clear("settings"));
  EXPECT_EQ(*again.entries("settings"), json::object());
}

TEST_F(KeyValueStoresTest, RefusesNamesThatLeaveTheDirectory) {
  shell::KeyValueStores stores(dir);
  // Besides separators and a leading dot, the list holds the empty name, a bare suffix and a name
  // of 69 characters.
  for (const char* name :
       {"../escape", "/etc/passwd", ".hidden", "a/b", "", ".json", "x\\y",
        "very-long-name-very-long-name-very-long-name-very-long-name-very-long"}) {
    auto r = stores.set(name, "k", 1);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("invalid store name"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.json"));
}

TEST_F(KeyValueStoresTest, ADamagedFileIsMovedAsideNotLost) {
  // The file is written before the stores object exists and is cut off inside a string, so it
  // cannot parse.
  fs::create_directories(dir);
  { std::ofstream(dir / "settings.json") << "{\"theme\": \"da"; }
  shell::KeyValueStores stores(dir);
  EXPECT_EQ(*stores.get("settings", "theme"), json(nullptr));
  ASSERT_TRUE(stores.set("settings", "theme", "light"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // With position 0, rfind can match only at the start, which makes this a prefix test. What
    // follows the dash is left open.
    if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "{\"theme\": \"da");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(KeyValueStoresTest, AFailedWriteKeepsTheOldValue) {
  shell::KeyValueStores stores(dir);
  ASSERT_TRUE(stores.set("s", "k", "old"));
  // A directory where the temporary file should go makes the write fail.
  fs::create_directories(dir / "s.json.tmp");
  auto r = stores.set("s", "k", "new");
  ASSERT_FALSE(r);
  // The failed set must not show in the live object either; the second object below then proves
  // the same for the file.
  EXPECT_EQ(*stores.get("s", "k"), "old");
  fs::remove_all(dir / "s.json.tmp");
  shell::KeyValueStores again(dir);
  EXPECT_EQ(*again.get("s", "k"), "old");
}

}  // namespace
