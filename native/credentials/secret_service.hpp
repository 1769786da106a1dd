#pragma once
// The desktop's Secret Service (org.freedesktop.secrets: gnome-keyring,
// KWallet) as a credential store, and the store that keeps the kernel
// keyring backed by it.
//
// The kernel keyring is emptied at every reboot. A secret that exists only
// there (the outbox database's key, the vault password) would be lost with
// it, and with it every queued message and the device's private key. Where
// the desktop offers a Secret Service, each secret is also written there,
// and a secret the kernel keyring no longer has is read back from it.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/credential_store.hpp"

namespace credentials {

// Items of the schema "com.brindlecot.desktop.Credential", with the
// attributes "service" and "account", in the default collection.
class SecretServiceStore final : public CredentialStore {
 public:
  // The store when a Secret Service owns its name on the session bus now;
  // null otherwise (nothing is started for it).
  static std::shared_ptr<SecretServiceStore> connect();

  base::Result<Entry, StoreError> open(const std::string& service,
                                       const std::string& account) override;
  base::Result<std::string, StoreError> get(const Entry& entry) override;
  base::Result<void, StoreError> set(const Entry& entry, const std::string& value) override;
  base::Result<void, StoreError> remove(const Entry& entry) override;
};

// `primary` (the kernel keyring) first, `backup` (the Secret Service)
// behind it: writes go to both; a read the primary cannot answer is
// answered by the backup and the primary gets the value back; a value the
// primary holds but the backup lacks (kept before there was a backup) is
// copied to the backup at its first read. A failing backup is logged and
// never fails what the primary did.
class BackedStore final : public CredentialStore {
 public:
  BackedStore(std::shared_ptr<CredentialStore> primary, std::shared_ptr<CredentialStore> backup)
      : primary_(std::move(primary)), backup_(std::move(backup)) {}

  base::Result<Entry, StoreError> open(const std::string& service,
                                       const std::string& account) override;
  base::Result<std::string, StoreError> get(const Entry& entry) override;
  base::Result<void, StoreError> set(const Entry& entry, const std::string& value) override;
  base::Result<void, StoreError> remove(const Entry& entry) override;

 private:
  void note_backed(const Entry& entry, bool backed);
  bool is_backed(const Entry& entry);

  std::shared_ptr<CredentialStore> primary_;
  std::shared_ptr<CredentialStore> backup_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> backed_;  // known to be in the backup
};

// The kernel keyring store, backed by the Secret Service when there is one.
std::shared_ptr<CredentialStore> with_secret_service(std::shared_ptr<CredentialStore> kernel);

}  // namespace credentials
