/*
 * Pins how the web engine is configured from its surroundings: which renderer is picked, what
 * counts as a GPU, and how environment variables adjust memory limits and JavaScript tiers. The
 * renderer choice is a plain function of three flags, while the other tests go through the file
 * system or the process environment. Environment variables outlive a test body, so those tests
 * unset what they depend on first and clean up what they set.
 */
#include "shell/web_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(WebEngine, SharedMemoryRendererOnlyWithoutAGpuAutomationOrAChoiceOfTheUser) {
  struct Case {
    shell::RendererInputs in;
    bool expected;
  };
  const Case cases[] = {
      {{.user_chose = false, .automation = false, .gpu_render_node = false}, true},
      {{.user_chose = false, .automation = false, .gpu_render_node = true}, false},
      {{.user_chose = false, .automation = true, .gpu_render_node = false}, false},
      {{.user_chose = true, .automation = false, .gpu_render_node = false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::use_shared_memory_renderer(c.in), c.expected)
        << c.in.user_chose << c.in.automation << c.in.gpu_render_node;
  }
}

TEST(WebEngine, ARenderNodeIsWhatCountsAsAGpu) {
  const fs::path dir = fs::temp_directory_path() / ("dri-" + std::to_string(::getpid()));
  // Clears leftovers from an earlier process with the same id, so that the first expectation
  // really meets a missing directory.
  fs::remove_all(dir);
  EXPECT_FALSE(shell::has_gpu_render_node(dir)) << "no directory";
  fs::create_directories(dir);
  // Ordinary one-byte files stand in for device nodes, so detection must not insist on a character
  // device.
  std::ofstream(dir / "card0").put('x');
  EXPECT_FALSE(shell::has_gpu_render_node(dir)) << "a display node only";
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_TRUE(shell::has_gpu_render_node(dir));
  fs::remove_all(dir);
}

TEST(WebEngine, MemorySettingsCanBeTurnedOffOrOverriddenForMeasuring) {
  ::unsetenv("BRINDLECOT_WEBKIT_TUNING");
  // Kept as the baseline for the override case below, which can then check untouched settings
  // without repeating their numbers.
  const auto defaults = shell::web_memory_settings();
  EXPECT_TRUE(defaults.enabled);
  EXPECT_GT(defaults.web_limit_mb, 0U);
  EXPECT_LT(defaults.conservative, defaults.strict);

  ::setenv("BRINDLECOT_WEBKIT_TUNING", "off", 1);
  EXPECT_FALSE(shell::web_memory_settings().enabled);

  // Known keys are read; an unknown key, a bad number or a negative one leaves the default.
  ::setenv("BRINDLECOT_WEBKIT_TUNING", "web=180,poll=2.5,strict=oops,network=-3,colour=blue,x", 1);
  const auto s = shell::web_memory_settings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.web_limit_mb, 180U);
  EXPECT_DOUBLE_EQ(s.poll_seconds, 2.5);
  EXPECT_DOUBLE_EQ(s.strict, defaults.strict);
  EXPECT_EQ(s.network_limit_mb, defaults.network_limit_mb);
  ::unsetenv("BRINDLECOT_WEBKIT_TUNING");
}

TEST(WebEngine, JavaScriptTiersAreLimitedUnlessTheUserChose) {
  ::unsetenv("JSC_useDFGJIT");
  ::unsetenv("JSC_useFTLJIT");
  shell::limit_javascript_tiers();
  EXPECT_STREQ(std::getenv("JSC_useDFGJIT"), "0");
  EXPECT_STREQ(std::getenv("JSC_useFTLJIT"), "0");

  ::unsetenv("JSC_useDFGJIT");
  ::setenv("JSC_useFTLJIT", "1", 1);
  shell::limit_javascript_tiers();
  // Still null rather than "0": finding one of the two variables set keeps the function from
  // writing the other.
  EXPECT_EQ(std::getenv("JSC_useDFGJIT"), nullptr)
      << "the user's choice of one tier stands for both";
  EXPECT_STREQ(std::getenv("JSC_useFTLJIT"), "1");
  ::unsetenv("JSC_useFTLJIT");
}
