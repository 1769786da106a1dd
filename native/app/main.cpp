#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/context.hpp"
#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "brindlecot/build_config.hpp"
#include "credentials/secret_service.hpp"
#include "credentials/store.hpp"
#include "outbox/telemetry.hpp"
#include "shell/web_engine.hpp"

namespace {

void usage() {
  std::puts(
      "usage: brindlecot-desktop [--headless] [--version] [URL...]\n"
      "  --headless    run the native core without a window; speak the command\n"
      "                bridge as JSON lines on standard input and output\n"
      "  --automation  (development builds) let WebKitWebDriver drive the window\n"
      "  --version     print the version and exit\n"
      "  URL           links of the app's own scheme (sign-in callbacks); handed\n"
      "                to the running instance when there is one");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool automation = false;
  // The desktop shell sees the program name and the links, never our flags.
  std::vector<char*> shell_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else if (std::strncmp(argv[i], "--", 2) != 0) {
      shell_args.push_back(argv[i]);
    } else if (std::strcmp(argv[i], "--help") == 0) {
      usage();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brindlecot-desktop %s\n", std::string(build_config::kVersion).c_str());
      return 0;
    }
  }

  // Before any thread starts: WebKit reads its renderer, and the web process
  // its JavaScript options, from the environment.
  if (!headless) {
    shell::choose_renderer(automation);
    shell::limit_javascript_tiers();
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
  // Tokens, keys and the log live here: this user's alone.
  app::make_private_dir(paths.app_dir);
  app::make_private_dir(paths.log_file.parent_path());
  base::log::init(
      {.to_stderr = headless,
       .file = paths.log_file,
       .min_level = build_config::kDevelopment ? base::log::Level::Debug : base::log::Level::Info});
  app::make_private_file(paths.log_file);

  auto salt = app::load_or_create_vault_salt(paths.app_dir);
  if (!salt) {
    std::fprintf(stderr, "Failed to generate random salt\n");
    return 1;
  }

  // "keyring_persistent": "false" keeps the secrets to this login session
  // (separate test sessions of one user then keep separate sign-ins).
  const auto keyring_scope = config->get("keyring_persistent") == "false"
                                 ? credentials::KernelKeyringStore::Scope::session
                                 : credentials::KernelKeyringStore::Scope::persistent;
  std::shared_ptr<credentials::CredentialStore> store = credentials::with_secret_service(
      std::make_shared<credentials::KernelKeyringStore>(keyring_scope));
  // Development builds: BRINDLECOT_KEYCHAIN_REFUSE="<entry>:<count>" refuses
  // that entry's first reads as a locked keychain would.
  if (const char* refuse = std::getenv("BRINDLECOT_KEYCHAIN_REFUSE");
      build_config::kDevelopment && refuse && *refuse) {
    if (auto spec = credentials::RefusingReads::parse(refuse)) {
      store = std::make_shared<credentials::RefusingReads>(store, spec->first, spec->second);
    } else {
      std::fprintf(stderr,
                   "error running Brindlecot Desktop: BRINDLECOT_KEYCHAIN_REFUSE: "
                   "expected <entry>:<count>\n");
      return 1;
    }
  }
  app::AppContext ctx(std::move(config).value(), paths, std::move(store));
  const auto executable = ctx.paths().executable;
  app::RunOutcome run;
  if (headless) {
    run = app::run_headless(ctx, *salt);
  } else {
    shell_args.push_back(nullptr);
    run = app::run_desktop(ctx, *salt, static_cast<int>(shell_args.size() - 1), shell_args.data(),
                           automation);
  }

  if (run.restart && !executable.empty()) {
    // The runtime has stopped and the window is gone; the bus name is
    // released when exec closes our connection, so the new process becomes
    // the running instance. The installed program may be a new one by now.
    base::log::info(app::kLogTarget, "restarting");
    ::execv(executable.c_str(), argv);
    std::fprintf(stderr, "error running Brindlecot Desktop: restart failed: %s\n",
                 std::strerror(errno));
    return 1;
  }
  return run.exit_code;
}
