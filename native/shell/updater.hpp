#pragma once
// Signed updates: a manifest names the newest version and, per platform,
// the package (the new executable) and its minisign signature. A package is
// installed only after its signature checks out against the key of the
// build profile, and it replaces the installed program atomically.
//
// Manifest:
//   {"version": "1.9.8", "notes": "…", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
// `signature` is the text of the .minisig file, or its base64 text.

#include <filesystem>
#include <functional>
#include <memory>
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
};

// The platform key of this build ("linux-x86_64", "linux-aarch64", …).
std::string update_target();

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Nullopt when the manifest offers nothing newer than this version.
  base::Result<std::optional<UpdateInfo>, std::string> check();

  // Checks again; when there is an update, downloads it, verifies its
  // signature and installs it. Nullopt when there was nothing to install.
  base::Result<std::optional<UpdateInfo>, std::string> download_and_install();

 private:
  UpdaterOptions options_;
};

// Parses a manifest for `target`; nullopt when its version is not newer.
base::Result<std::optional<UpdateInfo>, std::string> read_manifest(
    std::string_view text, std::string_view target, std::string_view current_version);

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
