/*
 * Computes SHA-256 digests through OpenSSL, converts bytes to and from base64 and hex, and draws
 * random bytes from the kernel. The encoders take arbitrary bytes, zero bytes included. The
 * decoders return nullopt for bad input, not the part decoded so far. The functions keep no state
 * between calls.
 */
#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

namespace base {

Sha256Digest sha256(const uint8_t* data, size_t len) {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

// Reads three bytes as one 24-bit number and writes it as four 6-bit digits: "Man" is 0x4D616E and
// becomes "TWFu".
std::string base64_encode(std::string_view data, B64 variant) {
  const bool url = variant == B64::Url || variant == B64::UrlUnpadded;
  const bool pad = variant == B64::Standard || variant == B64::Url;
  const char* alphabet = url ? kUrl : kStd;
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes can be left. They are shifted to the top of the 24 bits and the gap is filled
  // with zeros: "M" gives the digits 19 and 16, so "TQ", or "TQ==" with padding.
  const size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = p[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over holds 6 bits, too few for a byte, so no input encodes to this length.
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [url_alphabet](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_alphabet ? '-' : '+')) return 62;
    if (c == (url_alphabet ? '_' : '/')) return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc, since at most 12 are pending at once. For "TQ" the 12
    // bits give "M", and the 4 left over are not written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string hex_encode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a negative char would give a negative index after the shift.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool OsRandom::fill(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from where it stopped.
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

OsRandom& OsRandom::instance() {
  static OsRandom r;
  return r;
}

std::optional<Bytes> secure_random(size_t len) {
  Bytes b(len);
  if (!OsRandom::instance().fill(b.data(), len)) return std::nullopt;
  return b;
}

}  // namespace base
