#pragma once
// The twelve keychain commands: three fixed credentials (get/set/delete)
// and the allowlisted items of the web client, stored under "supabase_"+key.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "common/app_error.hpp"
#include "credentials/store.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace credentials {

inline constexpr const char* kLogTarget = "brindlecot_desktop_lib::commands::keychain";

bool is_allowlisted(const std::string& key);
// A key of an earlier version of the client: it may be removed, never read or written.
bool is_legacy_key(const std::string& key);
base::Result<void, common::AppError> validate_keychain_key(const std::string& key);
// Removal admits the allowlist and the legacy keys.
base::Result<void, common::AppError> validate_keychain_removal(const std::string& key);
// "bc_live_" or "bc_test_" as the first 8 bytes.
base::Result<void, common::AppError> check_api_key_prefix(const std::string& key);
base::Result<void, common::AppError> check_token_not_blank(const std::string& token);

// The store calls the commands make, each run as its own task on the
// runtime and awaited; they log account names, never values.
class Keychain {
 public:
  Keychain(std::shared_ptr<CredentialStore> store, std::string service, base::Runtime& runtime)
      : store_(std::move(store)), service_(std::move(service)), runtime_(runtime) {}

  base::Result<std::optional<std::string>, common::AppError> get_credential(
      const std::string& account);
  base::Result<void, common::AppError> set_credential(const std::string& account,
                                                      const std::string& value);
  base::Result<void, common::AppError> delete_credential(const std::string& account);

 private:
  template <class F>
  auto on_pool(F&& fn) -> decltype(fn());

  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  base::Runtime& runtime_;
};

void register_commands(shell::Dispatcher& dispatcher, std::shared_ptr<Keychain> keychain);

}  // namespace credentials
