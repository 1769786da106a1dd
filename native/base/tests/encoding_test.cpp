/*
 * Feeds fixed inputs to the base64, SHA-256, hex, ULID and clock helpers and compares the results
 * with exact expected values. Most checks are tables or single calls with no shared state. The
 * exception is the run of new ULIDs, where the ids depend on the one made before, so their order
 * is tested as well as their form. Decoders are also given bad text, which must yield an empty
 * optional and not a partial result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/ulid.hpp"

namespace {

struct B64Case {
  std::string input;
  std::string standard, standard_unpadded, url_unpadded;
};

TEST(Base64, EncodesRfc4648VectorsInEveryVariant) {
  // The last row is the only one that tells the two alphabets apart: bytes fb ff fe split into the
  // six-bit values 62, 63, 63, 62, the two digits that differ between them. The other rows cover
  // the padding: "foob" is 32 bits, so six digits and two '=' signs.
  const B64Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.input, base::B64::Standard), c.standard) << c.input;
    EXPECT_EQ(base::base64_encode(c.input, base::B64::StandardUnpadded), c.standard_unpadded);
    EXPECT_EQ(base::base64_encode(c.input, base::B64::UrlUnpadded), c.url_unpadded);
    EXPECT_EQ(base::base64_decode(c.standard), c.input);
    // The second argument selects the URL alphabet; without it the last row's "-__-" would be
    // refused, as the next test checks.
    EXPECT_EQ(base::base64_decode(c.url_unpadded, true), c.input);
  }
}

TEST(Base64, RejectsForeignCharactersAndImpossibleLengths) {
  EXPECT_FALSE(base::base64_decode("Zm9v!"));
  // One digit carries six bits, too few for a byte, so no input could have produced it.
  EXPECT_FALSE(base::base64_decode("Z"));
  EXPECT_FALSE(base::base64_decode("-__-", /*url_alphabet=*/false));
}

TEST(Sha256, MatchesKnownDigests) {
  auto hex = [](std::string_view s) {
    auto d = base::sha256(s);
    return base::hex_encode(d.data(), d.size());
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same digest goes through base64 as raw bytes: 32 bytes give 43 digits once the padding is
  // dropped.
  auto d = base::sha256("abc");
  EXPECT_EQ(base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                                base::B64::UrlUnpadded),
            "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(Hex, RoundTripsAndRejectsBadDigits) {
  // The explicit length keeps the leading zero byte; built from the bare literal, the view would
  // end there and be empty.
  EXPECT_EQ(base::hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(base::hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(base::hex_decode("0g"));
  // Three digits leave half a byte over, so an odd length is refused even though each digit is
  // valid.
  EXPECT_FALSE(base::hex_decode("abc"));
}

TEST(Ulid, EncodesTimeAndRandomnessCanonically) {
  const uint8_t zeros[10] = {};
  EXPECT_EQ(base::ulid_from(0, zeros), "00000000000000000000000000");
  const uint8_t ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // All 128 bits are set. The first digit holds just three of them, hence '7', and the other 25
  // hold five each, hence 'Z'.
  EXPECT_EQ(base::ulid_from(0xFFFFFFFFFFFFull, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Known vector: 1469918176385 ms is "01ARYZ6S41" in the time part.
  EXPECT_EQ(base::ulid_from(1469918176385ull, zeros).substr(0, 10), "01ARYZ6S41");
}

TEST(Ulid, NewIdsAreCanonicalAndStrictlyIncreasing) {
  auto a = base::new_ulid();
  EXPECT_TRUE(base::is_ulid(a)) << a;
  EXPECT_EQ(a.size(), 26u);
  std::string prev = a;
  for (int i = 0; i < 10000; ++i) {  // many share a millisecond
    auto next = base::new_ulid();
    // Plain string comparison is enough because the digits ascend in ASCII order and the time
    // comes first. Within one millisecond the random part grows by one, so equal ids would fail
    // here too.
    ASSERT_LT(prev, next);
    prev = next;
  }
  EXPECT_FALSE(base::is_ulid("01ARYZ6S41TSV4RRFFQ69G5FAU"));  // U is not Crockford
  EXPECT_FALSE(base::is_ulid("81ARYZ6S41TSV4RRFFQ69G5FAV"));  // overflows 128 bits
}

TEST(Ulid, ReadsAsTheUuidOfTheSameBits) {
  const uint8_t zeros[10] = {};
  uint8_t counting[10];
  // Gives 0x11, 0x22 up to 0xaa, so a byte that is swapped or lost shows up in the UUID text.
  for (int i = 0; i < 10; ++i) counting[i] = static_cast<uint8_t>(0x11 * (i + 1));
  struct Case {
    std::string ulid;
    std::optional<std::string> uuid;
  } cases[] = {
      {base::ulid_from(0, zeros), "00000000-0000-0000-0000-000000000000"},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {base::ulid_from(0x0123456789ABull, counting), "01234567-89ab-1122-3344-5566778899aa"},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", std::nullopt},  // not a ULID
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ulid_uuid(c.ulid), c.uuid) << c.ulid;
}

TEST(Clock, SaturatingArithmeticClampsInsteadOfWrapping) {
  EXPECT_EQ(base::sat_add(INT64_MAX, int64_t{1}), INT64_MAX);
  EXPECT_EQ(base::sat_sub(INT64_MIN, int64_t{1}), INT64_MIN);
  // 2^63 times 4 is 2^65, which would wrap to 0 in 64 bits.
  EXPECT_EQ(base::sat_mul(uint64_t{1} << 63, uint64_t{4}), UINT64_MAX);
  EXPECT_EQ(base::sat_add(UINT32_MAX, uint32_t{1}), UINT32_MAX);
  // The lower bound also catches a wrong unit: a clock in seconds would return a value about a
  // thousand times too small.
  EXPECT_GT(base::now_ms(), 1'600'000'000'000);
}

}  // namespace
