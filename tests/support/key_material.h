// Key material as the central server issues it, built at test time: a transport
// key, a master key encrypted in pieces under the transport key, a working key
// under the master key, and the MD5 values sent beside each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvitra::testing {

// One key as it travels in a KeyData answer (bytes, not yet hex).
struct IssuedKey {
  uint64_t id = 0;
  std::string encedKey;   // encrypted key
  std::string keyHash;    // MD5 of the clear key
  std::string encedHash;  // MD5 of encedKey
};

struct KeyMaterial {
  std::string transportDer;  // PKCS#8 DER of the 1024-bit transport key
  std::string masterDer;     // PKCS#8 DER of the clear master key
  std::string workingKey;    // 32 clear bytes: triple-DES key, then IV
  IssuedKey master;          // masterDer under the transport key
  IssuedKey working;         // workingKey under the master key
};

// A fresh RSA private key (exponent 65537) as PKCS#8 DER.
std::string NewRsaKeyDer(int bits);

// RSA PKCS#1 v1.5 encryption under the public half of `privateDer`, in pieces
// of at most k - 11 bytes, the k-byte results joined in order (empty input
// gives empty output).
std::string EncryptInPieces(std::string_view privateDer, std::string_view clear);

// `clear` encrypted under `underDer`, with its MD5 values.
IssuedKey IssueKey(uint64_t id, std::string_view clear, std::string_view underDer);

// The key as a KeyData object of the central server's answers: {"id":..,"key":"<hex>",..}.
std::string KeyDataJson(const IssuedKey& k);

// A whole chain. The RSA keys are generated once per test program and shared;
// each call gives a fresh working key with the given id unless `workingKey` is
// given.
KeyMaterial MakeKeyMaterial(uint64_t masterId = 11, uint64_t workingId = 42,
                            std::string workingKey = {});

}  // namespace kvitra::testing
