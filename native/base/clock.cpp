/*
 * Reads the system clock as whole milliseconds or seconds since the epoch through one template, so
 * both share the clamp to 0 and drop fractions.
 */
#include "base/clock.hpp"

namespace base {

namespace {
template <class D>
int64_t since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<D>(d).count();
}
}  // namespace

int64_t now_ms() {
  return since_epoch<std::chrono::milliseconds>();
}
int64_t now_secs() {
  return since_epoch<std::chrono::seconds>();
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace base
