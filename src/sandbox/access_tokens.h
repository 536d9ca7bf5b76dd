// Access tokens of the sandbox's identity server. A token names its holder and its expiry and is
// signed with a secret the sandbox keeps, so tokens stay valid across restarts and need no table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace kvitra::sandbox {

struct TokenHolder {
  enum class Kind : char { kOperator = 'o', kTerminal = 't' };
  Kind kind = Kind::kOperator;
  uint64_t id = 0;  // the operator's id or the terminal's
  friend bool operator==(const TokenHolder&, const TokenHolder&) = default;
};

class AccessTokens {
 public:
  AccessTokens(std::string secret, const Clock& clock, std::chrono::seconds lifetime)
      : secret_(std::move(secret)), clock_(clock), lifetime_(lifetime) {}

  std::chrono::seconds Lifetime() const { return lifetime_; }
  std::string Issue(const TokenHolder& holder) const;
  // The holder of a token this sandbox signed and that has not expired.
  std::optional<TokenHolder> Verify(std::string_view token) const;
  // The same for an Authorization header ("Bearer " and the token).
  std::optional<TokenHolder> VerifyHeader(std::string_view authorization) const;

 private:
  std::string Sign(std::string_view text) const;

  std::string secret_;
  const Clock& clock_;
  std::chrono::seconds lifetime_;
};

}  // namespace kvitra::sandbox
