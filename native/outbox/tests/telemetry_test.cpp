/*
 * Checks that hash_conversation_id gives a repeatable string of 16 lowercase hex digits that
 * differs from the plain SHA-256 prefix of the same id, also when the id is empty.
 */
#include "outbox/telemetry.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"

namespace {

TEST(ConversationHash, IsStableSixteenHexDigitsAndUnlinkable) {
  auto a = outbox::hash_conversation_id("conv-1");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(outbox::hash_conversation_id("conv-1"), a);
  EXPECT_NE(outbox::hash_conversation_id("conv-2"), a);
  // Eight digest bytes make 16 hex digits, so the lengths match and only the content can differ.
  auto plain = base::sha256("conv-1");
  EXPECT_NE(base::hex_encode(plain.data(), 8), a) << "the salt must change the digest";
}

TEST(ConversationHash, EmptyIdHashesTheSaltAlone) {
  auto salt_only = outbox::hash_conversation_id("");
  EXPECT_EQ(salt_only.size(), 16u);
  EXPECT_NE(salt_only, base::hex_encode(base::sha256("").data(), 8));
}

}  // namespace
