/*
 * Wraps OpenSSL and the kernel's random source for hashing, signature checks and random bytes, and
 * converts binary data to and from base64 and hex by hand. A signature check builds a key from raw
 * coordinates, rewrites the raw signature as DER, and hands both to OpenSSL's digest-verify call.
 * Decoders and the random helper report failure through an empty optional, the signature check
 * through false. No state carries over between calls.
 */
#include "base/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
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

// These deleters let unique_ptr release OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The public key of an uncompressed P-256 point; null when the point is not on the curve.
std::unique_ptr<EVP_PKEY, PkeyFree> p256_public_key(std::string_view x, std::string_view y) {
  std::string point = "\x04";
  point.append(x).append(y);
  // The parameters hold pointers into `point` rather than copies, so it must stay alive and
  // unmodified until EVP_PKEY_fromdata returns. Length 0 makes OpenSSL measure the group name
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(SN_X9_62_prime256v1), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
  // The point is decoded onto the curve above; this checks it is not the point at infinity
  // and lies in range (P-256 has no cofactor to check).
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new(owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return owned;
}

}  // namespace

bool verify_p256(std::string_view x, std::string_view y, std::string_view message,
                 std::string_view signature) {
  // The fixed 32-byte reads at offsets 0 and 32 below rely on this size check.
  if (x.size() != 32 || y.size() != 32 || signature.size() != 64) return false;
  auto key = p256_public_key(x, y);
  if (!key) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(signature.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(s, 32, nullptr);
  BIGNUM* ss = BN_bin2bn(s + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of both numbers, so they are freed by hand only when
  // it was not reached or failed. BN_free accepts null.
  if (!sig || !r || !ss || ECDSA_SIG_set0(sig.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    return false;
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which must go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only an
  // exact 1 counts as valid.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string base64_encode(std::string_view data, B64 variant) {
  const bool url = variant == B64::Url || variant == B64::UrlUnpadded;
  const bool pad = variant == B64::Standard || variant == B64::Url;
  const char* alphabet = url ? kUrl : kStd;
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve 6 / 3 * 4 = 8 characters.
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
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with zero bits: "M" (0x4D) gives indexes 19
    // and 16, so "TQ", then "==" if padded.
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
  // A single left-over character carries 6 bits, too few for a byte.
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
    // At most 6 bits are pending before each character, so bits shifted out of the top were
    // already written. For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77,
    // "M".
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
  // Unsigned, so bytes from 0x80 up cannot give a negative index.
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts either letter case; empty text decodes to an empty string, not nullopt.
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
    // getrandom may return fewer bytes than asked, so the loop resumes at `done`; a call
    // interrupted by a signal is retried.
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

// On failure the partly filled buffer is dropped, so callers never receive it; length 0 yields an
// empty vector.
std::optional<Bytes> secure_random(size_t len) {
  Bytes b(len);
  if (!OsRandom::instance().fill(b.data(), len)) return std::nullopt;
  return b;
}

}  // namespace base
