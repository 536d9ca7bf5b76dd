#include "crypto/digest.h"

#include <openssl/evp.h>

#include "core/log.h"
#include "crypto/encoding.h"

namespace kvitra {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only on allocation failure, after which nothing sensible
  // can be done.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) len = 0;
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Fetched once: OpenSSL 3 looks an algorithm up by name at every digest it is not given fetched.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

}  // namespace

std::string HashMd5(std::string_view data) {
  static const EVP_MD* const md = Fetched("MD5", EVP_md5());
  return Digest(md, data);
}
std::string HashMD5Hex(std::string_view data) { return HexEncode(HashMd5(data)); }
std::string HashSHA1Hex(std::string_view data) {
  static const EVP_MD* const md = Fetched("SHA1", EVP_sha1());
  return HexEncode(Digest(md, data));
}
std::string HashSha256Hex(std::string_view data) {
  static const EVP_MD* const md = Fetched("SHA256", EVP_sha256());
  return HexEncode(Digest(md, data));
}

bool HashMD5Check(std::string_view data, std::string_view hash) {
  std::string sum = HashMd5(data);
  if (hash.size() == 16 && hash == sum) return true;
  log::Debug("MD5: {} = {} | {} = {}", HexEncode(sum), HexEncode(hash), 16, hash.size());
  return false;
}

}  // namespace kvitra
