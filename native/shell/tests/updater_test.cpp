/*
 * Follows an update from its signed description to the replaced program file. The first tests take
 * the parts alone: minisign verification, version order, the manifest, the file name in the
 * trusted comment and the swap on disk. The later ones run shell::Updater against a loopback HTTP
 * server that serves a manifest and a package, with a small file in a temporary directory standing
 * for the installed program. check reads the manifest, while download_and_install reads it again,
 * fetches the package, verifies it and replaces the file. A refusal, a cancel or a failure has to
 * leave the old content in place.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"
#include "testing/loopback_server.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using shell::SemVer;

using testing_support::Signer;

namespace {

std::string replace_line(std::string text, int line, const std::string& with) {
  size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  size_t end = text.find('\n', start);
  return text.replace(start, end - start, with);
}

TEST(Minisign, VerifiesOnlyTheSignedPackageWithTheTrustedKey) {
  // stranger gets an eight-byte id of its own. The other two take the default, and the case "same
  // key id, other key" depends on them sharing the id but not the key. It shows that a matching id
  // alone is not enough.
  const Signer signer, stranger("\x11\x12\x13\x14\x15\x16\x17\x18"), same_id_other_key;
  const std::string package = "#!/bin/sh\necho new version\n";
  // The key file is read here wrapped in base64 as a whole, the form the updater tests pass as
  // public_key.
  auto key = shell::minisign::parse_public_key(base::base64_encode(signer.public_key_file()));
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(shell::minisign::parse_public_key(signer.public_key_file()))
      << "the plain file form too";

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: accepted
  };
  const std::string good = signer.sign(package, false);
  const Case cases[] = {
      {"plain", package, good, nullptr},
      {"prehashed", package, signer.sign(package, true), nullptr},
      {"altered package", package + " ", good, "the signature does not match the package"},
      {"truncated package", package.substr(0, 10), signer.sign(package, true),
       "the signature does not match the package"},
      {"altered trusted comment", package,
       replace_line(good, 2, "trusted comment: timestamp:2 file:pkg"),
       "the signature's trusted comment was altered"},
      {"another key", package, stranger.sign(package, false),
       "the signature was made with another key"},
      {"same key id, other key", package, same_id_other_key.sign(package, false),
       "the signature does not match the package"},
      {"garbage", package, "not a signature at all", "the signature is not a minisign signature"},
      {"empty", package, "", "the signature is not a minisign signature"},
      {"bad base64", package, replace_line(good, 1, "!!!!"),
       "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = shell::minisign::verify(c.data, c.signature, *key);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->trusted_comment, "timestamp:1 file:pkg");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Minisign, RefusesKeysThatAreNotMinisignKeys) {
  for (const char* text : {"", "bm90IGEga2V5", "untrusted comment: x\nAAAA\n"}) {
    EXPECT_FALSE(shell::minisign::parse_public_key(text)) << text;
  }
}

TEST(SemVer, OrdersVersionsBySemanticVersioning) {
  // Neighbours differ in one rule at a time: numbers compare as numbers (beta.2 before beta.11,
  // 1.9.7 before 1.9.10), a numeric part sorts before a word (alpha.1 before alpha.beta), and a
  // release comes after its own pre-releases.
  const std::vector<const char*> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.9.7",
                                              "1.9.10",      "1.10.0",        "2.0.0"};
  // Writing the bound as i + 1 < size keeps ascending[i + 1] in range without subtracting from an
  // unsigned size.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(*b < *a);
  }
  // A leading v is accepted and build metadata has no weight in the order, so both sides are
  // equal.
  EXPECT_EQ(shell::compare(*SemVer::parse("v1.9.7+build.5"), *SemVer::parse("1.9.7")),
            std::strong_ordering::equal);
  // Covers missing and surplus parts, leading zeros in the core and in a numeric pre-release part,
  // and empty pre-release parts.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "a.b.c",
                          "1.2.3-a..b", "1.2.-3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(Manifest, OffersOnlyNewerVersionsWithASignedWebPackage) {
  const std::string base =
      R"({"version":"%V","notes":"Fixes","pub_date":"2026-12-01T09:00:00Z","platforms":{"linux-x86_64":{"url":"%U","signature":"sig"}}})";
  // %V and %U are placeholders in the template above. Each is two characters long, hence the 2 in
  // both replace calls.
  auto manifest = [&](const std::string& v, const std::string& url = "https://updates.example/p") {
    std::string m = base;
    m.replace(m.find("%V"), 2, v);
    m.replace(m.find("%U"), 2, url);
    return m;
  };
  // The result has two layers: the outer one fails on a bad manifest, the inner one is empty when
  // there is nothing newer. Both have to be checked before the offer is read.
  auto newer = shell::read_manifest(manifest("1.9.8"), "linux-x86_64", "1.9.7");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->to_json(), base::json::parse(R"({"version":"1.9.8","currentVersion":"1.9.7",
                                                       "date":"2026-12-01T09:00:00Z","body":"Fixes"})"));
  auto same = shell::read_manifest(manifest("1.9.7"), "linux-x86_64", "1.9.7");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // 1.9.7-rc.1 sorts before 1.9.7, so the release candidate is no update for someone on the
  // release.
  EXPECT_FALSE(*shell::read_manifest(manifest("1.9.7-rc.1"), "linux-x86_64", "1.9.7"));

  struct Bad {
    std::string text;
    const char* target;
    const char* error_start;
  };
  // The manifests get further through the checks from row to row: parsing, the JSON type, the
  // version, the target's entry and then the address. Even a loopback address is turned down here,
  // because the option that permits it is not passed.
  const Bad bad[] = {
      {"{not json", "linux-x86_64", "the update manifest does not parse"},
      {"[]", "linux-x86_64", "the update manifest is not a JSON object"},
      {R"({"platforms":{}})", "linux-x86_64", "the update manifest has no version"},
      {manifest("next"), "linux-x86_64", "the update manifest's version `next` is not a version"},
      {manifest("1.9.8"), "linux-aarch64", "the update 1.9.8 has no package for linux-aarch64"},
      {manifest("1.9.8", "file:///tmp/evil"), "linux-x86_64",
       "the update manifest's package address is not an https"},
      {manifest("1.9.8", "http://updates.example/p"), "linux-x86_64",
       "the update manifest's package address is not an https"},
      {manifest("1.9.8", "http://127.0.0.1:9/p"), "linux-x86_64",
       "the update manifest's package address is not an https"},
  };
  for (const auto& b : bad) {
    auto r = shell::read_manifest(b.text, b.target, "1.9.7");
    ASSERT_FALSE(r) << b.text;
    // Compares only the start of the message, so the text after it may carry details such as the
    // parser's own words.
    EXPECT_EQ(r.error().rfind(b.error_start, 0), 0u) << r.error();
  }
  // Loopback http only where the options allow it (development builds).
  EXPECT_TRUE(shell::read_manifest(manifest("1.9.8", "http://127.0.0.1:9/p"), "linux-x86_64",
                                   "1.9.7", /*loopback_http=*/true));
  // The option opens plain http for loopback hosts alone; a named host still needs https.
  EXPECT_FALSE(shell::read_manifest(manifest("1.9.8", "http://updates.example/p"), "linux-x86_64",
                                    "1.9.7", /*loopback_http=*/true));
}

