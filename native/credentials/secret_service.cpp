/*
 * Stores secrets through libsecret and pairs that store with a primary one, so that a secret
 * missing from the primary can be recovered. with_secret_service is the way in: it probes the
 * desktop once and returns either the given store unchanged or a BackedStore around it. From then
 * on a read tries the primary first and repairs whichever side lacks the value, while writes and
 * removals go to both. The error flag no_entry steers these choices, so each store has to keep
 * "not found" apart from "failed". A set of entries known to be in the backup, guarded by a mutex,
 * spares later reads the comparison.
 */
#include "credentials/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/log.hpp"

namespace credentials {

namespace {

constexpr const char* kTarget = "credentials";
constexpr const char* kBusName = "org.freedesktop.secrets";

// Items are found by this schema name together with both attributes, so changing any of these
// names would leave items already stored unfound. The null name ends the attribute list. The
// object is static because callers receive a pointer to it.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.brindlecot.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: its text is copied first, then it is freed, so callers must not
// touch it afterwards. The result has no_entry false, which marks a real failure rather than an
// absent item.
StoreError failure(GError* error, const char* what) {
  std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return {false, message};
}

// Whether a Secret Service owns its name on the session bus right now.
bool service_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // The question goes to the bus daemon itself, so asking does not start the service. The call
  // gives up after 2000 milliseconds, and a missing bus or a failed call counts as "not running".
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Whether the default collection exists and is unlocked, so storing and
// reading need no prompt. A service started on demand (a portal activates
// gnome-keyring in sessions without a login keyring) would otherwise ask to
// create or unlock one, and every keychain call would wait for an answer
// nobody gives.
bool default_collection_open() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  // The alias may point to no collection, in which case the result is null without an error; hence
  // the separate test before freeing.
  if (!collection) {
    if (error) g_error_free(error);
    return false;
  }
  // Reads the lock state without asking for an unlock, so no prompt appears.
  const bool open = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return open;
}

}  // namespace

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect() {
  // This test has to come first: default_collection_open talks to the service itself and could
  // cause the bus to start it.
  if (!service_running()) return nullptr;
  if (!default_collection_open()) {
    base::log::info(kTarget,
                    "[credentials] the Secret Service has no unlocked default collection; "
                    "secrets stay in the kernel keyring only");
    return nullptr;
  }
  return std::make_shared<SecretServiceStore>();
}

base::Result<Entry, StoreError> SecretServiceStore::open(const std::string& service,
                                                         const std::string& account) {
  if (service.empty() || account.empty())
    return base::fail(StoreError{false, "an entry needs a service and an account"});
  return Entry{service, account};
}

base::Result<std::string, StoreError> SecretServiceStore::get(const Entry& e) {
  GError* error = nullptr;
  // The attributes are passed as name and value pairs ended by a null, and their names must match
  // the schema.
  gchar* value =
      secret_password_lookup_sync(schema(), nullptr, &error, "service", e.service.c_str(),
                                  "account", e.account.c_str(), nullptr);
  // A null value means either a failure or no match, so the error is looked at first. Only the
  // second case sets no_entry, which lets callers treat it as absence.
  if (error) return base::fail(failure(error, "the Secret Service could not be read"));
  if (!value) return base::fail(StoreError{true, "No matching entry found in secure storage"});
  std::string out = value;
  // The secret is copied out before this call, which clears libsecret's buffer as it frees it.
  secret_password_free(value);
  return out;
}

base::Result<void, StoreError> SecretServiceStore::set(const Entry& e, const std::string& value) {
  GError* error = nullptr;
  // The label is only what a keyring manager displays; lookups go by the attributes. Storing again
  // under the same service and account replaces the earlier item.
  const std::string label = "Brindlecot: " + e.account;
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                  nullptr, &error, "service", e.service.c_str(), "account",
                                  e.account.c_str(), nullptr)) {
    return base::fail(failure(error, "the Secret Service could not store the secret"));
  }
  return {};
}

base::Result<void, StoreError> SecretServiceStore::remove(const Entry& e) {
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", e.service.c_str(), "account",
                                 e.account.c_str(), nullptr);
  // The call returns false both on failure and when nothing matched; the error tells the two
  // apart.
  if (error) return base::fail(failure(error, "the Secret Service could not remove the secret"));
  if (!removed) return base::fail(StoreError{true, "No matching entry found in secure storage"});
  return {};
}

