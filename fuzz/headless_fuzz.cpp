// Feeds arbitrary bytes, as lines, to the headless reader and the
// dispatcher. Every line must produce exactly one well-formed answer line
// and nothing may crash.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "shell/bridge/headless.hpp"

using base::json;
using shell::ChannelArg;
using shell::Optional;
using shell::Required;

namespace {

// The runtime is declared first because the dispatcher is built on it, and members are destroyed
// in reverse order, so it also outlives the dispatcher.
struct Harness {
  base::Runtime runtime;
  shell::Dispatcher dispatcher{runtime};

  Harness() {
    // One command per kind of argument conversion the product uses.
    dispatcher.add(
        "strings",
        [](std::string a, std::optional<std::string> b) { return shell::ok(a + b.value_or("")); },
        Required<std::string>{"key"}, Optional<std::string>{"value"});
    dispatcher.add(
        "numbers",
        [](int64_t a, uint32_t b, uint64_t c) {
          return shell::ok(json{a, b, c});
        },
        Required<int64_t>{"from"}, Required<uint32_t>{"limit"}, Required<uint64_t>{"big"});
    dispatcher.add(
        "values",
        [](json v, std::optional<std::vector<std::string>> s) {
          // An absent list and an empty one both give n as 0.
          return shell::ok(json{{"v", v}, {"n", s ? s->size() : 0}});
        },
        Required<json>{"args"}, Optional<std::vector<std::string>>{"states"});
    dispatcher.add(
        "stream",
        [](std::shared_ptr<shell::Channel> ch, bool flag) {
          // Sends on the channel before answering, so a command that emits an event is exercised
          // as well.
          ch->send(flag);
          return shell::ok();
        },
        ChannelArg{"onEvent"}, Required<bool>{"flag"});
    // Covers the error path with an object, not a plain string, as the error.
    dispatcher.add("fails", [] { return shell::err(json{{"kind", "NoSessionContext"}}); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by all inputs, which keeps each one cheap. The handlers keep no state of
  // their own between calls. It is never deleted, so no destructor runs at exit.
  static Harness* h = new Harness();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::ostringstream out;
  // The bridge and its output are new for each input, so the check below sees only the lines this
  // input caused.
  shell::HeadlessBridge bridge(h->dispatcher, out);
  std::istringstream in(input);
  bridge.run(in);
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    // accept reports bad JSON as false without throwing; the abort is what makes the fuzzer record
    // the input as a crash.
    if (!json::accept(line)) std::abort();
  }
  return 0;
}
