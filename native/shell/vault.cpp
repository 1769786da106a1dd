/*
 * Keeps small named secrets in encrypted snapshot files, grouped by client. A password and salt
 * give a key through Argon2id, and that key seals the whole contents as JSON with
 * XChaCha20-Poly1305. Loading puts the decrypted contents and the key in memory, where reads and
 * changes happen under one mutex; changes reach the disk only through save. A snapshot must
 * therefore be loaded before any other operation on it can succeed, apart from unload, which
 * ignores unknown names.
 */
#include "shell/vault.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace shell {

namespace fs = std::filesystem;
using base::json;

namespace {

constexpr char kMagic[8] = {'B', 'C', 'V', 'A', 'U', 'L', 'T', '1'};
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Magic, one version byte, then the nonce: 8 + 1 + 24 = 33 bytes. The ciphertext with its 16-byte
// tag follows, so the smallest file that can be decrypted has 49 bytes.
constexpr size_t kHeaderBytes = sizeof kMagic + 1 + kNonceBytes;
constexpr size_t kMaxFileBytes = size_t{16} * 1024 * 1024;

bool sodium_ready() {
  // The static makes initialisation run once, even with several threads. sodium_init returns 1 if
  // the library was already started, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

base::Result<VaultKey, std::string> derive_vault_key(std::string_view password,
                                                     const std::array<uint8_t, 16>& salt) {
  VaultKey key{};
  // The memory cost is in KiB, so 65536 means 64 MiB. These costs are not stored in the file:
  // changing one, or the salt, yields a different key, and existing vaults no longer open.
  const int rc = argon2_hash(/*t_cost=*/3, /*m_cost=*/65536, /*parallelism=*/4, password.data(),
                             password.size(), salt.data(), salt.size(), key.data(), key.size(),
                             nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return base::fail(std::string("Argon2 key derivation failed"));
  return key;
}

std::string seal_snapshot(const VaultContents& contents, const VaultKey& key) {
  sodium_ready();
  json clients = json::object();
  for (const auto& [client, values] : contents) {
    json store = json::object();
    for (const auto& [k, v] : values) store[k] = v;
    clients[client] = std::move(store);
  }
  std::string plain = base::dump(json{{"clients", clients}});

  std::string file(kHeaderBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(out, kMagic, sizeof kMagic);
  out[sizeof kMagic] = kVaultFormatVersion;
  // A fresh nonce for each sealing is essential, since the same key seals the vault again at every
  // save. At 24 bytes, random values are long enough that a repeat is not a practical concern.
  randombytes_buf(out + sizeof kMagic + 1, kNonceBytes);
  unsigned long long cipher_len = 0;
  // The header is passed as associated data: it stays readable but is covered by the tag. It must
  // be complete before this call, because a later change to it would make decryption fail.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kHeaderBytes, &cipher_len, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), out, kHeaderBytes, nullptr, out + sizeof kMagic + 1, key.data());
  sodium_memzero(plain.data(), plain.size());
  file.resize(kHeaderBytes + cipher_len);
  return file;
}

base::Result<VaultContents, std::string> open_snapshot(std::string_view file, const VaultKey& key) {
  sodium_ready();
  if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return base::fail(std::string("the vault file is not a vault"));
  }
  if (file.size() < sizeof kMagic + 1)
    return base::fail(std::string("the vault file is truncated"));
  const auto version = static_cast<uint8_t>(file[sizeof kMagic]);
  if (version != kVaultFormatVersion) {
    return base::fail("the vault file has format version " + std::to_string(version) +
                      ", which this program cannot read");
  }
  // Also protects the subtraction below, which is unsigned and would wrap to an enormous size for
  // a shorter file.
  if (file.size() < kHeaderBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return base::fail(std::string("the vault file is truncated"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(file.data());
  std::string plain(file.size() - kHeaderBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plain_len = 0;
  // A wrong key and altered bytes, header included, fail in the same way, so the message has to
  // name both causes.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, in + kHeaderBytes,
          file.size() - kHeaderBytes, in, kHeaderBytes, in + sizeof kMagic + 1, key.data()) != 0) {
    return base::fail(std::string("the vault password is wrong or the vault file is damaged"));
  }
  auto parsed = base::parse(std::string_view(plain.data(), plain_len));
  // Wiped straight after parsing, ahead of the checks, so the early returns below cannot leave
  // this buffer behind.
  sodium_memzero(plain.data(), plain.size());
  if (!parsed || !parsed->is_object() || !parsed->contains("clients") ||
      !(*parsed)["clients"].is_object()) {
    return base::fail(std::string("the vault file holds no vault"));
  }
  VaultContents contents;
  for (const auto& [client, store] : (*parsed)["clients"].items()) {
    if (!store.is_object()) return base::fail(std::string("the vault file holds no vault"));
    auto& values = contents[client];
    for (const auto& [k, v] : store.items()) {
      if (!v.is_string()) return base::fail(std::string("the vault file holds no vault"));
      values[k] = v.get<std::string>();
    }
  }
  return contents;
}

// One loaded snapshot. Its destructor overwrites the key and the stored values, which covers
// unloading, replacement by a second load, and a load that fails halfway.
struct Vault::Open {
  VaultKey key{};
  VaultContents contents;
  ~Open() {
    sodium_memzero(key.data(), key.size());
    for (auto& [_, values] : contents) {
      for (auto& entry : values) sodium_memzero(entry.second.data(), entry.second.size());
    }
  }
};

Vault::Vault(fs::path dir, std::array<uint8_t, 16> salt) : dir_(std::move(dir)), salt_(salt) {}
Vault::~Vault() = default;

// Keeps the snapshot a plain file directly inside the vault directory: slashes are not in the
// allowed set, and refusing a leading dot rules out "." and "..". load() applies it, and the other
// methods find only names that load() has entered.
bool Vault::valid_name(const std::string& snapshot) {
  if (snapshot.empty() || snapshot.size() > 64 || snapshot[0] == '.') return false;
  for (unsigned char c : snapshot) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

base::Result<base::Unit, std::string> Vault::load(const std::string& snapshot,
                                                  const std::string& password) {
  if (!valid_name(snapshot)) return base::fail("invalid vault name `" + snapshot + "`");
  if (!sodium_ready()) return base::fail(std::string("the vault's cipher library could not start"));
  // Key derivation and decryption work on a private object without holding mu_, so other snapshots
  // stay usable meanwhile. A failure leaves an already loaded copy untouched.
  auto open = std::make_unique<Open>();
  auto key = derive_vault_key(password, salt_);
  if (!key) return base::fail(key.error());
  open->key = *key;
  sodium_memzero(key->data(), key->size());

  const fs::path path = dir_ / snapshot;
  std::error_code ec;
  // Without a file the vault starts out empty under whatever password was given, and the first
  // save creates it with that key.
  if (fs::exists(path, ec)) {
    auto file = base::read_file(path, kMaxFileBytes, "cannot read the vault file");
    if (!file) return base::fail(file.error());
    auto contents = open_snapshot(*file, open->key);
    if (!contents) return base::fail(contents.error());
    open->contents = std::move(*contents);
  }
  std::lock_guard lk(mu_);
  // Loading a snapshot again replaces the copy in memory, so changes not yet saved are lost.
  open_[snapshot] = std::move(open);
  return base::Unit{};
}

// The caller must hold mu_ and keep it while using the pointer, since unload or another load
// destroys the object.
base::Result<Vault::Open*, std::string> Vault::find(const std::string& snapshot) {
  auto it = open_.find(snapshot);
  if (it == open_.end()) return base::fail("the vault `" + snapshot + "` is not loaded");
  return it->second.get();
}

base::Result<std::optional<std::string>, std::string> Vault::get(const std::string& snapshot,
                                                                 const std::string& client,
                                                                 const std::string& key) {
  std::lock_guard lk(mu_);
  auto open = find(snapshot);
  if (!open) return base::fail(open.error());
  auto c = (*open)->contents.find(client);
  // An unknown client or key is a successful empty answer; the error is reserved for a snapshot
  // that is not loaded.
  if (c == (*open)->contents.end()) return std::optional<std::string>();
  auto v = c->second.find(key);
  if (v == c->second.end()) return std::optional<std::string>();
  return std::optional<std::string>(v->second);
}

base::Result<base::Unit, std::string> Vault::insert(const std::string& snapshot,
                                                    const std::string& client,
                                                    const std::string& key, std::string value) {
  std::lock_guard lk(mu_);
  auto open = find(snapshot);
  if (!open) return base::fail(open.error());
  (*open)->contents[client][key] = std::move(value);
  return base::Unit{};
}

base::Result<bool, std::string> Vault::remove(const std::string& snapshot,
                                              const std::string& client, const std::string& key) {
  std::lock_guard lk(mu_);
  auto open = find(snapshot);
  if (!open) return base::fail(open.error());
  auto c = (*open)->contents.find(client);
  if (c == (*open)->contents.end()) return false;
  return c->second.erase(key) > 0;
}

base::Result<base::Unit, std::string> Vault::save(const std::string& snapshot) {
  // Taken before mu_ and held through the write, so concurrent saves reach the disk in the order
  // they were sealed and an older state cannot overwrite a newer one. mu_ itself is released after
  // sealing, so readers do not wait for the disk.
  std::lock_guard saving(save_mu_);
  std::string file;
  {
    std::lock_guard lk(mu_);
    auto open = find(snapshot);
    if (!open) return base::fail(open.error());
    file = seal_snapshot((*open)->contents, (*open)->key);
  }
  std::error_code ec;
  // The error is not examined here: if the directory cannot be created, the write that follows
  // fails and reports it.
  fs::create_directories(dir_, ec);
  return base::replace_file(dir_ / snapshot, file, 0600, "cannot write the vault file");
}

void Vault::unload(const std::string& snapshot) {
  std::lock_guard lk(mu_);
  open_.erase(snapshot);
}

}  // namespace shell
