#pragma once
// The secret vault: snapshot files of named clients, each a key-value store
// of text values, encrypted with a key derived from the user's password.
//
// Key: Argon2id (version 0x13, 65,536 KiB, 3 passes, 4 lanes, the per-user
// 16-byte vault salt, 32 bytes out). File:
//   "BCVAULT1" magic (8 bytes) | format version (1 byte) | nonce (24 bytes)
//   | XChaCha20-Poly1305 ciphertext of the JSON {"clients":{name:{key:value}}}
// with the magic, version and nonce as associated data. Every save draws a
// fresh nonce and writes a temporary file that is renamed over the old one.
// Nothing of the password, the key or the values is ever logged.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace shell {

using VaultKey = std::array<uint8_t, 32>;

// The vault key for `password`; an error only if Argon2id itself fails.
base::Result<VaultKey, std::string> derive_vault_key(std::string_view password,
                                                     const std::array<uint8_t, 16>& salt);

inline constexpr uint8_t kVaultFormatVersion = 1;

using VaultContents = std::map<std::string, std::map<std::string, std::string>>;

// Encrypts and decrypts whole snapshots (pure; the tests alter bytes here).
std::string seal_snapshot(const VaultContents& contents, const VaultKey& key);
base::Result<VaultContents, std::string> open_snapshot(std::string_view file, const VaultKey& key);

// The snapshots the web client has loaded in this run, by file name.
class Vault {
 public:
  Vault(std::filesystem::path dir, std::array<uint8_t, 16> salt);
  ~Vault();

  // Derives the key (slow: about a second) and reads the snapshot; a missing
  // file is an empty vault. Replaces an earlier load of the same snapshot.
  base::Result<base::Unit, std::string> load(const std::string& snapshot,
                                             const std::string& password);
  base::Result<std::optional<std::string>, std::string> get(const std::string& snapshot,
                                                            const std::string& client,
                                                            const std::string& key);
  base::Result<base::Unit, std::string> insert(const std::string& snapshot,
                                               const std::string& client, const std::string& key,
                                               std::string value);
  base::Result<bool, std::string> remove(const std::string& snapshot, const std::string& client,
                                         const std::string& key);
  base::Result<base::Unit, std::string> save(const std::string& snapshot);
  // Forgets the key and the values of a loaded snapshot.
  void unload(const std::string& snapshot);

  static bool valid_name(const std::string& snapshot);

 private:
  struct Open;
  base::Result<Open*, std::string> find(const std::string& snapshot);

  std::filesystem::path dir_;
  std::array<uint8_t, 16> salt_;
  std::mutex mu_;
  // Held across sealing and writing a snapshot: saves at the same moment
  // land in order, each with the contents of its moment (they share one
  // temporary file, so two at once would lose the later one).
  std::mutex save_mu_;
  std::map<std::string, std::unique_ptr<Open>> open_;
};

}  // namespace shell
