/*
 * The renderer and JavaScript choices leave here as environment variables of this process, which
 * the processes it starts inherit, while the memory settings go back to the caller as a struct. In
 * each case a value the user put in the environment wins over the default. The functions share no
 * state beyond that environment.
 */
#include "shell/web_engine.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace shell {

bool use_shared_memory_renderer(const RendererInputs& in) {
  return !in.user_chose && !in.automation && !in.gpu_render_node;
}

bool has_gpu_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and ends the loop, so the answer is false rather
  // than an exception. The node must be both readable and writable.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void choose_renderer(bool automation) {
  // Presence alone counts as a choice, so even "0" or an empty value is left as the user set it.
  const RendererInputs in{.user_chose = std::getenv(kDisableDmabufRenderer) != nullptr,
                          .automation = automation,
                          .gpu_render_node = has_gpu_render_node()};
  if (use_shared_memory_renderer(in)) ::setenv(kDisableDmabufRenderer, "1", 1);
}

void limit_javascript_tiers() {
  if (std::getenv("JSC_useDFGJIT") != nullptr || std::getenv("JSC_useFTLJIT") != nullptr) return;
  ::setenv("JSC_useDFGJIT", "0", 1);
  ::setenv("JSC_useFTLJIT", "0", 1);
}

namespace {

// Reads "key=value" pairs separated by commas into `s`; unknown keys and
// values that do not parse are ignored.
void read_overrides(std::string_view text, WebMemorySettings& s) {
  while (!text.empty()) {
    // With "web=400,strict=0.8" the first pass takes "web=400" and leaves "strict=0.8". The text
    // advances before any continue, so a bad pair cannot stall the loop.
    const auto comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(pair.substr(0, eq));
    const std::string value(pair.substr(eq + 1));
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole value must parse: "12x" stops strtod at the x and is dropped, as are zero and
    // negatives.
    if (value.empty() || *end != '\0' || number <= 0) continue;
    if (key == "web") s.web_limit_mb = static_cast<unsigned>(number);
    if (key == "network") s.network_limit_mb = static_cast<unsigned>(number);
    if (key == "conservative") s.conservative = number;
    if (key == "strict") s.strict = number;
    if (key == "poll") s.poll_seconds = number;
  }
}

}  // namespace

WebMemorySettings web_memory_settings() {
  WebMemorySettings s{.enabled = true,
                      .web_limit_mb = 300,
                      .network_limit_mb = 100,
                      .conservative = 0.5,
                      .strict = 0.7,
                      .poll_seconds = 10};
  const char* tuning = std::getenv("BRINDLECOT_WEBKIT_TUNING");
  if (tuning != nullptr && std::string_view(tuning) == "off") {
    s.enabled = false;
  } else if (tuning != nullptr) {
    read_overrides(tuning, s);
  }
  return s;
}

}  // namespace shell
