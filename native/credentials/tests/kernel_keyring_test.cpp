// Round trips through the real kernel keyring, inside a private session
// keyring so nothing touches the developer's own session.

#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include "credentials/store.hpp"

namespace {

class KernelKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null name joins a new anonymous session keyring. Where the kernel or a sandbox refuses the
    // call, the tests are skipped rather than failed.
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
    // The process id keeps test runs that go on at the same time from sharing entries.
    service = "com.brindlecot.test." + std::to_string(::getpid());
  }
  void TearDown() override {
    // Must list each account that a test here stores under. Removal results are ignored, since
    // most tests leave some of them absent.
    for (const char* account : {"a", "b", "empty"}) {
      if (auto e = store.open(service, account)) (void)store.remove(*e);
    }
  }
  credentials::KernelKeyringStore store;
  std::string service;
};

TEST_F(KernelKeyring, StoresReadsReplacesAndRemoves) {
  auto e = store.open(service, "a");
  ASSERT_TRUE(e);
  auto none = store.get(*e);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_entry);

  const std::string json = "{\"expires_at_unix_seconds\":1700000000,\"t\":\"caf\xc3\xa9\"}";
  ASSERT_TRUE(store.set(*e, json));
  EXPECT_EQ(store.get(*e).value(), json);
  // A second write to the same entry replaces the value, with no removal in between.
  ASSERT_TRUE(store.set(*e, "second"));
  EXPECT_EQ(store.get(*e).value(), "second");

  auto other = store.open(service, "b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(store.get(*other).error().no_entry) << "accounts are separate entries";

  ASSERT_TRUE(store.remove(*e));
  EXPECT_TRUE(store.get(*e).error().no_entry);
  auto again = store.remove(*e);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().no_entry);
}

TEST_F(KernelKeyring, EmptyValuesAreStorable) {
  auto e = store.open(service, "empty");
  ASSERT_TRUE(e);
  ASSERT_TRUE(store.set(*e, ""));
  // An empty value has to come back as a value, distinct from the no_entry error of a missing one.
  auto v = store.get(*e);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
}

TEST_F(KernelKeyring, RefusesAddressesThatCannotNameAnEntry) {
  EXPECT_FALSE(store.open("", "a"));
  EXPECT_FALSE(store.open(service, ""));
}

}  // namespace

// A new session keyring stands for the next login session (or another
// program of the user in a session of its own).
TEST(KernelKeyringScope, OnlyPersistentEntriesOutliveTheSession) {
  using Scope = credentials::KernelKeyringStore::Scope;
  if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
  // The user id -1 stands for the caller's own. Kernels built without persistent keyrings fail
  // here, and the comparison below would mean nothing.
  if (keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING) < 0) {
    GTEST_SKIP() << "no persistent keyring here";
  }
  const std::string service = "com.brindlecot.scope-test." + std::to_string(::getpid());
  struct Case {
    Scope scope;
    bool outlives;
  };
  for (const Case& c : {Case{Scope::persistent, true}, Case{Scope::session, false}}) {
    // Each case starts in a fresh session, so the second cannot find what the first left in its
    // own.
    ASSERT_GE(keyctl_join_session_keyring(nullptr), 0);
    credentials::KernelKeyringStore store(c.scope);
    auto e = store.open(service, "token");
    ASSERT_TRUE(e);
    ASSERT_TRUE(store.set(*e, "value"));
    EXPECT_EQ(store.get(*e).value(), "value") << "readable in its own session";

    // Drops the old session keyring while the process and user stay the same, so only the scope
    // decides whether the entry is still found.
    ASSERT_GE(keyctl_join_session_keyring(nullptr), 0);
    auto later = store.get(*e);
    EXPECT_EQ(static_cast<bool>(later), c.outlives);
    // A plain TEST has no TearDown, so the entry that outlives its session is removed here.
    if (c.outlives) {
      (void)store.remove(*e);
    } else {
      EXPECT_TRUE(later.error().no_entry);
    }
  }
}
