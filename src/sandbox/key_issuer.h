// The central server's side of the key chain: RSA key pairs, encryption under a public key in
// pieces, and keys issued as the registration and refresh answers carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra::sandbox {

// One key as it travels in a KeyData answer (bytes, not yet hex).
struct IssuedKey {
  uint64_t id = 0;
  std::string enced_key;  // encrypted key
  std::string key_hash;   // MD5 of the clear key
  std::string encedHash;  // MD5 of enced_key
};

// A fresh RSA private key (exponent 65537) as PKCS#8 DER.
Result<std::string> NewRsaKeyDer(int bits);

// RSA PKCS#1 v1.5 encryption under the public half of `private_der`, in pieces of at most k - 11
// bytes, the k-byte results joined in order (empty input gives empty output).
Result<std::string> EncryptInPieces(std::string_view private_der, std::string_view clear);

// `clear` encrypted under `under_der`, with its MD5 values.
Result<IssuedKey> IssueKey(uint64_t id, std::string_view clear, std::string_view under_der);

// `n` bytes from the system's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

}  // namespace kvitra::sandbox
