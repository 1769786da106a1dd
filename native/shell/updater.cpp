/*
 * Finds, downloads, verifies and installs a newer version of the program. Control runs from the
 * manifest request through the version comparison to a download held in memory, then the signature
 * and the file name it was made for, and only then to the disk. Errors travel back as text, while
 * an empty optional means there is nothing to install. One mutex admits a single install at a
 * time, and an atomic flag lets another thread stop its download.
 */
#include "shell/updater.hpp"

#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"

namespace shell {

namespace fs = std::filesystem;
using base::json;

namespace {

constexpr const char* kTarget = "shell::updater";

// Reads errno, so it must run directly after the failed call; the callers below build this text
// before their cleanup can overwrite errno.
std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

constexpr const char* kPackageStem = "brindlecot-desktop";

// Where a redirect from `url` may lead: https only, unless the address is
// plain http itself (a loopback server the options allowed).
std::string redirect_protocols(const std::string& url) {
  return base::is_plain_http_url(url) ? "http,https" : "https";
}

}  // namespace

json UpdateInfo::to_json() const {
  return json{
      {"version", version}, {"currentVersion", current_version}, {"date", date}, {"body", body}};
}

std::string package_file_name(std::string_view version, std::string_view target) {
  return std::string(kPackageStem) + "-" + std::string(version) + "-" + std::string(target);
}

base::Result<base::Unit, std::string> check_trusted_comment(std::string_view comment,
                                                            std::string_view file) {
  size_t pos = 0;
  while (pos < comment.size()) {
    size_t end = comment.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = comment.size();
    auto field = comment.substr(pos, end - pos);
    // The prefix test has to come first: substr(5) throws on a field shorter than five characters.
    // The name must match in full, so "file:a-1.9.80" does not pass for "a-1.9.8".
    if (field.substr(0, 5) == "file:" && field.substr(5) == file) return base::Unit{};
    // Skips one separator. Two in a row just yield an empty field, and after the last field pos
    // passes the end and stops the loop.
    pos = end + 1;
  }
  return base::fail("the signature was made for another file than " + std::string(file));
}

std::string update_target() {
  struct utsname u {};
  // If uname fails the target becomes "linux-unknown", which ends in a "no package" error unless a
  // manifest lists that key.
  std::string arch = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + arch;
}

base::Result<std::optional<UpdateInfo>, std::string> read_manifest(std::string_view text,
                                                                   std::string_view target,
                                                                   std::string_view current_version,
                                                                   bool loopback_http) {
  std::string why;
  auto manifest = base::parse(text, &why);
  if (!manifest) return base::fail("the update manifest does not parse: " + why);
  if (!manifest->is_object())
    return base::fail(std::string("the update manifest is not a JSON object"));
  // A field of the wrong JSON type is treated like a missing one, since get<std::string>() would
  // throw on it.
  auto text_field = [&](const json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version_text = text_field(*manifest, "version");
  if (!version_text) return base::fail(std::string("the update manifest has no version"));
  auto offered = SemVer::parse(*version_text);
  if (!offered)
    return base::fail("the update manifest's version `" + *version_text + "` is not a version");
  auto current = SemVer::parse(current_version);
  if (!current)
    return base::fail("this program's version `" + std::string(current_version) +
                      "` is not a version");
  // Equal and older versions both end here, before the platforms are looked at, so an up-to-date
  // program does not fail over a manifest that lacks its package.
  if (!(*current < *offered)) return std::optional<UpdateInfo>();

  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object()) {
    return base::fail(std::string("the update manifest lists no platforms"));
  }
  auto platform = platforms->find(std::string(target));
  if (platform == platforms->end() || !platform->is_object()) {
    return base::fail("the update " + *version_text + " has no package for " + std::string(target));
  }
  auto url = text_field(*platform, "url");
  auto signature = text_field(*platform, "signature");
  if (!url || !base::secure_or_loopback_url(*url, loopback_http))
    return base::fail(std::string("the update manifest's package address is not an https address"));
  if (!signature || signature->empty())
    return base::fail(std::string("the update package is not signed"));

  UpdateInfo info;
  // The parsed version written out again, not the manifest's raw text. This form is what gets
  // compared with the expected version and built into the package file name.
  info.version = offered->to_string();
  info.current_version = std::string(current_version);
  info.date = text_field(*manifest, "pub_date").value_or("");
  info.body = text_field(*manifest, "notes").value_or("");
  info.url = *url;
  info.signature = *signature;
  return std::optional<UpdateInfo>(std::move(info));
}

base::Result<base::Unit, std::string> install_executable(const fs::path& executable,
                                                         std::string_view bytes,
                                                         const InstallHooks& hooks) {
  const fs::path dir = executable.parent_path();
  const std::string name = executable.filename().string();
  base::Bytes nonce(6);
  base::OsRandom::instance().fill(nonce.data(), nonce.size());
  // The new file sits in the executable's own directory because rename cannot cross file systems.
  // The random suffix, 12 hex digits from 6 bytes, keeps it clear of files left by an interrupted
  // run.
  const fs::path fresh =
      dir / ("." + name + ".update-" + base::hex_encode(nonce.data(), nonce.size()));
  const fs::path backup = dir / (name + ".old");
  std::error_code ec;

  auto written = base::write_file(fresh, bytes, 0755, /*exclusive=*/true,
                                  "could not write the update beside " + executable.string());
  if (!written) {
    fs::remove(fresh, ec);
    return written;
  }

  // Keep the old program until the new one is in place.
  fs::remove(backup, ec);
  // A hard link gives the old program a second name without copying it or taking it off its own
  // path. link() fails if the target name exists, which is why an earlier backup is removed first.
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    auto error = errno_text("could not keep the installed program");
    fs::remove(fresh, ec);
    return base::fail(error);
  }
  // rename swaps the directory entry in one step, so the path refers to either the old or the new
  // program at any moment. A process still running the old one keeps its file.
  if (::rename(fresh.c_str(), executable.c_str()) != 0) {
    auto error = errno_text("could not replace the installed program");
    fs::remove(fresh, ec);
    fs::remove(backup, ec);
    return base::fail(error);
  }
  base::sync_directory(dir);