TEST(Manifest, TheTrustedCommentMustNameThePackageFile) {
  const std::string file = shell::package_file_name("1.9.8", "linux-x86_64");
  EXPECT_EQ(file, "brindlecot-desktop-1.9.8-linux-x86_64");
  // The file field may stand first or last and be parted from its neighbour by a tab or a space.
  for (const char* comment : {"timestamp:1\tfile:brindlecot-desktop-1.9.8-linux-x86_64",
                              "file:brindlecot-desktop-1.9.8-linux-x86_64\thashed",
                              "timestamp:1 file:brindlecot-desktop-1.9.8-linux-x86_64"}) {
    EXPECT_TRUE(shell::check_trusted_comment(comment, file)) << comment;
  }
  // The name has to match as a whole: another version, another target, a longer name and an empty
  // one all fail. In the last entry the name is right, but the "file:" label is missing.
  for (const char* comment : {"timestamp:1\tfile:brindlecot-desktop-1.9.7-linux-x86_64",
                              "timestamp:1\tfile:brindlecot-desktop-1.9.8-linux-aarch64",
                              "file:brindlecot-desktop-1.9.8-linux-x86_64.old",
                              "timestamp:1\tfile:", "", "brindlecot-desktop-1.9.8-linux-x86_64"}) {
    EXPECT_FALSE(shell::check_trusted_comment(comment, file)) << comment;
  }
}

