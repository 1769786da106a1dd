// Feeds arbitrary bytes, as a streamed answer cut in two at a place the
// first byte picks, to the event-stream decoder. Nothing may crash, every
// event must be well formed, and a failed decoding sends nothing more.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/sse.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_event(const base::json& e) {
  check(e.is_object() && e.contains("type") && e["type"].is_string());
  const auto& type = e["type"].get_ref<const std::string&>();
  if (type == "delta") check(e["text"].is_string());
  if (type.starts_with("tool_use_")) {
    check(e["index"].is_number_integer());
    if (type == "tool_use_delta") {
      check(e["json"].is_string() && !e["json"].get_ref<const std::string&>().empty());
    } else {
      check(e["id"].is_string() && !e["id"].get_ref<const std::string&>().empty());
      check(e["name"].is_string() && !e["name"].get_ref<const std::string&>().empty());
    }
    if (type == "tool_use_stop") check(e["input"].is_object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed = false;
  size_t after_failure = 0;
  std::optional<gateway::SseParser> parser;
  parser.emplace(std::nullopt, [&](const base::json& e) {
    check_event(e);
    if (failed) ++after_failure;
  });
  const auto feed = [&](std::string_view piece) {
    parser->push(piece);
    failed = failed || parser->failure().has_value();
  };
  feed(bytes.substr(0, std::min(cut, bytes.size())));
  if (cut < bytes.size()) feed(bytes.substr(cut));
  parser->finish();
  check(after_failure == 0);
  if (parser->failure()) check(!parser->failure()->empty());
  return 0;
}
