#include "base/ulid.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/clock.hpp"

namespace base {

namespace {
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}

std::string ulid_from(uint64_t unix_ms, const uint8_t random80[10]) {
  // 128 bits = 48-bit time || 80-bit randomness, written as 26 base32 digits
  // (the first digit holds only 3 bits).
  uint8_t bytes[16];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bytes[6 + i] = random80[i];
  std::string out(26, '0');
  // Walk the 130-bit big-endian view (two leading zero bits) five bits at a time.
  for (int d = 0; d < 26; ++d) {
    int bit = d * 5 - 2;  // bit offset into the 128-bit value
    int v = 0;
    for (int k = 0; k < 5; ++k) {
      int b = bit + k;
      int set = 0;
      if (b >= 0) set = (bytes[b / 8] >> (7 - b % 8)) & 1;
      v = (v << 1) | set;
    }
    out[d] = kCrockford[v];
  }
  return out;
}

std::string new_ulid(RandomSource& rng) {
  return new_ulid(rng, now_ms());
}

std::string new_ulid(RandomSource& rng, int64_t unix_ms) {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint8_t last_random[10] = {};
  uint64_t now = static_cast<uint64_t>(unix_ms < 0 ? 0 : unix_ms);
  uint8_t r[10] = {};
  std::lock_guard lk(mu);
  if (now <= last_ms) {
    now = last_ms;
    std::copy(std::begin(last_random), std::end(last_random), r);
    // 80-bit increment; on the (astronomically unlikely) overflow, move on
    // to the next millisecond.
    int i = 9;
    while (i >= 0 && ++r[i] == 0) --i;
    if (i < 0) {
      ++now;
      rng.fill(r, sizeof r);
    }
  } else {
    rng.fill(r, sizeof r);
    r[0] &= 0x7F;  // leave room to increment without running out within a millisecond
  }
  last_ms = now;
  std::copy(std::begin(r), std::end(r), last_random);
  return ulid_from(now, r);
}

std::optional<int64_t> ulid_time_ms(const std::string& text) {
  if (!is_ulid(text)) return std::nullopt;
  uint64_t ms = 0;
  for (size_t i = 0; i < 10; ++i) {
    const char* at = std::strchr(kCrockford, text[i]);
    ms = (ms << 5) | static_cast<uint64_t>(at - kCrockford);
  }
  return static_cast<int64_t>(ms);
}

std::optional<std::string> ulid_uuid(const std::string& text) {
  if (!is_ulid(text)) return std::nullopt;
  // 26 digits of 5 bits = 130 bits, of which the first two are zero.
  uint8_t bytes[16] = {};
  int bit = -2;
  for (char c : text) {
    int v = static_cast<int>(std::strchr(kCrockford, c) - kCrockford);
    for (int k = 4; k >= 0; --k, ++bit) {
      if (bit >= 0 && ((v >> k) & 1)) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool is_ulid(const std::string& text) {
  if (text.size() != 26 || text[0] > '7') return false;
  for (char c : text) {
    bool ok = false;
    for (const char* p = kCrockford; *p; ++p) ok |= (*p == c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace base