// Gives each test a directory that holds nothing but one executable file with known content. A
// test can then tell from content() and files() whether the program was swapped and whether
// anything was left next to it.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir);
    exe = dir / "brindlecot-desktop";
    std::ofstream(exe) << "old program";
    fs::permissions(exe, fs::perms::owner_all);
  }
  std::string content() {
    std::ifstream in(exe);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Counts the entries directly in the directory. A count of 1 means that no temporary file,
  // backup or partial download stayed behind.
  size_t files() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  testing_support::TempDir tmp{"install"};
  const fs::path& dir = tmp.path();
  fs::path exe;
};

TEST_F(InstallTest, ReplacesTheProgramAndLeavesNothingBehind) {
  ASSERT_TRUE(shell::install_executable(exe, "new program"));
  EXPECT_EQ(content(), "new program");
  // The new content has to be runnable too, so replacing the file must not lose the owner's
  // execute bit.
  EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(files(), 1u);
}

TEST_F(InstallTest, AFailedReplacementPutsTheOldProgramBack) {
  // The hook runs once the new content is in place, as the check inside it shows. Its failure
  // undoes the swap, and its own error text is what the caller gets.
  auto r = shell::install_executable(
      exe, "new program", {.after_replace = [&]() -> base::Result<base::Unit, std::string> {
        EXPECT_EQ(content(), "new program");
        return base::fail(std::string("the new program is broken"));
      }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the new program is broken");
  EXPECT_EQ(content(), "old program");
  EXPECT_EQ(files(), 1u);
}

TEST_F(InstallTest, AnUnwritableDirectoryLeavesTheProgramAlone) {
  // Permission bits do not hold root back, so the install would succeed and the test would fail
  // for no good reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // Without write permission on the directory, no entry can be created, renamed or removed in it,
  // even though the program file itself stays writable.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // EXPECT and not ASSERT: a failed ASSERT would leave the test before the next line gives the
  // permissions back.
  EXPECT_FALSE(shell::install_executable(exe, "new program"));
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(content(), "old program");
}

TEST_F(InstallTest, UpdaterInstallsOnlyAPackageSignedWithTheTrustedKey) {
  const Signer signer, stranger("\x21\x22\x23\x24\x25\x26\x27\x28");
  const std::string package = "new program 1.9.8";
  const std::string trusted =
      "timestamp:1\tfile:" + shell::package_file_name("1.9.8", shell::update_target());
  // The handlers capture signature and served by reference, so assigning to them later changes
  // what the running server sends next.
  std::string signature = signer.sign(package, true, trusted);
  std::string served = package;
  testing_support::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      // The Host header already holds the server's address and port, so the manifest can point
      // back to this server. The local name base does not get in the way of base::json, because
      // lookup before :: ignores variables.
      const std::string base = "http://" + req.get_header_value("Host");
      base::json m = {
          {"version", "1.9.8"},
          {"notes", "Faster"},
          {"platforms",
           {{shell::update_target(),
             {{"url", base + "/pkg"}, {"signature", base::base64_encode(signature)}}}}}};
      res.set_content(m.dump(), "application/json");
    });
    s.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/octet-stream");
    });
  });
  shell::Updater updater(
      {.endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json",
       .public_key = base::base64_encode(signer.public_key_file()),
       .current_version = "1.9.7",
       .target = "",
       .executable = exe,
       .http = nullptr,
       .loopback_http = true});

  auto offered = updater.check();
  ASSERT_TRUE(offered && *offered) << (offered ? "" : offered.error());
  EXPECT_EQ((*offered)->version, "1.9.8");

  struct Refusal {
    std::string sig, served;
    std::string error;
  };
  // Each row spoils one thing. The second is signed with the right key over the right bytes, but
  // its comment names the 1.9.7 file, so a good signature alone does not make it the offered
  // release. The third serves just "new prog", the first 8 bytes.
  const Refusal refusals[] = {
      {stranger.sign(package, true, trusted), package,
       "the update was refused: the signature was made with another key"},
      {signer.sign(package, true, "timestamp:1\tfile:brindlecot-desktop-1.9.7-linux-x86_64"),
       package,
       "the update was refused: the signature was made for another file than "
       "brindlecot-desktop-1.9.8-" +
           shell::update_target()},
      {signature, package.substr(0, 8),
       "the update was refused: the signature does not match the package"},
      {"garbage", package, "the update was refused: the signature is not a minisign signature"},
  };
  const std::string good_signature = signature;
  // No new check() is needed between rounds: download_and_install fetches the manifest again and
  // so sees the changed signature.
  for (const auto& r : refusals) {
    signature = r.sig;
    served = r.served;
    auto result = updater.download_and_install();
    ASSERT_FALSE(result) << r.error;
    EXPECT_EQ(result.error(), r.error);
    EXPECT_EQ(content(), "old program");
  }

  // The same updater object then succeeds, which shows that the refusals left no state behind that
  // blocks a later install.
  signature = good_signature;
  served = package;
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed && *installed) << (installed ? "" : installed.error());
  EXPECT_EQ(content(), package);
}

