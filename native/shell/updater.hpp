#pragma once
// Signed updates: a manifest names the newest version and, per platform,
// the package (the new executable) and its minisign signature. A package is
// installed only after its signature checks out against the key of the
// build profile, and it replaces the installed program atomically.
//
// Manifest:
//   {"version": "1.9.8", "notes": "…", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
// `signature` is the text of the .minisig file, or its base64 text, and its
// trusted comment names the package file (`package_file_name`), so a
// signature made for another version or platform is refused.
// Manifest and package are fetched over https only (plain http to loopback
// servers where `loopback_http` allows it), redirects included.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace shell {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string date;  // empty when the manifest has none
  std::string body;  // release notes; empty when none
  std::string url;
  std::string signature;

  // {"version","currentVersion","date","body"} as the web client reads it.
  base::json to_json() const;
};

struct UpdaterOptions {
  std::string endpoint;    // the manifest's URL
  std::string public_key;  // base64 text of a minisign public-key file
  std::string current_version;
  std::string target;                // the manifest's platform key, e.g. "linux-x86_64"
  std::filesystem::path executable;  // the installed program
  std::shared_ptr<base::HttpClient> http;
  size_t max_package_bytes = size_t{512} * 1024 * 1024;
  // Plain http to this machine's loopback servers (development builds, tests).
  bool loopback_http = false;
};

// How far a download has come; `total` is 0 while the size is unknown.
struct DownloadProgress {
  uint64_t received = 0;
  uint64_t total = 0;
};
using ProgressFn = std::function<void(const DownloadProgress&)>;

// The name the package of `version` for `target` is published under
// ("brindlecot-desktop-1.9.8-linux-x86_64"); its signature's trusted comment
// carries it as "file:<name>".
std::string package_file_name(std::string_view version, std::string_view target);

// The platform key of this build ("linux-x86_64", "linux-aarch64", …).
std::string update_target();

// Who asks for updates: the account whose update policy decides what is
// offered, and the member's token that proves it. Sent with the manifest's
// request only (never to where the package is fetched from).
struct UpdateIdentity {
  std::optional<std::string> account_id;
  std::optional<std::string> access_token;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Nullopt when the manifest offers nothing newer than this version.
  base::Result<std::optional<UpdateInfo>, std::string> check(const UpdateIdentity& who = {});

  // Checks again; when there is an update, downloads it, verifies its
  // signature and installs it. Nullopt when there was nothing to install.
  // `progress` hears how far the download has come (at most every 100 ms,
  // and once at its end). With `expected_version`, an offer of any other
  // version is refused before anything is downloaded (the client installs
  // only the release the account's policy allows). One install runs at a
  // time; a second call while one runs is refused.
  base::Result<std::optional<UpdateInfo>, std::string> download_and_install(
      const ProgressFn& progress = {}, const UpdateIdentity& who = {},
      const std::optional<std::string>& expected_version = std::nullopt);

  // Stops a running download soon; it then fails with
  // "the update download was cancelled" and nothing is installed.
  void cancel();

 private:
  // The package's bytes, stopped as soon as they pass the size cap.
  base::Result<std::string, std::string> download(const std::string& url,
                                                  const ProgressFn& progress);

  UpdaterOptions options_;
  std::mutex install_mu_;
  std::atomic<bool> cancelled_{false};
};

// Parses a manifest for `target`; nullopt when its version is not newer.
// The package address must be https (or loopback http with `loopback_http`).
base::Result<std::optional<UpdateInfo>, std::string> read_manifest(std::string_view text,
                                                                   std::string_view target,
                                                                   std::string_view current_version,
                                                                   bool loopback_http = false);

// Refuses a trusted comment that does not name `file` ("file:<name>" among
// its tab- or space-separated fields).
base::Result<base::Unit, std::string> check_trusted_comment(std::string_view comment,
                                                            std::string_view file);

struct InstallHooks {
  // Called after the new file replaced the old one; an error there rolls
  // the replacement back (tests use it to simulate a failed check).
  std::function<base::Result<base::Unit, std::string>()> after_replace;
};

// Replaces `executable` with `bytes`: the new file is written beside it and
// renamed over it, the old one kept as "<name>.old" until the new one is in
// place. On any failure the installed program is left as it was.
base::Result<base::Unit, std::string> install_executable(const std::filesystem::path& executable,
                                                         std::string_view bytes,
                                                         const InstallHooks& hooks = {});

}  // namespace shell
