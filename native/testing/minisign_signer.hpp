/*
 * Produces the text that a minisign verifier reads, from a key pair that lives as long as the
 * object. The public key file and the signatures carry the same key id, which is how a verifier
 * pairs them.
 */
#pragma once
// Test helper: a minisign key pair made on the spot, with public-key files
// and signatures in both forms (plain "Ed" and prehashed "ED").

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/crypto.hpp"

namespace testing_support {

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  explicit Signer(std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08") : key_id(std::move(id)) {
    // sodium_init() returns 1 when it has already run, so a second Signer in one process passes
    // too.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }

  std::string public_key_file() const {
    // The decoded key is 42 bytes: 2 of algorithm, 8 of id with the default, 32 of key. It says
    // "Ed" for both signature forms.
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key\n" + base::base64_encode(raw) + "\n";
  }

  std::string sign(const std::string& data, bool prehashed,
                   const std::string& trusted = "timestamp:1 file:pkg") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehashed) {
      // The prehashed form signs the 64-byte BLAKE2b hash in place of the data.
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    }
    std::string sig_line = std::string(prehashed ? "ED" : "Ed") + key_id +
                           std::string(reinterpret_cast<char*>(sig), 64);
    // The second signature covers the first one and the trusted comment's text, without its
    // "trusted comment: " label or newline, so changing either breaks it.
    std::string global_msg = std::string(reinterpret_cast<char*>(sig), 64) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" +
           base::base64_encode(sig_line) + "\ntrusted comment: " + trusted + "\n" +
           base::base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n";
  }
};

}  // namespace testing_support