// The check names the account and carries the member's token (the update
// service offers what the account's policy allows); the package request
// carries neither. An offer of another release than the one the account
// allows is refused before anything is fetched.
TEST_F(InstallTest, TheCheckSaysWhoAsksAndOnlyTheAllowedReleaseIsInstalled) {
  const Signer signer;
  const std::string package = "new program 1.9.8";
  const std::string signature =
      signer.sign(package, true,
                  "timestamp:1\tfile:" + shell::package_file_name("1.9.8", shell::update_target()));
  // The handlers run on the server's threads, so asked is locked where they add to it and where
  // the test reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // path, "account token"
  testing_support::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/latest.json", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        // Missing headers read as empty strings, which leaves just the joining space: a request
        // without identity is recorded as " ".
        asked.emplace_back(req.path, req.get_header_value("X-Account-Id") + " " +
                                         req.get_header_value("Authorization"));
      }
      const std::string base = "http://" + req.get_header_value("Host");
      base::json m = {
          {"version", "1.9.8"},
          {"platforms",
           {{shell::update_target(), {{"url", base + "/pkg"}, {"signature", signature}}}}}};
      res.set_content(m.dump(), "application/json");
    });
    s.Get("/pkg", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        asked.emplace_back(req.path, req.get_header_value("X-Account-Id") + " " +
                                         req.get_header_value("Authorization"));
      }
      res.set_content(package, "application/octet-stream");
    });
  });
  shell::Updater updater({.endpoint = server.url("/latest.json"),
                          .public_key = base::base64_encode(signer.public_key_file()),
                          .current_version = "1.9.7",
                          .target = shell::update_target(),
                          .executable = exe,
                          .http = nullptr,
                          .loopback_http = true});
  const shell::UpdateIdentity mia{"acc-1", "tok-1"};
  auto offered = updater.check(mia);
  ASSERT_TRUE(offered && *offered);

  // The arguments are an empty progress callback, who asks, and the release the account allows.
  // The manifest offers 1.9.8, so 1.9.9 cannot be met.
  auto refused = updater.download_and_install({}, mia, std::string("1.9.9"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not the release 1.9.9 this account allows"), std::string::npos);
  EXPECT_EQ(content(), "old program");

  auto installed = updater.download_and_install({}, mia, std::string("1.9.8"));
  ASSERT_TRUE(installed && *installed) << (installed ? "" : installed.error());
  EXPECT_EQ(content(), package);
  std::lock_guard lk(mu);
  // The three manifest requests come from check, the refused install and the successful one. A
  // single /pkg entry proves that the refused call stopped before the download.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"/latest.json", "acc-1 Bearer tok-1"},
                       {"/latest.json", "acc-1 Bearer tok-1"},
                       {"/latest.json", "acc-1 Bearer tok-1"},
                       {"/pkg", " "}}));
}

