/*
 * Parses PKCS#8 private keys with OpenSSL and decrypts data cut into modulus-sized blocks.
 * FromPkcs8 fixes the block size that DecryptBlocks later cuts by. KeyHolder goes through both
 * steps twice to open the working key: the transport key decrypts the master key, whose clear
 * bytes are parsed here in turn.
 */
#include "crypto/rsa.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kvitra {
namespace {

// The reason of the most recent OpenSSL error (the queue is cleared).
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // Keeps this error from being reported as the reason for a later failure. The reason text is
  // static in OpenSSL, so it outlives the clearing.
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

// Takes ownership of the key; copies of the object share it, and the last one frees it.
RsaPrivateKey::RsaPrivateKey(EVP_PKEY* key, size_t block_size)
    : key_(key, &EVP_PKEY_free), block_size_(block_size) {}

Result<RsaPrivateKey> RsaPrivateKey::FromPkcs8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Fail(fmt::format("invalid PKCS#8 private key: {}", OpenSslReason()));
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  // The new EVP_PKEY does not depend on info, so info is freed here for both outcomes.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Fail(fmt::format("invalid PKCS#8 private key: {}", OpenSslReason()));
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // No RsaPrivateKey owns the key yet, so this path must free it.
    EVP_PKEY_free(key);
    return Fail("private key is not an RSA key");
  }
  int bits = EVP_PKEY_get_bits(key);
  // Rounds up to whole bytes: 2048 bits give 256, 1025 bits give 129.
  return RsaPrivateKey(key, static_cast<size_t>(bits + 7) / 8);
}

Result<std::string> RsaPrivateKey::DecryptBlocks(std::string_view data) const {
  if (data.empty()) return std::string();
  const size_t k = block_size_;
  if (k == 0 || data.size() % k != 0)
    return Fail(fmt::format("encrypted key of {} bytes is not a whole number of {}-byte RSA blocks",
                            data.size(), k));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return Fail(fmt::format("RSA decryption set-up failed: {}", OpenSslReason()));
  // Newer OpenSSL answers a bad padding with random bytes unless told
  // otherwise; a bad block must be an error here. Older versions do not know
  // the parameter, which is fine.
  if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0) ERR_clear_error();

  std::string out;
  out.reserve(data.size());
  std::string block(k, '\0');
  for (size_t at = 0; at < data.size(); at += k) {
    // OpenSSL reads len as the room in the buffer and overwrites it with the clear length. Without
    // the reset, a short piece would shrink the room offered to the next one.
    size_t len = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data() + at), k) != 1)
      return Fail(fmt::format("RSA decryption error: {}", OpenSslReason()));
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte block yields at most 245; the
    // rest of the buffer is not output.
    out.append(block.data(), len);
  }
  return out;
}

}  // namespace kvitra
