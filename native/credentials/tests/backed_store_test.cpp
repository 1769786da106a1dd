// The kernel keyring backed by the Secret Service, with in-memory stores in
// both places: what survives the kernel keyring being emptied, and what a
// failing backup may and may not change.

#include <gtest/gtest.h>

#include "credentials/secret_service.hpp"
#include "credentials/store.hpp"

namespace {

using credentials::BackedStore;
using credentials::Entry;
using credentials::MemoryStore;

// Both backing stores are shared with the BackedStore, so a test can change or inspect one place
// behind its back. Members are initialised in declaration order, so `kernel` and `service` must
// stay above `store`, which takes copies of their pointers.
struct Stores {
  std::shared_ptr<MemoryStore> kernel = std::make_shared<MemoryStore>();
  std::shared_ptr<MemoryStore> service = std::make_shared<MemoryStore>();
  BackedStore store{kernel, service};
  const Entry entry{"com.brindlecot.desktop", "com.brindlecot.bda.outbox.v1"};
};

TEST(BackedStore, AValueTheKernelKeyringLostIsReadBackAndRestored) {
  Stores s;
  ASSERT_TRUE(s.store.set(s.entry, "k1"));
  EXPECT_EQ(s.kernel->peek(s.entry.service, s.entry.account), "k1");
  EXPECT_EQ(s.service->peek(s.entry.service, s.entry.account), "k1");

  // Removing through the kernel store alone leaves the service's "k1" as the only copy, so the
  // read below can succeed only from there.
  ASSERT_TRUE(s.kernel->remove(s.entry));  // a reboot
  auto read = s.store.get(s.entry);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "k1");
  EXPECT_EQ(s.kernel->peek(s.entry.service, s.entry.account), "k1") << "restored";
}

TEST(BackedStore, AValueKeptBeforeThereWasABackupIsCopiedAtItsFirstRead) {
  Stores s;
  // Written past the BackedStore, so the service holds nothing until the read on the next line
  // copies it over.
  ASSERT_TRUE(s.kernel->set(s.entry, "old"));
  EXPECT_EQ(*s.store.get(s.entry), "old");
  EXPECT_EQ(s.service->peek(s.entry.service, s.entry.account), "old");
}

TEST(BackedStore, NothingStoredAnywhereIsNoEntry) {
  Stores s;
  auto read = s.store.get(s.entry);
  ASSERT_FALSE(read);
  // `no_entry` tells plain absence from a store that failed; a removal that finds nothing reports
  // it the same way as a read.
  EXPECT_TRUE(read.error().no_entry);
  auto removed = s.store.remove(s.entry);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().no_entry);
}

TEST(BackedStore, AFailingBackupNeverFailsTheKernelKeyring) {
  Stores s;
  s.service->fail_set("locked collection");
  s.service->fail_get("locked collection");
  EXPECT_TRUE(s.store.set(s.entry, "v"));
  EXPECT_EQ(*s.store.get(s.entry), "v");
  // Switched on only now, so the removal is the third operation to succeed on the kernel store's
  // word alone.
  s.service->fail_remove("locked collection");
  EXPECT_TRUE(s.store.remove(s.entry));
  EXPECT_FALSE(s.kernel->peek(s.entry.service, s.entry.account));
}

TEST(BackedStore, WritesAndRemovalsReachBothPlaces) {
  Stores s;
  ASSERT_TRUE(s.store.set(s.entry, "v1"));
  ASSERT_TRUE(s.store.set(s.entry, "v2"));
  EXPECT_EQ(s.service->peek(s.entry.service, s.entry.account), "v2");

  // Stored in the Secret Service alone (the kernel keyring refused), it still reads back.
  s.kernel->fail_set("quota exceeded");
  // The kernel refuses "v3", so its last accepted write is "v2" while the service takes the new
  // value; one place accepting is enough for success.
  ASSERT_TRUE(s.store.set(s.entry, "v3"));
  s.kernel->fail_set(std::nullopt);
  // With the kernel's copy gone, the read has to be answered by the service.
  ASSERT_TRUE(s.kernel->remove(s.entry));
  EXPECT_EQ(*s.store.get(s.entry), "v3");

  // Both copies must go: one left in the service would be read back and restored by the next get,
  // as in the first test.
  ASSERT_TRUE(s.store.remove(s.entry));
  EXPECT_FALSE(s.kernel->peek(s.entry.service, s.entry.account));
  EXPECT_FALSE(s.service->peek(s.entry.service, s.entry.account));
  EXPECT_TRUE(s.store.get(s.entry).error().no_entry) << "a removed secret does not come back";
}

}  // namespace

TEST(RefusingReads, RefusesTheNamedEntrysFirstReadsAsFailuresNotAsAbsence) {
  auto inner = std::make_shared<MemoryStore>();
  const Entry vault{"svc", "vault"}, other{"svc", "other"};
  ASSERT_TRUE(inner->set(vault, "pw"));
  ASSERT_TRUE(inner->set(other, "x"));
  credentials::RefusingReads store(inner, "vault", 2);

  // Read before the refusals are used up, which also shows that another account's read does not
  // count: both refusals are still there for the loop.
  EXPECT_EQ(*store.get(other), "x") << "other entries are read as they are";
  for (int i = 0; i < 2; ++i) {
    auto refused = store.get(vault);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().no_entry) << "a locked keychain, not an empty one";
  }
  // The count of 2 is spent by the loop, so the third read of "vault" reaches the inner store.
  EXPECT_EQ(*store.get(vault), "pw");
  EXPECT_EQ(inner->peek("svc", "vault"), "pw") << "nothing written";
}

TEST(RefusingReads, ReadsItsSetting) {
  using Parsed = std::optional<std::pair<std::string, int>>;
  // The count follows the last colon, so "a:b:2" names the account "a:b" with 2 refusals. Without
  // a colon the count is 1, but a colon with nothing after it is malformed, as are a negative or
  // non-numeric count and a missing account.
  struct Case {
    std::string spec;
    Parsed parsed;
  } cases[] = {
      {"supabase_secret_vault_password:3", std::make_pair("supabase_secret_vault_password", 3)},
      {"supabase_secret_vault_password", std::make_pair("supabase_secret_vault_password", 1)},
      {"a:b:2", std::make_pair("a:b", 2)},
      {"vault:", std::nullopt},
      {"vault:-1", std::nullopt},
      {"vault:x", std::nullopt},
      {":2", std::nullopt},
      {"", std::nullopt},
  };
  // An empty optional equals only another empty one, so a malformed spec that parses to anything
  // fails here; the spec is printed to show which case it was.
  for (const auto& c : cases)
    EXPECT_EQ(credentials::RefusingReads::parse(c.spec), c.parsed) << c.spec;
}
