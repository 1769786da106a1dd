#pragma once
// The credential stores: the kernel keyring and an in-memory one for tests,
// behind the interface in base/credential_store.hpp.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/credential_store.hpp"
#include "base/result.hpp"

namespace credentials {

// In-memory store for tests, with switches that make each operation fail.
class MemoryStore final : public CredentialStore {
 public:
  base::Result<Entry, StoreError> open(const std::string& service,
                                       const std::string& account) override;
  base::Result<std::string, StoreError> get(const Entry& entry) override;
  base::Result<void, StoreError> set(const Entry& entry, const std::string& value) override;
  base::Result<void, StoreError> remove(const Entry& entry) override;

  // Test switches: when set, the operation fails with this message.
  void fail_open(std::optional<std::string> message);
  void fail_get(std::optional<std::string> message);
  void fail_set(std::optional<std::string> message);
  void fail_remove(std::optional<std::string> message);

  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::optional<std::string> fail_open_, fail_get_, fail_set_, fail_remove_;
};

// The kernel key-retention service (keyrings(7)): each entry is a "user" key
// in the session keyring, also linked into the user's persistent keyring
// so it outlives the login session (unless the scope is the session only).
// Values stay in kernel memory.
class KernelKeyringStore final : public CredentialStore {
 public:
  // Where entries live: linked into the persistent keyring as well (they
  // outlive the login session), or in the session keyring only (several
  // programs of one user in separate sessions then keep separate entries).
  enum class Scope { persistent, session };
  explicit KernelKeyringStore(Scope scope = Scope::persistent) : scope_(scope) {}

  base::Result<Entry, StoreError> open(const std::string& service,
                                       const std::string& account) override;
  base::Result<std::string, StoreError> get(const Entry& entry) override;
  base::Result<void, StoreError> set(const Entry& entry, const std::string& value) override;
  base::Result<void, StoreError> remove(const Entry& entry) override;

  // "brindlecot:<account>@<service>"
  static std::string description(const Entry& entry);

 private:
  Scope scope_;
};

// Refuses the first reads of one entry the way a locked keychain does (a
// failure, not "nothing stored"); everything else goes to `inner`. Tools
// for trying out what the program does with a keychain that will not open.
class RefusingReads final : public CredentialStore {
 public:
  RefusingReads(std::shared_ptr<CredentialStore> inner, std::string account, int count)
      : inner_(std::move(inner)), account_(std::move(account)), left_(count) {}

  // "<account>:<count>" (count 1 when left out), as the development
  // builds' BRINDLECOT_KEYCHAIN_REFUSE reads it; nullopt when malformed.
  static std::optional<std::pair<std::string, int>> parse(const std::string& spec);

  base::Result<Entry, StoreError> open(const std::string& service,
                                       const std::string& account) override {
    return inner_->open(service, account);
  }
  base::Result<std::string, StoreError> get(const Entry& entry) override;
  base::Result<void, StoreError> set(const Entry& entry, const std::string& value) override {
    return inner_->set(entry, value);
  }
  base::Result<void, StoreError> remove(const Entry& entry) override {
    return inner_->remove(entry);
  }

 private:
  std::shared_ptr<CredentialStore> inner_;
  std::string account_;
  std::mutex mu_;
  int left_;
};

}  // namespace credentials
