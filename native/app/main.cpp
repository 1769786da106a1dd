#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/config.hpp"
#include "app/context.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "credentials/store.hpp"
#include "outbox/telemetry.hpp"

namespace {

void usage() {
  std::puts(
      "usage: brindlecot-desktop [--headless] [URL...]\n"
      "  --headless  run the native core without a window; speak the command\n"
      "              bridge as JSON lines on standard input and output");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      usage();
      return 0;
    }
  }

  // A closed pipe (the reader of headless output went away) must end
  // writes with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Nothing logs before telemetry is installed.
  outbox::init_telemetry(/*to_stderr=*/headless);

  auto config = app::AppConfig::load();
  if (!config) {
    std::fprintf(stderr, "error running Brindlecot Desktop: %s\n", config.error().c_str());
    return 1;
  }
  auto paths = app::Paths::resolve(config->app_identifier());
  base::log::init({.to_stderr = headless, .file = paths.log_file});

  auto salt = app::load_or_create_vault_salt(paths.app_dir);
  if (!salt) {
    std::fprintf(stderr, "Failed to generate random salt\n");
    return 1;
  }

  app::AppContext ctx(std::move(config).value(), paths,
                      std::make_shared<credentials::KernelKeyringStore>());
  if (headless) return app::run_headless(ctx);

  std::fprintf(stderr, "error running Brindlecot Desktop: this build has no windowed front end\n");
  return 1;
}