// A package server whose /pkg answer the test shapes: its pieces, whether
// it names its length, and a pause between pieces.
class DownloadTest : public InstallTest {
 protected:
  // Call this before updater(), which needs the server's port. The package and signature are
  // stored before the server starts because the handlers read them through this. The other
  // settings are captured by value, since serve has returned by the time a request comes in.
  void serve(std::string package, bool with_length, int pieces = 4, int pause_ms = 0) {
    package_ = std::move(package);
    signature_ = signer_.sign(
        package_, true,
        "timestamp:1\tfile:" + shell::package_file_name("1.9.8", shell::update_target()));
    server_ = std::make_unique<testing_support::LoopbackServer>([=, this](httplib::Server& s) {
      s.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string base = "http://" + req.get_header_value("Host");
        base::json m = {
            {"version", "1.9.8"},
            {"platforms",
             {{shell::update_target(), {{"url", base + "/pkg"}, {"signature", signature_}}}}}};
        res.set_content(m.dump(), "application/json");
      });
      s.Get("/pkg", [=, this](const httplib::Request&, httplib::Response& res) {
        // Rounds up, so that the pieces cover the whole package: 4096 bytes in 4 pieces give (4096
        // + 3) / 4 = 1024.
        const size_t piece = (package_.size() + pieces - 1) / pieces;
        // Sends one piece per call, starting at offset, and ends the answer once the offset has
        // reached the package size. The last piece may be shorter.
        auto provide = [=, this](size_t offset, httplib::DataSink& sink) {
          if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
          if (offset >= package_.size()) {
            sink.done();
            return true;
          }
          const size_t n = std::min(piece, package_.size() - offset);
          return sink.write(package_.data() + offset, n);
        };
        if (with_length) {
          // With a known length, httplib advances the offset itself and stops when all bytes are
          // sent. The length it passes is ignored, since the piece size decides.
          res.set_content_provider(package_.size(), "application/octet-stream",
                                   [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                     return provide(offset, sink);
                                   });
        } else {
          // Progress of this one answer. It sits behind a shared pointer because a lambda's
          // by-value captures are const inside its body. It may run past the package size, which
          // provide treats as the end.
          auto sent = std::make_shared<size_t>(0);
          res.set_chunked_content_provider("application/octet-stream",
                                           [provide, sent, piece](size_t, httplib::DataSink& sink) {
                                             bool ok = provide(*sent, sink);
                                             *sent += piece;
                                             return ok;
                                           });
        }
      });
    });
  }

  shell::Updater updater(size_t cap = size_t{1} << 20, bool loopback_http = true) {
    return shell::Updater(
        {.endpoint = "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json",
         .public_key = base::base64_encode(signer_.public_key_file()),
         .current_version = "1.9.7",
         .target = "",
         .executable = exe,
         .http = nullptr,
         .max_package_bytes = cap,
         .loopback_http = loopback_http});
  }

  Signer signer_;
  std::string package_, signature_;
  // Declared last and so destroyed first: the server goes away before the strings its handlers
  // read.
  std::unique_ptr<testing_support::LoopbackServer> server_;
};

TEST_F(DownloadTest, ReportsProgressUpToTheWholePackage) {
  // Eight pieces of 8192 bytes with 120 ms before each stretch the download to about a second,
  // which leaves room for reports between start and end.
  serve(std::string(64 * 1024, 'p'), /*with_length=*/true, 8, 120);
  std::vector<shell::DownloadProgress> seen;
  auto u = updater();
  auto installed = u.download_and_install([&](const auto& p) { seen.push_back(p); });
  ASSERT_TRUE(installed && *installed) << (installed ? "" : installed.error());
  ASSERT_GE(seen.size(), 3u) << "a start, some pieces, the end";
  EXPECT_EQ(seen.front().received, 0u);
  // Received may stand still but not fall. The total is checked from the second report on.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].received, seen[i].received);
    EXPECT_EQ(seen[i].total, package_.size());
  }
  EXPECT_EQ(seen.back().received, package_.size());
  EXPECT_EQ(content(), package_);
}

TEST_F(DownloadTest, StopsAtTheSizeCapWithOrWithoutALength) {
  // With a length, the size is known before the body. Without one, only counting reveals it:
  // pieces of 1024 bytes pass the cap of 1500 with the second piece.
  for (bool with_length : {true, false}) {
    serve(std::string(4096, 'x'), with_length);
    size_t most = 0;
    auto u = updater(/*cap=*/1500);
    auto r =
        u.download_and_install([&](const auto& p) { most = std::max<size_t>(most, p.received); });
    ASSERT_FALSE(r) << with_length;
    EXPECT_EQ(r.error(), "the update package is too large");
    EXPECT_LE(most, 1500u) << "nothing past the cap is kept";
    EXPECT_EQ(content(), "old program");
  }
}

TEST_F(DownloadTest, ACancelledDownloadInstallsNothing) {
  // 64 pieces at 50 ms take over three seconds, so the cancel arrives while most of the package is
  // still to come.
  serve(std::string(64 * 1024, 'c'), /*with_length=*/false, 64, 50);
  auto u = updater();
  auto r = u.download_and_install([&](const auto& p) {
    // The callback also reports the start with 0 bytes, so waiting for more than 0 puts the cancel
    // in the middle of the body.
    if (p.received > 0) u.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update download was cancelled");
  EXPECT_EQ(content(), "old program");
  EXPECT_EQ(files(), 1u);
}

TEST_F(DownloadTest, PlainHttpIsRefusedOutsideDevelopmentBuilds) {
  serve("new program", true);
  // The manifest address itself is plain http, so check already fails, and download_and_install
  // has to refuse on its own as well.
  auto u = updater(size_t{1} << 20, /*loopback_http=*/false);
  auto offered = u.check();
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), "the update address is not an https address");
  EXPECT_FALSE(u.download_and_install());
  EXPECT_EQ(content(), "old program");
}

}  // namespace
