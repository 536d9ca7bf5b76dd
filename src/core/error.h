// Error values returned by every fallible operation.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kvitra {

// What a caller may need to tell apart; most errors are just kGeneric.
enum class ErrorKind {
  kGeneric,
  kNotFound,
  kDuplicate,
  kInvalidInput,
  kTimeout,
};

struct Error {
  std::string message;  // the text shown to users, exactly as worded by the rule that failed
  ErrorKind kind = ErrorKind::kGeneric;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::kGeneric)
      : message(std::move(text)), kind(k) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kvitra
