/*
 * Two credential stores behind the same open/get/set/remove calls, one in a map and one in the
 * Linux kernel keyring, and a wrapper that refuses some reads before passing them on. open() just
 * checks the names and yields an Entry; whether a value exists comes out at get() or remove().
 * Failures come back as StoreError values made by other() or none(), so a caller can tell an
 * absent entry from a store that failed. The keyring store turns an Entry into one key
 * description, which reading, writing and removing must all build alike to meet the same key.
 */
#include "credentials/store.hpp"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace credentials {

namespace {

// The leading flag is what separates the two kinds of error: false here for a real failure, true
// in none() for an entry that isn't there.
StoreError other(std::string message) {
  return {false, std::move(message)};
}
StoreError none() {
  return {true, "No matching entry found in secure storage"};
}

// Strict check that also refuses overlong forms, surrogates and values above U+10FFFF. An empty
// string passes.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    // Without the cast a signed char would be negative for bytes from 0x80 up, and the shifts
    // below would match no lead pattern.
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F, so cp
    // goes 0x2, 0x82, 0x20AC.
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bit patterns alone would let C0 80 through as cp 0; the minimum for each length catches
    // it.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// ---- MemoryStore ----

base::Result<Entry, StoreError> MemoryStore::open(const std::string& service,
                                                  const std::string& account) {
  std::lock_guard lk(mu_);
  if (fail_open_) return base::fail(other(*fail_open_));
  return Entry{service, account};
}

base::Result<std::string, StoreError> MemoryStore::get(const Entry& e) {
  std::lock_guard lk(mu_);
  if (fail_get_) return base::fail(other(*fail_get_));
  auto it = values_.find({e.service, e.account});
  if (it == values_.end()) return base::fail(none());
  return it->second;
}

base::Result<void, StoreError> MemoryStore::set(const Entry& e, const std::string& value) {
  std::lock_guard lk(mu_);
  if (fail_set_) return base::fail(other(*fail_set_));
  values_[{e.service, e.account}] = value;
  return {};
}

base::Result<void, StoreError> MemoryStore::remove(const Entry& e) {
  std::lock_guard lk(mu_);
  if (fail_remove_) return base::fail(other(*fail_remove_));
  // erase() returns how many items went, so removing an absent entry reports none(), as the
  // keyring store does.
  if (values_.erase({e.service, e.account}) == 0) return base::fail(none());
  return {};
}

// A message makes each later open() fail with it until nullopt is passed; the three setters below
// do the same for their own call.
void MemoryStore::fail_open(std::optional<std::string> m) {
  std::lock_guard lk(mu_);
  fail_open_ = std::move(m);
}
void MemoryStore::fail_get(std::optional<std::string> m) {
  std::lock_guard lk(mu_);
  fail_get_ = std::move(m);
}
void MemoryStore::fail_set(std::optional<std::string> m) {
  std::lock_guard lk(mu_);
  fail_set_ = std::move(m);
}
void MemoryStore::fail_remove(std::optional<std::string> m) {
  std::lock_guard lk(mu_);
  fail_remove_ = std::move(m);
}

// Looks at the map directly, so a failure set through fail_get() doesn't affect it.
std::optional<std::string> MemoryStore::peek(const std::string& service,
                                             const std::string& account) const {
  std::lock_guard lk(mu_);
  auto it = values_.find({service, account});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryStore::size() const {
  std::lock_guard lk(mu_);
  return values_.size();
}

// ---- KernelKeyringStore ----
//
// Payload format: one version byte (0x01) followed by the value's bytes. The
// kernel refuses empty "user" payloads; the marker makes "" storable.

namespace {

constexpr char kPayloadVersion = '\x01';

std::string errno_text(int err) {
  return std::strerror(err);
}

// The persistent keyring, linked into the session keyring; -1 when the
// kernel has none for us (containers often lack it).
key_serial_t persistent_keyring() {
  // A uid of -1 means the caller's own. The call also links the keyring into the session keyring,
  // which is why a plain session search can reach it.
  long id = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  return id < 0 ? -1 : static_cast<key_serial_t>(id);
}

// Finds the key in the session keyring (which also searches the persistent
// keyring linked into it), then in the persistent keyring directly.
key_serial_t find_key(const std::string& desc, bool persistent, int* err) {
  long id = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", desc.c_str(), 0);
  if (id >= 0) return static_cast<key_serial_t>(id);
  *err = errno;
  // Just the "not there" errors lead to a second search; another error, such as a denied
  // permission, is handed back as it is. If no persistent keyring is found, *err keeps the first
  // search's code.
  if (persistent && (*err == ENOKEY || *err == EKEYREVOKED || *err == EKEYEXPIRED)) {
    key_serial_t p = persistent_keyring();
    if (p >= 0) {
      id = keyctl_search(p, "user", desc.c_str(), 0);
      if (id >= 0) return static_cast<key_serial_t>(id);
      *err = errno;
    }
  }
  return -1;
}

// Revoked and expired keys count as absent, since their value can't be read any more.
bool missing(int err) {
  return err == ENOKEY || err == EKEYREVOKED || err == EKEYEXPIRED;
}

}  // namespace

std::string KernelKeyringStore::description(const Entry& e) {
  // Account "a" of service "s" becomes "brindlecot:a@s". Changing this format would make keys
  // already stored unreachable.
  return "brindlecot:" + e.account + "@" + e.service;
}

base::Result<Entry, StoreError> KernelKeyringStore::open(const std::string& service,
                                                         const std::string& account) {
  if (service.empty() || account.empty()) {
    return base::fail(other("Couldn't create entry: service and account must not be empty"));
  }
  // Counts bytes of the two names, without what description() adds; a total of exactly 3800
  // passes.
  if ((service + account).size() > 3800) {
    return base::fail(other("Couldn't create entry: name too long for the kernel keyring"));
  }
  return Entry{service, account};
}

base::Result<std::string, StoreError> KernelKeyringStore::get(const Entry& e) {
  int err = 0;
  key_serial_t key = find_key(description(e), scope_ == Scope::persistent, &err);
  if (key < 0) {
    if (missing(err)) return base::fail(none());
    return base::fail(other("Platform secure storage failure: " + errno_text(err)));
  }
  void* buf = nullptr;
  long n = keyctl_read_alloc(key, &buf);
  if (n < 0) {
    // errno is saved first because building the message may overwrite it. The key can also vanish
    // between the search and the read, hence the second missing() test.
    int e2 = errno;
    if (missing(e2)) return base::fail(none());
    return base::fail(other("Platform secure storage failure: " + errno_text(e2)));
  }
  // The explicit length keeps zero bytes inside a value; the copy must be made before the buffer
  // is freed.
  std::string payload(static_cast<const char*>(buf), static_cast<size_t>(n));
  std::free(buf);
  // The empty test must come first, as it guards payload[0]. A stored "" is the single byte 0x01
  // and comes back as "".
  if (payload.empty() || payload[0] != kPayloadVersion) {
    return base::fail(other("Couldn't decode credential: unknown stored format"));
  }
  payload.erase(0, 1);
  if (!valid_utf8(payload)) {
    return base::fail(other("Couldn't decode credential: value is not valid UTF-8"));
  }
  return payload;
}

base::Result<void, StoreError> KernelKeyringStore::set(const Entry& e, const std::string& value) {
  std::string payload(1, kPayloadVersion);
  payload += value;
  // add_key replaces the payload of an existing key with this description.
  key_serial_t key = add_key("user", description(e).c_str(), payload.data(), payload.size(),
                             KEY_SPEC_SESSION_KEYRING);
  if (key < 0) return base::fail(other("Platform secure storage failure: " + errno_text(errno)));
  // Keys live on past the login session only through the persistent
  // keyring; where there is none the session keyring alone holds them.
  key_serial_t p = scope_ == Scope::persistent ? persistent_keyring() : -1;
  if (p >= 0) {
    // An older copy linked there (from an earlier session) must not shadow
    // the new value on the next search.
    long old = keyctl_search(p, "user", description(e).c_str(), 0);
    // When add_key updated the very key linked here, old equals key and its link is left in place.
    if (old >= 0 && old != key) keyctl_unlink(static_cast<key_serial_t>(old), p);
    keyctl_link(key, p);
  }
  return {};
}

base::Result<void, StoreError> KernelKeyringStore::remove(const Entry& e) {
  bool removed = false;
  // A key can sit in the session and the persistent keyring alike; a few
  // rounds cover both without looping on a kernel that is slow to forget.
  for (int round = 0; round < 4; ++round) {
    int err = 0;
    key_serial_t key = find_key(description(e), scope_ == Scope::persistent, &err);
    if (key < 0) {
      if (missing(err)) break;
      return base::fail(other("Platform secure storage failure: " + errno_text(err)));
    }
    // Invalidating, unlike unlinking, takes the key out of every keyring holding it. The next
    // round then searches for another key of the same description.
    if (keyctl_invalidate(key) < 0) {
      int e2 = errno;
      // Someone else removed the key after the search; the outcome depends on whether an earlier
      // round removed one.
      if (missing(e2)) break;
      return base::fail(other("Platform secure storage failure: " + errno_text(e2)));
    }
    removed = true;
  }
  if (!removed) return base::fail(none());
  return {};
}

// ---- RefusingReads ----

std::optional<std::pair<std::string, int>> RefusingReads::parse(const std::string& spec) {
  // Splits at the last colon, so an account may contain colons: "a:b:2" gives "a:b" and 2. Without
  // a colon the whole text is the account and the count is 1.
  const auto colon = spec.rfind(':');
  std::string account = spec.substr(0, colon);
  int count = 1;
  if (colon != std::string::npos) {
    const std::string digits = spec.substr(colon + 1);
    // At most six digits keeps atoi within int; a sign or a bare trailing colon is rejected.
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    count = std::atoi(digits.c_str());
  }
  if (account.empty()) return std::nullopt;
  return std::make_pair(std::move(account), count);
}

base::Result<std::string, StoreError> RefusingReads::get(const Entry& entry) {
  {
    // The lock covers the test and the decrement together, so concurrent reads can't use up one
    // refusal twice. It is released before the inner read, which may block.
    std::lock_guard lk(mu_);
    if (entry.account == account_ && left_ > 0) {
      --left_;
      return base::fail(other("The keychain is locked"));
    }
  }
  return inner_->get(entry);
}

}  // namespace credentials
