/*
 * Parses directive lists and asks the resulting filter about pairs of level and target. Together
 * the tests fix which directive wins, what applies when none names the target, and which texts are
 * refused outright.
 */
#include "base/trace.hpp"

#include <gtest/gtest.h>

using base::trace::Filter;
using L = base::log::Level;

namespace {

TEST(TraceFilter, LongestMatchingPrefixDecides) {
  // Prefixes are compared as plain text, so the first one also covers targets that go on with
  // "_lib::scheduler".
  auto f = Filter::parse("brindlecot_desktop=info,outbox=debug");
  ASSERT_TRUE(f);
  struct Case {
    L level;
    const char* target;
    bool enabled;
  } cases[] = {
      {L::Debug, "outbox.drain", true},
      {L::Trace, "outbox.drain", false},
      {L::Info, "brindlecot_desktop_lib::scheduler", true},
      {L::Debug, "brindlecot_desktop_lib::scheduler", false},
      {L::Error, "somebody_else", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.target;
}

TEST(TraceFilter, BareLevelIsTheDefaultAndOffDisables) {
  auto f = Filter::parse("error,outbox=off");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(L::Error, "anything"));
  EXPECT_FALSE(f->enabled(L::Warn, "anything"));
  // The longer match wins even when it says "off", so the default level doesn't let the error
  // through.
  EXPECT_FALSE(f->enabled(L::Error, "outbox.drain"));
}

TEST(TraceFilter, RejectsTextThatIsNotADirectiveList) {
  // In turn: no directive, no target, an unknown level, a space inside a target, and nothing but
  // separators.
  for (const char* bad : {"", "=info", "outbox=loud", "out box=info", ",,,"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

}  // namespace
