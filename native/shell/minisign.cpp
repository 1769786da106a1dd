/*
 * Decodes minisign key and signature texts and checks data against them with libsodium. Both texts
 * are cut into lines, and the base64 lines decode to fixed layouts whose sizes and algorithm
 * letters are tested before any byte is copied or compared. verify takes the key from
 * parse_public_key and checks two signatures in turn: one over the data, then one over the trusted
 * comment, which is returned only when both match.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/crypto.hpp"

namespace shell::minisign {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// The static makes libsodium start once, even with several threads. sodium_init returns 1 when it
// was already started, hence the test for >= 0.
bool init_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

base::Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string file(text);
  // Base64 has no spaces or colons, so this phrase can only occur in the plain form of the file.
  if (file.find("untrusted comment:") == std::string::npos) {
    // The base64 text of the whole file.
    auto decoded = base::base64_decode(trim(text));
    if (!decoded) return base::fail(std::string("the update public key is not valid base64"));
    file = *decoded;
  }
  auto lines = lines_of(file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) {
    return base::fail(std::string("the update public key is not a minisign public key"));
  }
  auto raw = base::base64_decode(trim(lines[1]));
  // 42 bytes: 2 algorithm letters, 8 of key id, 32 of Ed25519 key. The offsets 2 and 10 below
  // follow from this.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return base::fail(std::string("the update public key is not a minisign Ed25519 key"));
  }
  PublicKey key;
  std::copy_n(reinterpret_cast<const uint8_t*>(raw->data()) + 2, 8, key.key_id.begin());
  std::copy_n(reinterpret_cast<const uint8_t*>(raw->data()) + 10, 32, key.key.begin());
  return key;
}

base::Result<Verified, std::string> verify(std::string_view data, std::string_view signature_file,
                                           const PublicKey& key) {
  if (!init_sodium()) return base::fail(std::string("the signature library could not start"));
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0) {
    return base::fail(std::string("the signature is not a minisign signature"));
  }
  auto sig = base::base64_decode(trim(lines[1]));
  // 74 bytes: 2 algorithm letters, 8 of key id, 64 of signature, which therefore starts at offset
  // 10.
  if (!sig || sig->size() != 74)
    return base::fail(std::string("the signature is not a minisign signature"));
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return base::fail(std::string("the signature uses an unknown algorithm"));
  }
  // The key id only allows a clearer message for the wrong key; the proof is the signature check
  // below.
  if (!std::equal(key.key_id.begin(), key.key_id.end(),
                  reinterpret_cast<const uint8_t*>(sig->data()) + 2)) {
    return base::fail(std::string("the signature was made with another key"));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data()) + 10;

  int bad;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The output length is an input to BLAKE2b, so it must be the full 64 bytes; a shorter hash
    // would not be a prefix of this one.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    bad =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), key.key.data());
  }
  if (bad) return base::fail(std::string("the signature does not match the package"));

  // 17 is the length of "trusted comment: ". The rest is not trimmed, because the global signature
  // covers its exact bytes.
  const std::string trusted(lines[2].substr(17));
  auto global = base::base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return base::fail(std::string("the signature's trusted comment is not signed"));
  }
  // The signed message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one signature and stops it being moved to another.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data())) {
    return base::fail(std::string("the signature's trusted comment was altered"));
  }
  return Verified{trusted};
}

}  // namespace shell::minisign
