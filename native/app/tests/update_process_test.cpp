// The installed program updates itself: the real executable, copied into an
// install directory, fetches a signed package from a loopback update
// server, installs it over itself and restarts into it.

#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/json.hpp"
#include "shell/updater.hpp"
#include "testing/child.hpp"
#include "testing/loopback_server.hpp"
#include "testing/minisign_signer.hpp"

namespace fs = std::filesystem;
using base::json;

namespace {

// Skips lines that do not parse or that carry another id, so other output may come between a
// command and its answer. The 30 seconds are passed for each line, not for the whole wait, and the
// limit of 200 lines ends the loop when the child keeps talking without answering.
std::optional<json> answer(testing_support::Child& child, int id) {
  for (int i = 0; i < 200; ++i) {
    auto line = child.read_line(std::chrono::seconds(30));
    if (!line) return std::nullopt;
    auto v = base::parse(*line);
    if (v && v->contains("id") && (*v)["id"] == id) return v;
  }
  return std::nullopt;
}

TEST(UpdateProcess, InstallsASignedUpdateAndRestartsIntoIt) {
  // Joins a new anonymous session keyring, which the child process inherits, so keys it puts in
  // the session keyring stay apart from those of the login session.
  if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
  // The process id and a random number keep the directory and the app identifier apart when runs
  // overlap.
  const auto tag =
      std::to_string(::getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
  const fs::path home = fs::temp_directory_path() / ("bc-update-" + tag);
  fs::create_directories(home / "install");
  const fs::path installed = home / "install" / "brindlecot-desktop";
  // The update overwrites the executable it runs from, so the test works on a copy and leaves the
  // built one as it was.
  fs::copy_file(BRINDLECOT_EXE, installed);

  // The "new version": a program that says which version it is.
  const std::string package = "#!/bin/sh\necho \"brindlecot-desktop 9.9.9 $*\"\n";
  const testing_support::Signer signer;
  // The last argument names the package file for 9.9.9 and this build's target, in the form of a
  // minisign trusted comment.
  const std::string signature =
      signer.sign(package, /*prehashed=*/true,
                  "timestamp:1\tfile:" + shell::package_file_name("9.9.9", shell::update_target()));
  testing_support::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      // The port is chosen at run time, so the package URL is built from the Host header of the
      // request itself.
      const std::string base = "http://" + req.get_header_value("Host");
      json m = {{"version", "9.9.9"},
                {"notes", "Everything is new"},
                {"pub_date", "2026-12-15T08:00:00Z"},
                {"platforms",
                 {{shell::update_target(), {{"url", base + "/pkg"}, {"signature", signature}}}}}};
      res.set_content(m.dump(), "application/json");
    });
    s.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
  });
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(home / "override.json") << json{
      {"app_identifier", "com.brindlecot.updatetest" + tag},
      {"update_endpoint", "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"},
      {"update_public_key",
       base::base64_encode(
           signer.public_key_file())}}.dump();

  testing_support::Child app({installed.string(), "--headless"},
                             {{"HOME", home.string()},
                              {"XDG_DATA_HOME", (home / "data").string()},
                              {"BRINDLECOT_CONFIG", (home / "override.json").string()}});
  app.write_line(R"({"id":1,"cmd":"shell:update_check","args":{}})");
  auto offered = answer(app, 1);
  ASSERT_TRUE(offered);
  // Nothing in the override sets currentVersion, so this literal has to change with the program's
  // version.
  EXPECT_EQ((*offered)["result"], json::parse(R"({"version":"9.9.9","currentVersion":"1.9.7",
                                                  "date":"2026-12-15T08:00:00Z","body":"Everything is new"})"));

  app.write_line(R"({"id":2,"cmd":"shell:update_install","args":{}})");
  auto done = answer(app, 2);
  ASSERT_TRUE(done);
  ASSERT_EQ((*done)["ok"], true) << done->dump();

  app.write_line(R"({"id":3,"cmd":"shell:restart","args":{}})");
  std::optional<std::string> reported;
  // The script echoes its arguments, so its line shows both that the new file ran and that
  // --headless was passed on. Reading goes on until no line comes.
  while (auto line = app.read_line(std::chrono::seconds(30))) {
    if (line->rfind("brindlecot-desktop ", 0) == 0) reported = line;
  }
  EXPECT_EQ(reported, "brindlecot-desktop 9.9.9 --headless");
  EXPECT_EQ(app.wait(), 0);
  fs::remove_all(home);
}

}  // namespace
