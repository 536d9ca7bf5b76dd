#include "sandbox/key_issuer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "crypto/digest.h"

namespace kvitra::sandbox {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("the system's random generator failed");
  return out;
}

Result<std::string> NewRsaKeyDer(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) return Fail("RSA key generation failed");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
  // With a null `der`, OpenSSL allocates the output itself, so it is copied and then released with
  // OPENSSL_free. A failed conversion leaves len at 0 and shares the error below.
  unsigned char* der = nullptr;
  int len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (len <= 0) return Fail("PKCS#8 encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> EncryptInPieces(std::string_view private_der, std::string_view clear) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(private_der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_der.size())),
              &EVP_PKEY_free);
  if (!key) return Fail("the RSA key does not parse");
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const size_t piece = k - 11;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return Fail("RSA encryption set-up failed");
  std::string out;
  for (size_t at = 0; at < clear.size(); at += piece) {
    size_t n = std::min(piece, clear.size() - at);
    std::string block(k, '\0');
    size_t len = k;
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                         reinterpret_cast<const unsigned char*>(clear.data() + at), n) != 1)
      return Fail("RSA encryption failed");
    out.append(block.data(), len);
  }
  return out;
}

Result<IssuedKey> IssueKey(uint64_t id, std::string_view clear, std::string_view under_der) {
  auto enced = EncryptInPieces(under_der, clear);
  if (!enced) return Fail(enced.error());
  IssuedKey key;
  key.id = id;
  key.enced_key = std::move(*enced);
  key.key_hash = HashMd5(clear);
  key.encedHash = HashMd5(key.enced_key);
  return key;
}

}  // namespace kvitra::sandbox
