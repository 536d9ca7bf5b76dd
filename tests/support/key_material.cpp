#include "support/key_material.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "crypto/digest.h"
#include "crypto/encoding.h"

namespace kvitra::testing {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PkeyPtr ParseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("test key does not parse");
  return key;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace

std::string NewRsaKeyDer(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key.get()), &PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) throw std::runtime_error("PKCS#8 encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string EncryptInPieces(std::string_view privateDer, std::string_view clear) {
  PkeyPtr key = ParseDer(privateDer);
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const size_t piece = k - 11;
  CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throw std::runtime_error("RSA encryption set-up failed");
  std::string out;
  for (size_t at = 0; at < clear.size(); at += piece) {
    size_t n = std::min(piece, clear.size() - at);
    std::string block(k, '\0');
    size_t len = k;
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                         reinterpret_cast<const unsigned char*>(clear.data() + at), n) != 1)
      throw std::runtime_error("RSA encryption failed");
    out.append(block.data(), len);
  }
  return out;
}

std::string KeyDataJson(const IssuedKey& k) {
  return fmt::format(R"({{"id":{},"key":"{}","hash":"{}","encedHash":"{}"}})", k.id,
                     HexEncode(k.encedKey), HexEncode(k.keyHash), HexEncode(k.encedHash));
}

IssuedKey IssueKey(uint64_t id, std::string_view clear, std::string_view underDer) {
  IssuedKey key;
  key.id = id;
  key.encedKey = EncryptInPieces(underDer, clear);
  key.keyHash = HashMD5(clear);
  key.encedHash = HashMD5(key.encedKey);
  return key;
}

KeyMaterial MakeKeyMaterial(uint64_t masterId, uint64_t workingId, std::string workingKey) {
  // RSA generation is the slow part; one pair of keys serves the whole test
  // program.
  static std::once_flag once;
  static std::string transport, master;
  std::call_once(once, [] {
    transport = NewRsaKeyDer(1024);
    master = NewRsaKeyDer(1024);
  });
  KeyMaterial m;
  m.transportDer = transport;
  m.masterDer = master;
  m.workingKey = workingKey.empty() ? RandomBytes(32) : std::move(workingKey);
  m.master = IssueKey(masterId, m.masterDer, m.transportDer);
  m.working = IssueKey(workingId, m.workingKey, m.masterDer);
  return m;
}

}  // namespace kvitra::testing
