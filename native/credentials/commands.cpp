/*
 * Registers the credential commands on a dispatcher and takes each call along one path: check the
 * argument where there is a rule for it, run one store operation on the runtime, turn the result
 * into an Outcome. The checks run before Keychain is called, and Keychain itself checks neither
 * account names nor values, so a new command has to bring its own. Failures travel as AppError and
 * end as JSON in to_outcome. An absent credential is not a failure: a read answers null and a
 * delete succeeds.
 */
#include "credentials/commands.hpp"

#include <array>
#include <string_view>

#include "base/log.hpp"

namespace credentials {

using common::AppError;

namespace {

// Compared whole and case-sensitively with the bare key, before item_account adds its prefix. The
// array size must match the list: a larger one would leave empty entries at the end, and those
// would admit an empty key.
constexpr std::array<std::string_view, 10> kAllowlist = {
    "id_token",
    "expires_at",
    "access_token",
    "refresh_token",
    "token_response",
    "client_registration",
    "brindlecot_oauth_state",
    "brindlecot_oauth_tokens",
    "brindlecot_oauth_code_verifier",
    "secret_vault_password",
};

// Items earlier versions of the client kept. They may only be removed, so
// the start-up clean-up can take them out of the keyring.
constexpr std::array<std::string_view, 7> kLegacyKeys = {
    "sb-auth-auth-token",           "sb-auth-auth-token-code-verifier",
    "supabase_sb-auth-auth-token",  "supabase_sb-auth-auth-token-code-verifier",
    "supabase_oauth_code_verifier", "supabase_oauth_state",
    "supabase_oauth_redirect_uri",
};

constexpr std::string_view kLivePrefix = "bc_live_";
constexpr std::string_view kTestPrefix = "bc_test_";

// Keeps the web client's items apart from the fixed accounts: "id_token" is stored as
// "supabase_id_token", so no key given to the keychain_* commands can reach "api_key". The prefix
// is added even to a key that already begins with it: "supabase_oauth_state" becomes
// "supabase_supabase_oauth_state".
std::string item_account(const std::string& key) {
  return "supabase_" + key;
}

shell::Outcome to_outcome(const base::Result<void, AppError>& r) {
  if (!r) return shell::err(r.error().to_json());
  return shell::ok();
}

// Keeps three results apart: a failure becomes an error, a stored string becomes a JSON string
// even when it is empty, and an absent one becomes JSON null.
shell::Outcome to_outcome(const base::Result<std::optional<std::string>, AppError>& r) {
  if (!r) return shell::err(r.error().to_json());
  return shell::ok(r.value() ? base::json(*r.value()) : base::json(nullptr));
}

}  // namespace

bool is_allowlisted(const std::string& key) {
  for (auto k : kAllowlist) {
    if (k == key) return true;
  }
  return false;
}

bool is_legacy_key(const std::string& key) {
  for (auto k : kLegacyKeys) {
    if (k == key) return true;
  }
  return false;
}

base::Result<void, AppError> validate_keychain_key(const std::string& key) {
  if (is_allowlisted(key)) return {};
  return base::fail(
      AppError::keychain("key '" + key + "' is not in the permitted keychain key allowlist"));
}

base::Result<void, AppError> validate_keychain_removal(const std::string& key) {
  if (is_legacy_key(key)) return {};
  // Anything that is not a legacy key gets the ordinary check, and with it the same error message.
  return validate_keychain_key(key);
}

base::Result<void, AppError> check_api_key_prefix(const std::string& key) {
  // substr stops at the end of a short key, so this cannot throw. "bc_live_" alone passes with its
  // 8 bytes, "bc_live" has 7 and is refused; what follows the prefix is not looked at.
  std::string_view head = std::string_view(key).substr(0, 8);
  if (key.size() >= 8 && (head == kLivePrefix || head == kTestPrefix)) return {};
  return base::fail(AppError::validation("API key must start with '" + std::string(kLivePrefix) +
                                         "' or '" + std::string(kTestPrefix) + "'"));
}

base::Result<void, AppError> check_token_not_blank(const std::string& token) {
  // npos means the token is empty or holds nothing but these whitespace characters. Any other
  // token passes unchanged: " abc " is stored with its spaces.
  if (token.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    return base::fail(AppError::validation("Token cannot be empty"));
  }
  return {};
}

// get() waits for the task and rethrows what fn threw; the catches turn that into an AppError, so
// fn must return a base::Result with that error type. Because the caller waits here, the lambdas
// can use the Keychain through a plain `this`.
template <class F>
auto Keychain::on_pool(F&& fn) -> decltype(fn()) {
  auto fut = runtime_.spawn_blocking(std::forward<F>(fn));
  try {
    return fut.get();
  } catch (const std::future_error& e) {
    return base::fail(AppError::keychain(std::string("Keychain task failed: ") + e.what()));
  } catch (const std::exception& e) {
    return base::fail(AppError::keychain(std::string("Keychain task failed: ") + e.what()));
  }
}

base::Result<std::optional<std::string>, AppError> Keychain::get_credential(
    const std::string& account) {
  return on_pool([this, account]() -> base::Result<std::optional<std::string>, AppError> {
    auto entry = store_->open(service_, account);
    if (!entry) return base::fail(AppError::keychain(entry.error().message));
    auto value = store_->get(*entry);
    if (value) {
      base::log::debug(kLogTarget, "[keychain] Read credential for '" + account + "': present");
      return std::optional<std::string>(std::move(value).value());
    }
    // Absence is a successful result holding an empty optional, which to_outcome turns into null.
    // Only a real store failure goes on to the warning and the error below.
    if (value.error().no_entry) {
      base::log::debug(kLogTarget, "[keychain] Read credential for '" + account + "': not found");
      return std::optional<std::string>();
    }
    base::log::warn(kLogTarget, "[keychain] Read credential for '" + account +
                                    "' failed: " + value.error().message);
    return base::fail(AppError::keychain(value.error().message));
  });
}

base::Result<void, AppError> Keychain::set_credential(const std::string& account,
                                                      const std::string& value) {
  return on_pool([this, account, value]() -> base::Result<void, AppError> {
    base::log::debug(kLogTarget, "[keychain] Writing credential for '" + account + "'");
    auto entry = store_->open(service_, account);
    if (!entry) return base::fail(AppError::keychain(entry.error().message));
    auto r = store_->set(*entry, value);
    if (!r) {
      base::log::warn(kLogTarget, "[keychain] Write credential for '" + account +
                                      "' failed: " + r.error().message);
      return base::fail(AppError::keychain(r.error().message));
    }
    return {};
  });
}

base::Result<void, AppError> Keychain::delete_credential(const std::string& account) {
  return on_pool([this, account]() -> base::Result<void, AppError> {
    auto entry = store_->open(service_, account);
    if (!entry) return base::fail(AppError::keychain(entry.error().message));
    auto r = store_->remove(*entry);
    // Removing what is not there counts as done, so a repeated delete succeeds like the first.
    if (!r && !r.error().no_entry) return base::fail(AppError::keychain(r.error().message));
    return {};
  });
}

void register_commands(shell::Dispatcher& d, std::shared_ptr<Keychain> kc) {
  using shell::Required;
  // noun completes the command name, account names the stored item, and api_key picks the prefix
  // check and the argument name "key" instead of the blank check and "token".
  struct Fixed {
    const char* noun;
    const char* account;
    bool api_key;
  };
  for (const Fixed& f :
       {Fixed{"api_key", "api_key", true}, Fixed{"openai_token", "openai_token", false},
        Fixed{"anthropic_token", "anthropic_token", false}}) {
    // The handlers run after this loop has ended, so each captures its own copy of the account.
    // Their copies of kc keep the Keychain alive for as long as they exist.
    const std::string account = f.account;
    d.add("get_" + std::string(f.noun),
          [kc, account] { return to_outcome(kc->get_credential(account)); });
    d.add("delete_" + std::string(f.noun),
          [kc, account] { return to_outcome(kc->delete_credential(account)); });
    if (f.api_key) {
      d.add(
          "set_api_key",
          [kc, account](std::string key) {
            if (auto c = check_api_key_prefix(key); !c) return to_outcome(c);
            return to_outcome(kc->set_credential(account, key));
          },
          Required<std::string>{"key"});
    } else {
      d.add(
          "set_" + std::string(f.noun),
          [kc, account](std::string token) {
            if (auto c = check_token_not_blank(token); !c) return to_outcome(c);
            return to_outcome(kc->set_credential(account, token));
          },
          Required<std::string>{"token"});
    }
  }

  d.add(
      "keychain_get_item",
      [kc](std::string key) {
        // The bare key is checked first and prefixed afterwards. The other way round every key
        // would be refused, as no allowlisted name begins with "supabase_".
        if (auto v = validate_keychain_key(key); !v) return to_outcome(v);
        return to_outcome(kc->get_credential(item_account(key)));
      },
      Required<std::string>{"key"});
  d.add(
      "keychain_set_item",
      [kc](std::string key, std::string value) {
        // Only the key is checked; the value goes to the store as given, even when empty.
        if (auto v = validate_keychain_key(key); !v) return to_outcome(v);
        return to_outcome(kc->set_credential(item_account(key), value));
      },
      Required<std::string>{"key"}, Required<std::string>{"value"});
  d.add(
      "keychain_remove_item",
      [kc](std::string key) {
        if (auto v = validate_keychain_removal(key); !v) return to_outcome(v);
        return to_outcome(kc->delete_credential(item_account(key)));
      },
      Required<std::string>{"key"});
}

}  // namespace credentials
