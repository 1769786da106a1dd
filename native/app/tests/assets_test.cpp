/*
 * Checks the web client built into the program: the index page, every table entry's inflated size,
 * and two path lookups.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EmbeddedWebClient, ServesAnInflatableIndexAndEveryFileItNames) {
  const auto& table = shell::embedded_web_assets();
  const auto* index = table.find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_STREQ(index->mime, "text/html");
  auto html = shell::inflate(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
  // The 64 spare bytes let a page too small to shrink pass despite the compression header.
  EXPECT_LT(static_cast<size_t>(index->gz_end - index->gz_begin), index->size + 64);
  for (size_t i = 0; i < table.size(); ++i) {
    auto body = shell::inflate(table.at(i));
    ASSERT_TRUE(body) << table.at(i).path;
    EXPECT_EQ(body->size(), table.at(i).size);
  }
  EXPECT_EQ(table.find("/index.html?x=1#y"), index);
  EXPECT_EQ(table.find("/missing.js"), nullptr);
}

}  // namespace