  auto check = hooks.after_replace ? hooks.after_replace()
                                   : base::Result<base::Unit, std::string>(base::Unit{});
  if (!check) {
    // Put the old program back.
    if (::rename(backup.c_str(), executable.c_str()) != 0) {
      // The backup is deliberately not deleted on this path, as it is now the remaining copy of
      // the old program; the message tells where to find it.
      return base::fail(check.error() + "; restoring the old program failed too: " +
                        std::strerror(errno) + " (it is kept as " + backup.string() + ")");
    }
    base::sync_directory(dir);
    return base::fail(check.error());
  }
  // The outcome in ec is ignored: a leftover backup does not turn a finished install into a
  // failure, and the next install removes it.
  fs::remove(backup, ec);
  return base::Unit{};
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<base::HttpClient>();
  if (options_.target.empty()) options_.target = update_target();
}

base::Result<std::optional<UpdateInfo>, std::string> Updater::check(const UpdateIdentity& who) {
  if (options_.endpoint.empty()) return base::fail(std::string("no update address is configured"));
  // Checked before the request is built, so the access token is not sent to an address that fails
  // this rule.
  if (!base::secure_or_loopback_url(options_.endpoint, options_.loopback_http))
    return base::fail(std::string("the update address is not an https address"));
  base::HttpRequest req;
  req.url = options_.endpoint;
  req.redirect_protocols = redirect_protocols(options_.endpoint);
  req.headers = {{"Accept", "application/json"}};
  if (who.access_token) req.headers.emplace_back("Authorization", "Bearer " + *who.access_token);
  if (who.account_id) req.headers.emplace_back("X-Account-Id", *who.account_id);
  req.connect_timeout = std::chrono::seconds(15);
  req.total_timeout = std::chrono::seconds(60);
  auto [res, err] = options_.http->send(req);
  if (err) return base::fail("could not reach the update server: " + err->message);
  // Both statuses mean that nothing is on offer, which is a normal outcome and not an error.
  if (res->status == 204 || res->status == 404) return std::optional<UpdateInfo>();
  if (res->status != 200) {
    return base::fail("the update server answered " + base::status_with_reason(res->status));
  }
  return read_manifest(res->body, options_.target, options_.current_version,
                       options_.loopback_http);
}

// Just raises a flag that the HTTP client watches during the package download. Once the download
// is complete, the flag no longer holds back verification or installation.
void Updater::cancel() {
  cancelled_.store(true);
}

