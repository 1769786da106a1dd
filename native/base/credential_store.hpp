#pragma once
// The operating system's credential store, addressed by (service, account):
// the interface the product modules keep their secrets through. The stores
// themselves (the kernel keyring, an in-memory one for tests) are in
// credentials/. Implementations are thread-safe; every call may block, so
// callers run them on the runtime's pool, never on the main thread.

#include <string>

#include "base/result.hpp"

namespace credentials {

struct StoreError {
  bool no_entry = false;  // "nothing stored there", told apart from failures
  std::string message;
};

struct Entry {
  std::string service;
  std::string account;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Makes an entry handle; fails when the address cannot name an entry.
  virtual base::Result<Entry, StoreError> open(const std::string& service,
                                               const std::string& account) = 0;
  // The stored text; StoreError{no_entry=true} when none is stored.
  virtual base::Result<std::string, StoreError> get(const Entry& entry) = 0;
  // Stores the text, replacing any previous one.
  virtual base::Result<void, StoreError> set(const Entry& entry, const std::string& value) = 0;
  // Removes the entry; StoreError{no_entry=true} when none was stored.
  virtual base::Result<void, StoreError> remove(const Entry& entry) = 0;
};

}  // namespace credentials
