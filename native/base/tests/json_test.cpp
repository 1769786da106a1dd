/*
 * Checks how JSON values become C++ types, and above all the exact wording of the errors when they
 * can't. Conversion failures arrive as exceptions whose text is compared whole, while a parse
 * failure is an empty result.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

using base::json;

namespace {

// Turns the thrown error into its text so that a check fits on one line. An empty string means the
// conversion succeeded, so it can't match an expected message.
template <class T>
std::string conversion_error(const json& v) {
  try {
    base::FromJson<T>::convert(v);
  } catch (const base::ConvertError& e) {
    return e.what();
  }
  return "";
}

TEST(JsonConvert, ExplainsWrongTypesAndRanges) {
  EXPECT_EQ(conversion_error<std::string>(json(5)), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(conversion_error<std::string>(json(nullptr)), "invalid type: null, expected a string");
  EXPECT_EQ(conversion_error<bool>(json("x")), "invalid type: string \"x\", expected a boolean");
  // An integer of the wrong size is an "invalid value", while a value of the wrong kind is an
  // "invalid type". Both -1 and 2^40 are integers outside the 32-bit unsigned range.
  EXPECT_EQ(conversion_error<uint32_t>(json(-1)), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(conversion_error<uint32_t>(json(uint64_t{1} << 40)),
            "invalid value: integer `1099511627776`, expected u32");
  EXPECT_EQ(conversion_error<int64_t>(json(1.5)),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(conversion_error<std::vector<std::string>>(json::object()),
            "invalid type: map, expected a sequence");
}

TEST(JsonConvert, FieldsReportMissingMembersByName) {
  json obj = {{"a", "x"}};
  EXPECT_EQ(base::field<std::string>(obj, "a"), "x");
  EXPECT_THROW(base::field<std::string>(obj, "b"), base::ConvertError);
  try {
    base::field<std::string>(obj, "b");
  } catch (const base::ConvertError& e) {
    EXPECT_STREQ(e.what(), "missing field `b`");
  }
  // A member that is present but null reads as absent, not as a wrong type.
  EXPECT_FALSE(base::optional_field<std::string>(json{{"b", nullptr}}, "b"));
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceOnly) {
  EXPECT_TRUE(base::parse("  {\"a\":1}\n"));
  EXPECT_FALSE(base::parse("{\"a\":1} x"));
  // The byte 0xff can't occur in UTF-8, so the text is refused although its JSON structure is
  // sound.
  EXPECT_FALSE(base::parse("{\"a\":\"\xff\"}"));
}

}  // namespace
