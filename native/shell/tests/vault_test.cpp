/*
 * Tests the encrypted vault from key derivation to the bytes on disk. A password and a salt give
 * the key, load opens a named file with it, and get, insert and remove work on the loaded content
 * until save writes it back. Reading a vault that is not loaded is an error, while a missing entry
 * in a loaded one is an empty value. The last test works on sealed bytes directly, without files
 * or passwords.
 */
#include "shell/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Shared by the tests below. The expected key in the first test depends on these exact bytes.
const std::array<uint8_t, 16> kSalt = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

TEST(VaultKey, IsArgon2idWithTheVaultParameters) {
  // Reference: the argon2 command-line tool, `-id -t 3 -m 16 -p 4 -l 32`.
  auto key = shell::derive_vault_key("correct horse battery staple", kSalt);
  ASSERT_TRUE(key);
  // Pins the exact key: a changed parameter would derive another one, and vault files sealed under
  // the old key would no longer open.
  EXPECT_EQ(base::hex_encode(key->data(), key->size()),
            "efb51f9a76584f6dd6a4f7942a1a2f6ae5a6e4ec5142ff674dfd5d27eb45e446");
}

class VaultTest : public ::testing::Test {
 protected:
  testing_support::TempDir tmp{"vault"};
  const fs::path& dir = tmp.path();
};

TEST_F(VaultTest, ValuesSurviveSaveAndLoadAndAWrongPasswordOpensNothing) {
  {
    shell::Vault vault(dir, kSalt);
    ASSERT_TRUE(vault.load("keys.vault", "pw-1")) << "a missing file is an empty vault";
    EXPECT_EQ(*vault.get("keys.vault", "brindlecot-desktop", "device_private_key"), std::nullopt);
    ASSERT_TRUE(vault.insert("keys.vault", "brindlecot-desktop", "device_private_key",
                             R"({"kty":"EC","d":"secret"})"));
    ASSERT_TRUE(vault.insert("keys.vault", "brindlecot-desktop", "other", "x"));
    // Removed before the save, so the reload further down must not find this entry.
    EXPECT_EQ(*vault.remove("keys.vault", "brindlecot-desktop", "other"), true);
    ASSERT_TRUE(vault.save("keys.vault"));
  }
  std::ifstream in(dir / "keys.vault", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find("secret"), std::string::npos) << "values are stored encrypted";

  shell::Vault again(dir, kSalt);
  // The same object is used again after the failure, so a wrong password must not spoil the later
  // load with the right one.
  auto wrong = again.load("keys.vault", "pw-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the vault password is wrong or the vault file is damaged");
  EXPECT_FALSE(again.get("keys.vault", "brindlecot-desktop", "device_private_key"))
      << "nothing was loaded";
  ASSERT_TRUE(again.load("keys.vault", "pw-1"));
  EXPECT_EQ(*again.get("keys.vault", "brindlecot-desktop", "device_private_key"),
            R"({"kty":"EC","d":"secret"})");
  EXPECT_EQ(*again.get("keys.vault", "brindlecot-desktop", "other"), std::nullopt);
  again.unload("keys.vault");
  EXPECT_FALSE(again.get("keys.vault", "brindlecot-desktop", "device_private_key"));
}

TEST_F(VaultTest, RefusesNamesThatAreNotPlainFileNames) {
  shell::Vault vault(dir, kSalt);
  for (const char* name : {"../keys.vault", "/tmp/x", ".hidden", "a/b", ""}) {
    auto r = vault.load(name, "pw");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "invalid vault name `" + std::string(name) + "`");
  }
}

TEST_F(VaultTest, SavesAtTheSameMomentAllSucceedAndTheLastWriteLands) {
  // One vault object is shared by four threads, each writing 0 to 24 under its own key and saving
  // after every insert. If an older state could overwrite a newer one on disk, some key would come
  // back with less than "24".
  shell::Vault vault(dir, kSalt);
  ASSERT_TRUE(vault.load("keys.vault", "pw"));
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The || skips the save after a failed insert, so a round adds at most one failure.
        if (!vault.insert("keys.vault", "c", "k" + std::to_string(t), std::to_string(i)) ||
            !vault.save("keys.vault"))
          ++failures;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures.load(), 0);
  shell::Vault again(dir, kSalt);
  ASSERT_TRUE(again.load("keys.vault", "pw"));
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(*again.get("keys.vault", "c", "k" + std::to_string(t)),
              std::optional<std::string>("24"));
  }
}

TEST(VaultSnapshot, EveryAlteredOrMissingByteIsRefused) {
  shell::VaultKey key{};
  // A key set by hand skips the costly derivation, which this test does not need.
  key.fill(7);
  const std::string file =
      shell::seal_snapshot({{"brindlecot-desktop", {{"device_private_key", "k"}}}}, key);
  ASSERT_TRUE(shell::open_snapshot(file, key));
  EXPECT_NE(shell::seal_snapshot({{"c", {{"k", "v"}}}}, key),
            shell::seal_snapshot({{"c", {{"k", "v"}}}}, key))
      << "a fresh nonce for every write";

  for (size_t i = 0; i < file.size(); ++i) {
    std::string altered = file;
    // Flips the lowest bit, so the byte is sure to change.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    auto r = shell::open_snapshot(altered, key);
    ASSERT_FALSE(r) << "byte " << i;
    // The first 8 bytes mark the file as a vault and byte 8 is the format version, where 1 ^ 1
    // gives the 0 in the message. Damage further on cannot be told from a wrong password, so both
    // share one text.
    const char* expected =
        i < 8    ? "the vault file is not a vault"
        : i == 8 ? "the vault file has format version 0, which this program cannot read"
                 : "the vault password is wrong or the vault file is damaged";
    EXPECT_EQ(r.error(), expected) << "byte " << i;
  }
  // Tries each shorter length from 0 up, including cuts inside the marker and right behind the
  // version byte.
  for (size_t len = 0; len < file.size(); ++len) {
    EXPECT_FALSE(shell::open_snapshot(file.substr(0, len), key)) << "length " << len;
  }
  std::string future = file;
  // A higher version must be named as such and not reported as damage, so it has to be checked
  // before decryption.
  future[8] = 2;
  EXPECT_EQ(shell::open_snapshot(future, key).error(),
            "the vault file has format version 2, which this program cannot read");
}

}  // namespace
