// Key material as the central server issues it, built at test time: a transport
// key, a master key encrypted in pieces under the transport key, a working key
// under the master key, and the MD5 values sent beside each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/key_issuer.h"

namespace kvitra::testing {

using sandbox::IssuedKey;

struct KeyMaterial {
  std::string transport_der;  // PKCS#8 DER of the 1024-bit transport key
  std::string master_der;     // PKCS#8 DER of the clear master key
  std::string working_key;    // 32 clear bytes: triple-DES key, then IV
  IssuedKey master;           // master_der under the transport key
  IssuedKey working;          // working_key under the master key
};

// The sandbox's key issuing, failing the test program (by exception) where it fails.
std::string NewRsaKeyDer(int bits);
std::string EncryptInPieces(std::string_view private_der, std::string_view clear);
IssuedKey IssueKey(uint64_t id, std::string_view clear, std::string_view under_der);

// The key as a KeyData object of the central server's answers: {"id":..,"key":"<hex>",..}.
std::string KeyDataJson(const IssuedKey& k);

// A whole chain. The RSA keys are generated once per test program and shared;
// each call gives a fresh working key with the given id unless `working_key` is
// given.
KeyMaterial MakeKeyMaterial(uint64_t master_id = 11, uint64_t working_id = 42,
                            std::string working_key = {});

}  // namespace kvitra::testing
