/*
 * Collects facts about the running Linux system into one JSON object, asking the kernel, the
 * os-release files and the environment, with null for whatever a source does not give.
 */
#include "shell/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>

namespace shell {

namespace {

base::json os_release_version() {
  // The first file with a VERSION_ID line wins; one that is missing or lacks the line falls
  // through to the next.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string v = line.substr(11);
      // Removes a matching pair of quotes, so "12" in quotes becomes 12. The size test keeps a
      // lone quote from counting as both ends.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return nullptr;
}

// "en_GB.UTF-8" -> "en-GB"; "C" and "POSIX" say nothing about a language.
base::json locale_tag() {
  // In order of precedence. An empty variable counts as unset, and the first non-empty one
  // decides, so LC_ALL=C gives null even when LANG names a language.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX" || s.empty()) return nullptr;
    for (char& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  }
  return nullptr;
}

}  // namespace

base::json os_info() {
  base::json info = base::json::object();
  info["platform"] = "linux";
  info["family"] = "unix";
  info["type"] = "Linux";
  struct utsname u {};
  if (uname(&u) == 0) {
    info["arch"] = u.machine;
    info["kernel"] = u.release;
  } else {
    info["arch"] = nullptr;
    info["kernel"] = nullptr;
  }
  info["version"] = os_release_version();
  char host[256] = {};
  // Passing one byte less than the buffer keeps the last zero in place, so the name is terminated
  // even if cut short.
  if (gethostname(host, sizeof host - 1) == 0) {
    info["hostname"] = host;
  } else {
    info["hostname"] = nullptr;
  }
  info["locale"] = locale_tag();
  return info;
}

}  // namespace shell
