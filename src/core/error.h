// Error values returned by every fallible operation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kvitra {

// What a caller may need to tell apart; most errors are just kGeneric.
enum class ErrorKind {
  kGeneric,
  kNotFound,
  kDuplicate,
  kInvalidInput,
  kNotAllowed,  // well-formed, but refused by a rule of safety (answered as the caller's fault)
  kTimeout,
  // The service cannot do it now (database or disk failing); nothing was decided, a retry may
  // succeed.
  kUnavailable,
  // A write that may or may not have been stored (its commit was not confirmed).
  kOutcomeUnknown,
  // A rule declines without anything failing (an empty lottery pool).
  kRefused,
};

struct Error {
  std::string message;  // the text shown to users, exactly as worded by the rule that failed
  ErrorKind kind = ErrorKind::kGeneric;
  // Set by the rules that judge a caller's input: a stable upper-case name a program can branch
  // on, and where a field is at fault a JSON Pointer into the posted document.
  std::string code;
  std::string path;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::kGeneric)
      : message(std::move(text)), kind(k) {}
};

// std::expected that may not be dropped: a caller that means to drop one says so with
// IgnoreError(). Everything else (construction from a value or std::unexpected, value(), error(),
// *, ->, has_value, comparisons) is std::expected's own.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // Drops the result on purpose: the failure, if any, changes nothing for the caller.
  void IgnoreError() const noexcept {}
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A rule's refusal of the caller's input: its code, its text and the field at fault (none: "").
inline Error Coded(std::string_view code, std::string_view message, std::string path = {}) {
  Error error{std::string(message), ErrorKind::kInvalidInput};
  error.code = code;
  error.path = std::move(path);
  return error;
}

inline std::unexpected<Error> Refuse(std::string_view code, std::string path,
                                     std::string_view message) {
  return std::unexpected<Error>(Coded(code, message, std::move(path)));
}

}  // namespace kvitra
