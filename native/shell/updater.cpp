#include "shell/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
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

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool is_web_url(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

json UpdateInfo::to_json() const {
  return json{
      {"version", version}, {"currentVersion", current_version}, {"date", date}, {"body", body}};
}

std::string update_target() {
  struct utsname u {};
  std::string arch = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + arch;
}

base::Result<std::optional<UpdateInfo>, std::string> read_manifest(
    std::string_view text, std::string_view target, std::string_view current_version) {
  std::string why;
  auto manifest = base::parse(text, &why);
  if (!manifest) return base::fail("the update manifest does not parse: " + why);
  if (!manifest->is_object())
    return base::fail(std::string("the update manifest is not a JSON object"));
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
  if (!url || !is_web_url(*url))
    return base::fail(std::string("the update manifest's package address is not a web address"));
  if (!signature || signature->empty())
    return base::fail(std::string("the update package is not signed"));

  UpdateInfo info;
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
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    auto error = errno_text("could not keep the installed program");
    fs::remove(fresh, ec);
    return base::fail(error);
  }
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
      return base::fail(check.error() + "; restoring the old program failed too: " +
                        std::strerror(errno) + " (it is kept as " + backup.string() + ")");
    }
    base::sync_directory(dir);
    return base::fail(check.error());
  }
  fs::remove(backup, ec);
  return base::Unit{};
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (!options_.http) options_.http = std::make_shared<base::HttpClient>();
  if (options_.target.empty()) options_.target = update_target();
}

base::Result<std::optional<UpdateInfo>, std::string> Updater::check() {
  if (!is_web_url(options_.endpoint))
    return base::fail(std::string("no update address is configured"));
  base::HttpRequest req;
  req.url = options_.endpoint;
  req.headers = {{"Accept", "application/json"}};
  req.connect_timeout = std::chrono::seconds(15);
  req.total_timeout = std::chrono::seconds(60);
  auto [res, err] = options_.http->send(req);
  if (err) return base::fail("could not reach the update server: " + err->message);
  if (res->status == 204 || res->status == 404) return std::optional<UpdateInfo>();
  if (res->status != 200) {
    return base::fail("the update server answered " + base::status_with_reason(res->status));
  }
  return read_manifest(res->body, options_.target, options_.current_version);
}

base::Result<std::optional<UpdateInfo>, std::string> Updater::download_and_install() {
  auto key = minisign::parse_public_key(options_.public_key);
  if (!key) return base::fail(key.error());
  auto found = check();
  if (!found) return found;
  if (!*found) return found;
  const UpdateInfo& info = **found;

  base::HttpRequest req;
  req.url = info.url;
  req.connect_timeout = std::chrono::seconds(15);
  req.stall_timeout = std::chrono::seconds(60);
  auto [res, err] = options_.http->send(req);
  if (err) return base::fail("the update download failed: " + err->message);
  if (res->status != 200)
    return base::fail("the update download failed: " + base::status_with_reason(res->status));
  if (res->body.size() > options_.max_package_bytes)
    return base::fail(std::string("the update package is too large"));
  if (auto length = res->header("Content-Length");
      length && *length != std::to_string(res->body.size())) {
    return base::fail(std::string("the update download was cut short"));
  }

  std::string signature = info.signature;
  if (signature.find("untrusted comment:") == std::string::npos) {
    auto decoded = base::base64_decode(signature);
    if (!decoded) return base::fail(std::string("the update signature is not valid base64"));
    signature = *decoded;
  }
  auto verified = minisign::verify(res->body, signature, *key);
  if (!verified) return base::fail("the update was refused: " + verified.error());

  auto installed = install_executable(options_.executable, res->body);
  if (!installed) return base::fail(installed.error());
  base::log::info(kTarget,
                  "installed version " + info.version + " (was " + info.current_version + ")");
  return found;
}

}  // namespace shell
