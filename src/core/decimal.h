// Arbitrary-precision decimal amounts: an integer mantissa scaled by a power of ten.
#pragma once

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra {

// value = mantissa * 10^exponent, kept without trailing zeros in the mantissa (12.50 is
// 125e-1); equality and ordering compare values. Every value that Parse or the arithmetic
// gives reads back from its text: an operation whose exact result would not fails instead.
class Decimal {
 public:
  using Mantissa = boost::multiprecision::cpp_int;

  // Guards against texts such as "1e999999999" that would need huge powers of ten: the lowest
  // significant digit of a value lies between 10^-(kMaxExponent + kMaxDigits) and
  // 10^kMaxExponent.
  static constexpr int kMaxExponent = 100000;
  // Significant digits of a value; keeps parsing and arithmetic linear in practice.
  static constexpr size_t kMaxDigits = 4096;

  Decimal() = default;
  Decimal(int64_t value);  // NOLINT: amounts mix freely with integers
  Decimal(Mantissa mantissa, int exponent);

  // Optional sign (+ or -), digits with an optional fraction, optional exponent (e or E, with
  // an optional sign). At least one digit is required around the point: "1.", ".5" and "+1"
  // are accepted, "", ".", "1e", "0x1" and surrounding blanks are not.
  static Result<Decimal> Parse(std::string_view text);

  int Sign() const { return mantissa_.sign(); }
  bool IsZero() const { return mantissa_.is_zero(); }
  const Mantissa& mantissa() const { return mantissa_; }
  int exponent() const { return exponent_; }

  Decimal operator-() const { return Decimal(-mantissa_, exponent_); }
  Decimal Abs() const { return Decimal(abs(mantissa_), exponent_); }

  // The exact sum and product (the operators below are the usual spelling). They fail when
  // the result would have more than kMaxDigits significant digits or leave the exponent range.
  static Result<Decimal> Add(const Decimal& a, const Decimal& b);
  static Result<Decimal> Multiply(const Decimal& a, const Decimal& b);

  // The quotient rounded half away from zero to `places` fraction digits; fails on a zero
  // divisor and where the result would not read back (1 / 3 to 5 000 places).
  Result<Decimal> Divide(const Decimal& divisor, int places) const;
  // Rounded half away from zero to `places` fraction digits (negative places round to tens,
  // hundreds, ...; not beyond -kMaxExponent). A value that already has no more digits is
  // returned unchanged.
  Decimal Round(int places) const;

  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

  // Plain positional notation: no exponent, no trailing fraction zeros, "0" for zero, never
  // "-0". 12.50 -> "12.5", 1e3 -> "1000", 1.2e-3 -> "0.0012".
  std::string ToString() const;

 private:
  Mantissa mantissa_;
  int exponent_ = 0;
};

// a + b, a - b and a * b give a Result. Either side may be a Decimal, a Result of one or an
// integer, so a failure carries through a whole expression and is checked once:
//   Result<Decimal> total;  // zero
//   for (const Item& item : items) total += item.amount * item.count;
//   if (!total) return Fail(total.error());
template <class T>
concept DecimalOperand =
    std::same_as<T, Decimal> || std::same_as<T, Result<Decimal>> || std::integral<T>;

namespace decimal_internal {

template <class A, class B, class Operation>
Result<Decimal> Apply(const A& a, const B& b, Operation operation) {
  if constexpr (std::same_as<A, Result<Decimal>>) {
    if (!a) return std::unexpected(a.error());
    return Apply(*a, b, operation);
  } else if constexpr (std::same_as<B, Result<Decimal>>) {
    if (!b) return std::unexpected(b.error());
    return Apply(a, *b, operation);
  } else if constexpr (std::integral<A>) {
    return Apply(Decimal(Decimal::Mantissa(a), 0), b, operation);
  } else if constexpr (std::integral<B>) {
    return Apply(a, Decimal(Decimal::Mantissa(b), 0), operation);
  } else {
    return operation(a, b);
  }
}

}  // namespace decimal_internal

template <DecimalOperand A, DecimalOperand B>
Result<Decimal> operator+(const A& a, const B& b) {
  return decimal_internal::Apply(a, b, &Decimal::Add);
}
template <DecimalOperand A, DecimalOperand B>
Result<Decimal> operator-(const A& a, const B& b) {
  return decimal_internal::Apply(
      a, b, [](const Decimal& x, const Decimal& y) { return Decimal::Add(x, -y); });
}
template <DecimalOperand A, DecimalOperand B>
Result<Decimal> operator*(const A& a, const B& b) {
  return decimal_internal::Apply(a, b, &Decimal::Multiply);
}
template <DecimalOperand B>
Result<Decimal>& operator+=(Result<Decimal>& a, const B& b) {
  return a = a + b;
}
template <DecimalOperand B>
Result<Decimal>& operator-=(Result<Decimal>& a, const B& b) {
  return a = a - b;
}
template <DecimalOperand B>
Result<Decimal>& operator*=(Result<Decimal>& a, const B& b) {
  return a = a * b;
}

}  // namespace kvitra

template <>
struct fmt::formatter<kvitra::Decimal> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kvitra::Decimal& d, FormatContext& ctx) const {
    const std::string text = d.ToString();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
