#include "outbox/telemetry.hpp"

#include <cstdlib>
#include <mutex>

#include "base/crypto.hpp"
#include "base/trace.hpp"

namespace outbox {

namespace {
// Fixed for the life of the installation; only makes the hash unlinkable to
// a plain SHA-256 of the id.
constexpr std::string_view kSalt = "bc-ob-1";
static_assert(kSalt.size() == 7);
std::mutex salt_mu;
}  // namespace

void init_telemetry(bool to_stderr) {
  std::optional<base::trace::Filter> filter;
  if (const char* env = std::getenv(kFilterEnv); env) filter = base::trace::Filter::parse(env);
  if (!filter) filter = base::trace::Filter::parse(kDefaultFilter);
  base::trace::install(std::move(*filter), to_stderr);
}

std::string hash_conversation_id(std::string_view conversation_id) {
  std::string input;
  {
    std::lock_guard lk(salt_mu);
    input.assign(kSalt);
  }
  input.append(conversation_id);
  auto digest = base::sha256(input);
  return base::hex_encode(digest.data(), 8);
}

}  // namespace outbox
