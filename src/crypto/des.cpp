#include "crypto/des.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

namespace kvitra {

Result<std::string> DesOfb(std::string_view key, std::string_view iv, std::string_view data) {
  if (key.size() != kDesKeySize || iv.size() != kDesIvSize)
    return Fail(
        fmt::format("triple DES needs a {}-byte key and an {}-byte IV", kDesKeySize, kDesIvSize));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ofb(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return Fail("triple DES set-up failed");
  std::string out(data.size(), '\0');
  // EVP lengths are int: feed large inputs in slices (OFB carries its state
  // across calls).
  constexpr size_t k_slice = 1 << 30;
  size_t done = 0;
  while (done < data.size()) {
    int n = static_cast<int>(std::min(k_slice, data.size() - done));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &written,
                          reinterpret_cast<const unsigned char*>(data.data() + done), n) != 1 ||
        written != n)
      return Fail("triple DES failed");
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace kvitra