base::Result<std::optional<UpdateInfo>, std::string> Updater::download_and_install(
    const ProgressFn& progress, const UpdateIdentity& who,
    const std::optional<std::string>& expected_version) {
  // try_to_lock makes a second caller fail at once instead of queuing behind a long download. The
  // lock is held until this method returns.
  std::unique_lock running(install_mu_, std::try_to_lock);
  if (!running.owns_lock()) return base::fail(std::string("an update is already being installed"));
  // Reset only after the lock is won; otherwise a refused second call could erase a cancel meant
  // for the running install.
  cancelled_.store(false);
  // Parsed before any network traffic, so an unusable key is reported without downloading a
  // package that could not be verified.
  auto key = minisign::parse_public_key(options_.public_key);
  if (!key) return base::fail(key.error());
  auto found = check(who);
  if (!found) return found;
  if (!*found) return found;
  // Refers into `found`, which is also the return value, so `found` must not be moved from or
  // reassigned while `info` is in use.
  const UpdateInfo& info = **found;
  if (expected_version && info.version != *expected_version) {
    return base::fail("the update server offered " + info.version + ", not the release " +
                      *expected_version + " this account allows; nothing was installed");
  }

  auto package = download(info.url, progress);
  if (!package) return base::fail(package.error());

  std::string signature = info.signature;
  // The text of a .minisig file contains this marker, so its absence means the manifest carries
  // the base64 form.
  if (signature.find("untrusted comment:") == std::string::npos) {
    auto decoded = base::base64_decode(signature);
    if (!decoded) return base::fail(std::string("the update signature is not valid base64"));
    signature = *decoded;
  }
  auto verified = minisign::verify(*package, signature, *key);
  if (!verified) return base::fail("the update was refused: " + verified.error());
  // A valid signature alone proves just that the key's owner signed these bytes at some time.
  // Matching the signed file name stops an older package, or one for another platform, from being
  // served under the new version number.
  auto named = check_trusted_comment(verified->trusted_comment,
                                     package_file_name(info.version, options_.target));
  if (!named) return base::fail("the update was refused: " + named.error());

  auto installed = install_executable(options_.executable, *package);
  if (!installed) return base::fail(installed.error());
  base::log::info(kTarget,
                  "installed version " + info.version + " (was " + info.current_version + ")");
  return found;
}

base::Result<std::string, std::string> Updater::download(const std::string& url,
                                                         const ProgressFn& progress) {
  using Clock = std::chrono::steady_clock;
  base::HttpRequest req;
  req.url = url;
  req.redirect_protocols = redirect_protocols(url);
  req.connect_timeout = std::chrono::seconds(15);
  // No total timeout is set here, unlike in check(): a large package may take long on a slow line
  // as long as data keeps arriving.
  req.stall_timeout = std::chrono::seconds(60);
  req.cancel = &cancelled_;

  const size_t cap = options_.max_package_bytes;
  long status = 0;
  uint64_t total = 0;
  bool too_large = false;
  std::string body;
  auto last_report = Clock::now();
  auto report = [&] {
    if (progress) progress({.received = body.size(), .total = total});
    last_report = Clock::now();
  };
  base::HttpClient::StreamHandlers handlers;
  handlers.on_head = [&](long s, const base::HeaderList& headers) {
    status = s;
    for (const auto& [name, value] : headers) {
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // strtoull gives 0 for text that is not a number, which counts as size unknown, and its
        // maximum on overflow, which the cap test then rejects.
        total = std::strtoull(value.c_str(), nullptr, 10);
      }
    }
    if (total > cap) too_large = true;
    if (base::http_succeeded(status) && !too_large) {
      // Reserving waits until the announced size has passed the cap, so a huge Content-Length
      // cannot trigger a huge allocation.
      body.reserve(static_cast<size_t>(total));
      report();
    }
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (!base::http_succeeded(status) || too_large) return false;
    // Needed besides the header check because the length may be missing or wrong. With a cap of
    // 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 stops the transfer.
    if (body.size() + chunk.size() > cap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    if (Clock::now() - last_report >= std::chrono::milliseconds(100)) report();
    return true;
  };
  auto err = options_.http->stream(req, handlers);
  if (err && err->cancelled) return base::fail(std::string("the update download was cancelled"));
  // Tested before the general error because stopping from on_chunk may itself surface as a
  // transfer error, and the size is the more useful reason.
  if (too_large) return base::fail(std::string("the update package is too large"));
  if (err) return base::fail("the update download failed: " + err->message);
  // Stricter than the success test in the handlers: another success status such as 206 could carry
  // just part of the file.
  if (status != 200)
    return base::fail("the update download failed: " + base::status_with_reason(status));
  if (total != 0 && total != body.size())
    return base::fail(std::string("the update download was cut short"));
  // Reports the final size even if the last report was under 100 ms ago, so progress ends at the
  // full count.
  report();
  return body;
}

}  // namespace shell
