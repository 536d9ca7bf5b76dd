/*
 * Issues and checks signed tokens of the form kind.id.expiry.signature. Issue signs the first
 * three parts with HMAC-SHA256, and Verify recomputes that signature before it reads any of them.
 * Nothing is stored per token, so a token ends only by its expiry or by a change of secret.
 */
#include "sandbox/access_tokens.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

#include "crypto/encoding.h"

namespace kvitra::sandbox {
namespace {

// The whole text must be a number: "12a" stops before the end and gives nullopt.
std::optional<int64_t> ToNumber(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string AccessTokens::Sign(std::string_view text) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string AccessTokens::Issue(const TokenHolder& holder) const {
  // For operator 0 at second 1000 with a lifetime of 300 seconds the signed text is "o.0.1300"; a
  // dot and 64 hex digits follow.
  std::string text = fmt::format("{}.{}.{}", static_cast<char>(holder.kind), holder.id,
                                 Seconds(clock_.Now() + lifetime_));
  return text + "." + Sign(text);
}

std::optional<TokenHolder> AccessTokens::Verify(std::string_view token) const {
  // The signature is hex and has no dot, so the last dot is where it begins.
  const size_t sign_at = token.rfind('.');
  if (sign_at == std::string_view::npos) return std::nullopt;
  const std::string_view text = token.substr(0, sign_at);
  const std::string expected = Sign(text);
  const std::string_view given = token.substr(sign_at + 1);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; its time does not depend on where they differ.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  // Signed by us, so well formed: kind, id, expiry.
  const size_t first = text.find('.');
  const size_t second = text.find('.', first + 1);
  if (first != 1 || second == std::string_view::npos) return std::nullopt;
  auto id = ToNumber(text.substr(first + 1, second - first - 1));
  auto expiry = ToNumber(text.substr(second + 1));
  // A token is already refused in the second that equals its expiry.
  if (!id || !expiry || *expiry <= Seconds(clock_.Now())) return std::nullopt;
  return TokenHolder{static_cast<TokenHolder::Kind>(text[0]), static_cast<uint64_t>(*id)};
}

std::optional<TokenHolder> AccessTokens::VerifyHeader(std::string_view authorization) const {
  constexpr std::string_view k_bearer = "Bearer ";
  if (!authorization.starts_with(k_bearer)) return std::nullopt;
  return Verify(authorization.substr(k_bearer.size()));
}

}  // namespace kvitra::sandbox
