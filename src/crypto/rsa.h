// RSA private keys in PKCS#8 DER form and the block-wise PKCS#1 v1.5 decryption
// of the key chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kvitra {

class RsaPrivateKey {
 public:
  // Parses PKCS#8 DER; refuses keys that are not RSA.
  static Result<RsaPrivateKey> FromPkcs8(std::string_view der);

  // Modulus length in bytes: (bits + 7) / 8.
  size_t BlockSize() const { return block_size_; }

  // Decrypts consecutive pieces of BlockSize() bytes (RSAES-PKCS1-v1_5) and
  // joins the clear parts in order. Empty input gives empty output; input that
  // is not a whole number of blocks is refused; the first piece that fails to
  // decrypt fails the whole call.
  Result<std::string> DecryptBlocks(std::string_view data) const;

 private:
  RsaPrivateKey(EVP_PKEY* key, size_t block_size);

  std::shared_ptr<EVP_PKEY> key_;
  size_t block_size_ = 0;
};

}  // namespace kvitra