base::Result<Entry, StoreError> BackedStore::open(const std::string& service,
                                                  const std::string& account) {
  // The primary's rules alone decide which names are accepted, and the resulting entry is then
  // used with both stores.
  return primary_->open(service, account);
}

// The mark lives only in this object's memory, so after a restart the first read of each entry
// compares the stores again. The lock covers the set alone and is not held during store calls.
void BackedStore::note_backed(const Entry& e, bool backed) {
  std::lock_guard lk(mu_);
  if (backed) {
    backed_.insert({e.service, e.account});
  } else {
    backed_.erase({e.service, e.account});
  }
}

bool BackedStore::is_backed(const Entry& e) {
  std::lock_guard lk(mu_);
  return backed_.count({e.service, e.account}) != 0;
}

base::Result<std::string, StoreError> BackedStore::get(const Entry& e) {
  auto value = primary_->get(e);
  if (value) {
    if (!is_backed(e)) {
      auto kept = backup_->get(e);
      // An equal copy in the backup saves a write. If the backup lacks the value, differs or
      // cannot be read, the primary's value is written over it. When that write fails the entry
      // stays unmarked, so the next read tries again, and the caller still gets the value.
      auto copied =
          kept && *kept == *value ? base::Result<void, StoreError>{} : backup_->set(e, *value);
      if (copied) {
        note_backed(e, true);
      } else {
        base::log::warn(kTarget, "[credentials] could not back up " + e.account +
                                     " in the Secret Service: " + copied.error().message);
      }
    }
    return value;
  }
  // Reached on any failure of the primary, not just absence. If the backup has no answer either,
  // the caller gets the primary's error.
  auto kept = backup_->get(e);
  if (!kept) {
    if (!kept.error().no_entry)
      base::log::warn(kTarget, "[credentials] Secret Service read failed for " + e.account + ": " +
                                   kept.error().message);
    return value;
  }
  // The backup has just supplied the value, so the mark holds whether or not the restore below
  // succeeds. A failed restore is only logged, and the value is returned all the same.
  note_backed(e, true);
  // The kernel keyring lost it (a reboot): give it back.
  if (auto r = primary_->set(e, *kept); r) {
    base::log::info(kTarget, "[credentials] restored " + e.account + " from the Secret Service");
  } else {
    base::log::warn(kTarget, "[credentials] could not restore " + e.account +
                                 " to the kernel keyring: " + r.error().message);
  }
  return kept;
}

base::Result<void, StoreError> BackedStore::set(const Entry& e, const std::string& value) {
  auto primary = primary_->set(e, value);
  auto backup = backup_->set(e, value);
  // A failed backup write also clears an earlier mark. The next read that the primary answers then
  // finds the entry unmarked and copies the value over again.
  note_backed(e, static_cast<bool>(backup));
  if (!backup) {
    base::log::warn(kTarget, "[credentials] could not back up " + e.account +
                                 " in the Secret Service: " + backup.error().message);
  }
  // Kept in the Secret Service alone, the value still reads back.
  if (!primary && backup) return backup;
  // Reached when the primary succeeded, whatever the backup did, or when both failed; in the
  // latter case the primary's error is reported.
  return primary;
}

base::Result<void, StoreError> BackedStore::remove(const Entry& e) {
  auto primary = primary_->remove(e);
  auto backup = backup_->remove(e);
  // Cleared whatever the two removals returned, so a value stored later is compared with the
  // backup anew.
  note_backed(e, false);
  if (!backup && !backup.error().no_entry) {
    base::log::warn(kTarget, "[credentials] could not remove " + e.account +
                                 " from the Secret Service: " + backup.error().message);
  }
  // If the primary has no entry but the backup removed one, the result is success; if neither had
  // it, the result is no_entry, which Keychain::delete_credential accepts as done.
  if (primary || !primary.error().no_entry) return primary;
  // Gone from the kernel keyring already: the backup's answer says whether it was stored.
  return backup;
}

std::shared_ptr<CredentialStore> with_secret_service(std::shared_ptr<CredentialStore> kernel) {
  auto service = SecretServiceStore::connect();
  // The choice is made once per call: a service that appears later is not picked up by the store
  // returned here.
  if (!service) return kernel;
  base::log::info(kTarget, "[credentials] secrets are backed by the desktop's Secret Service");
  return std::make_shared<BackedStore>(std::move(kernel), std::move(service));
}

}  // namespace credentials
