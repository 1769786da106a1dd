#pragma once
// Small, dependency-light encoders and digests shared by every module.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest sha256(const uint8_t* data, size_t len);

enum class B64 { Standard, StandardUnpadded, Url, UrlUnpadded };
std::string base64_encode(std::string_view data, B64 variant = B64::Standard);
inline std::string base64_encode(const Bytes& b, B64 v = B64::Standard) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), v);
}
// Accepts padded and unpadded input of the given alphabet; nullopt on any
// character outside it or on an impossible length.
std::optional<std::string> base64_decode(std::string_view text, bool url_alphabet = false);

std::string hex_encode(std::string_view data);
inline std::string hex_encode(const uint8_t* p, size_t n) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}
std::optional<std::string> hex_decode(std::string_view text);

// Whether `signature`, the 64-byte r ‖ s form that WebCrypto's ECDSA gives,
// is a valid ECDSA P-256 signature with SHA-256 of `message` under the
// public point (`x`, `y`), each 32 bytes big-endian. False for a point off
// the curve and for any part of the wrong size.
bool verify_p256(std::string_view x, std::string_view y, std::string_view message,
                 std::string_view signature);

// The operating system's cryptographically secure random source. Behind an
// interface so tests can make it fail or be predictable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // False when the source could not fill the buffer.
  virtual bool fill(uint8_t* out, size_t len) = 0;
};

class OsRandom final : public RandomSource {
 public:
  bool fill(uint8_t* out, size_t len) override;
  static OsRandom& instance();
};

// Convenience over OsRandom; throws nothing, returns nullopt on failure.
std::optional<Bytes> secure_random(size_t len);

}  // namespace base
