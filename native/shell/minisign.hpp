#pragma once
// Verification of minisign signatures (Ed25519), as used for update
// packages. Both forms are accepted: "Ed" signs the file itself, "ED" signs
// its BLAKE2b-512 hash (prehashed, minisign's default for large files).
// The trusted comment is covered by a second, global signature.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Parses a public-key file ("untrusted comment: …" line, then the base64
// key line) or the base64 text of such a file (how build profiles carry it).
base::Result<PublicKey, std::string> parse_public_key(std::string_view text);

struct Verified {
  std::string trusted_comment;
};

// Checks `signature_file` (the text of a .minisig file) over `data`.
base::Result<Verified, std::string> verify(std::string_view data, std::string_view signature_file,
                                           const PublicKey& key);

}  // namespace shell::minisign
