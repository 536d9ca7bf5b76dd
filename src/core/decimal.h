// Arbitrary-precision decimal amounts: an integer mantissa scaled by a power of ten.
#pragma once

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra {

// value = mantissa * 10^exponent. The representation is not normalised (12.50 keeps its
// trailing zero); equality and ordering compare values, so 12.5 == 12.50.
class Decimal {
 public:
  using Mantissa = boost::multiprecision::cpp_int;

  // Guards against texts such as "1e999999999" that would need huge powers of ten.
  static constexpr int kMaxExponent = 100000;
  // Significant digits accepted from text; keeps parsing and arithmetic linear in practice.
  static constexpr size_t kMaxDigits = 4096;

  Decimal() = default;
  Decimal(int64_t value) : mantissa_(value) {}  // NOLINT: amounts mix freely with integers
  Decimal(Mantissa mantissa, int exponent) : mantissa_(std::move(mantissa)), exponent_(exponent) {}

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
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }

  // The quotient rounded half away from zero to `places` fraction digits; fails on a zero
  // divisor.
  Result<Decimal> Divide(const Decimal& divisor, int places) const;
  // Rounded half away from zero to `places` fraction digits (negative places round to tens,
  // hundreds, ...). A value that already has no more digits is returned unchanged.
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

}  // namespace kvitra

template <>
struct fmt::formatter<kvitra::Decimal> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kvitra::Decimal& d, FormatContext& ctx) const {
    const std::string text = d.ToString();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
