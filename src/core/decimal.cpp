#include "core/decimal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/ascii.h"

namespace kvitra {
namespace {

using Mantissa = Decimal::Mantissa;

Mantissa Pow10(int64_t n) {
  static const std::array<Mantissa, 40> k_small = [] {
    std::array<Mantissa, 40> table;
    table[0] = 1;
    for (size_t i = 1; i < table.size(); ++i) table[i] = table[i - 1] * 10;
    return table;
  }();
  if (n < int64_t(k_small.size())) return k_small[size_t(n)];
  return boost::multiprecision::pow(Mantissa(10), unsigned(n));
}

// Brings both mantissas to the smaller exponent so they can be added or compared.
std::pair<Mantissa, Mantissa> Align(const Decimal& a, const Decimal& b, int* exponent) {
  if (a.exponent() == b.exponent()) {
    *exponent = a.exponent();
    return {a.mantissa(), b.mantissa()};
  }
  if (a.exponent() > b.exponent()) {
    *exponent = b.exponent();
    return {a.mantissa() * Pow10(int64_t(a.exponent()) - b.exponent()), b.mantissa()};
  }
  *exponent = a.exponent();
  return {a.mantissa(), b.mantissa() * Pow10(int64_t(b.exponent()) - a.exponent())};
}

// num / den rounded half away from zero; den must not be zero.
Mantissa DivideRounded(const Mantissa& num, const Mantissa& den) {
  Mantissa quotient, remainder;
  boost::multiprecision::divide_qr(abs(num), abs(den), quotient, remainder);
  if (remainder * 2 >= abs(den)) ++quotient;
  return num.sign() * den.sign() < 0 ? Mantissa(-quotient) : quotient;
}

constexpr int64_t kMinExponent = -(int64_t(Decimal::kMaxExponent) + int64_t(Decimal::kMaxDigits));

// Decimal digits of a magnitude above zero.
int64_t DigitCount(const Mantissa& magnitude) {
  if (magnitude < Pow10(19)) {
    int64_t n = 1;
    for (auto v = magnitude.convert_to<uint64_t>(); v >= 10; v /= 10) ++n;
    return n;
  }
  // 2^(bits-1) <= magnitude < 2^bits: the estimate is off by at most one either way.
  int64_t n = int64_t(double(msb(magnitude)) * 0.30102999566398120) + 1;
  while (magnitude < Pow10(n - 1)) --n;
  while (magnitude >= Pow10(n)) ++n;
  return n;
}

// Moves the mantissa's trailing zeros into the exponent.
void StripTrailingZeros(Mantissa& mantissa, int64_t& exponent) {
  if (mantissa.is_zero()) {
    exponent = 0;
    return;
  }
  // Amounts nearly always fit in 64 bits, where the zeros come off without big-number division
  // (a quotient to 16 places ends in up to 16 of them).
  static const Mantissa k_native_min = std::numeric_limits<int64_t>::min() + 1;
  static const Mantissa k_native_max = std::numeric_limits<int64_t>::max();
  if (mantissa >= k_native_min && mantissa <= k_native_max) {
    int64_t native = mantissa.convert_to<int64_t>();
    if (native % 10 != 0) return;
    while (native % 100000000 == 0) {
      native /= 100000000;
      exponent += 8;
    }
    for (const auto& [power, zeros] : {std::pair{10000, 4}, std::pair{100, 2}, std::pair{10, 1}}) {
      if (native % power == 0) {
        native /= power;
        exponent += zeros;
      }
    }
    mantissa = native;
    return;
  }
  // In large steps first: a product or a quotient may end in thousands of zeros.
  static const Mantissa k_step = Pow10(19);
  Mantissa quotient, remainder;
  while (integer_modulus(mantissa, 10) == 0) {
    divide_qr(mantissa, k_step, quotient, remainder);
    if (!remainder.is_zero()) break;
    mantissa.swap(quotient);
    exponent += 19;
  }
  while (integer_modulus(mantissa, 10) == 0) {
    mantissa /= 10;
    ++exponent;
  }
}

std::unexpected<Error> TooManyDigits() {
  return Fail(
      fmt::format("decimal result has more than {} significant digits", Decimal::kMaxDigits),
      ErrorKind::kInvalidInput);
}

// mantissa * 10^exponent, or the reason its text would not read back.
Result<Decimal> Checked(Mantissa mantissa, int64_t exponent) {
  StripTrailingZeros(mantissa, exponent);
  if (mantissa.is_zero()) return Decimal();
  static const Mantissa k_digits_limit = Pow10(Decimal::kMaxDigits);
  static const Mantissa k_negative_digits_limit = -k_digits_limit;
  if (mantissa >= k_digits_limit || mantissa <= k_negative_digits_limit) return TooManyDigits();
  if (exponent > Decimal::kMaxExponent || exponent < kMinExponent) {
    return Fail("decimal result out of the exponent range", ErrorKind::kInvalidInput);
  }
  return Decimal(std::move(mantissa), int(exponent));
}

}  // namespace

Decimal::Decimal(int64_t value) : Decimal(Mantissa(value), 0) {}

Decimal::Decimal(Mantissa mantissa, int exponent) {
  int64_t normalised = exponent;
  StripTrailingZeros(mantissa, normalised);
  mantissa_ = std::move(mantissa);
  exponent_ = int(normalised);
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  auto invalid = [&] { return Fail("can't convert " + std::string(text) + " to decimal"); };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t int_begin = i;
  while (i < text.size() && IsAsciiDigit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_begin, i - int_begin);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_begin = ++i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
    frac_digits = text.substr(frac_begin, i - frac_begin);
  }
  if (int_digits.empty() && frac_digits.empty()) return invalid();
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i == text.size()) return invalid();
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
      exp = exp * 10 + (text[i] - '0');
      if (exp > kMaxExponent)
        return Fail("can't convert " + std::string(text) + " to decimal: exponent out of range");
    }
    if (exp_negative) exp = -exp;
  }
  if (i != text.size()) return invalid();

  // Significant digits only: leading zeros carry nothing, trailing zeros move the exponent.
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits).append(frac_digits);
  exp -= int64_t(frac_digits.size());
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal();
  const size_t last = digits.find_last_not_of('0');
  exp += int64_t(digits.size() - 1 - last);
  digits = digits.substr(first, last - first + 1);
  if (digits.size() > kMaxDigits) {
    return Fail("can't convert " + std::string(text.substr(0, 64)) +
                "... to decimal: too many digits");
  }
  if (exp > kMaxExponent || exp < -(kMaxExponent + int64_t(kMaxDigits))) {
    return Fail("can't convert " + std::string(text) + " to decimal: exponent out of range");
  }
  Mantissa mantissa(digits);
  if (negative) mantissa = -mantissa;
  return Decimal(std::move(mantissa), int(exp));
}

Result<Decimal> Decimal::Add(const Decimal& a, const Decimal& b) {
  if (a.IsZero()) return b;
  if (b.IsZero()) return a;
  if (a.exponent_ != b.exponent_) {
    // The lower lowest digit stays, and with the top digits two places or more apart the
    // higher one loses at most one place: a sum that wide is refused before it is built.
    const int64_t top_a = a.exponent_ + DigitCount(abs(a.mantissa_)) - 1;
    const int64_t top_b = b.exponent_ + DigitCount(abs(b.mantissa_)) - 1;
    const int64_t lowest = std::min(a.exponent_, b.exponent_);
    if (std::abs(top_a - top_b) >= 2 &&
        std::max(top_a, top_b) - lowest > int64_t(Decimal::kMaxDigits)) {
      return TooManyDigits();
    }
  }
  int exponent = 0;
  auto [x, y] = Align(a, b, &exponent);
  return Checked(x + y, exponent);
}

Result<Decimal> Decimal::Multiply(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return Decimal();
  return Checked(a.mantissa_ * b.mantissa_, int64_t(a.exponent_) + b.exponent_);
}

Result<Decimal> Decimal::Divide(const Decimal& divisor, int places) const {
  if (divisor.IsZero()) return Fail("decimal division by zero");
  if (std::abs(int64_t(places)) > -kMinExponent) {
    return Fail("decimal places out of range", ErrorKind::kInvalidInput);
  }
  if (IsZero()) return Decimal();
  // (m1 * 10^e1) / (m2 * 10^e2) * 10^places = m1 / m2 * 10^shift
  const int64_t shift = int64_t(exponent_) - divisor.exponent_ + places;
  Mantissa quotient = shift >= 0 ? DivideRounded(mantissa_ * Pow10(shift), divisor.mantissa_)
                                 : DivideRounded(mantissa_, divisor.mantissa_ * Pow10(-shift));
  return Checked(std::move(quotient), -int64_t(places));
}

Decimal Decimal::Round(int places) const {
  if (IsZero()) return Decimal();
  if (exponent_ >= -places) return *this;
  const int64_t drop = -int64_t(places) - exponent_;
  // Below half a unit of the place kept: no need to build the huge power of ten.
  if (drop > DigitCount(abs(mantissa_))) return Decimal();
  return Decimal(DivideRounded(mantissa_, Pow10(drop)), -places);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.Sign(), sb = b.Sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  int exponent = 0;
  auto [x, y] = Align(a, b, &exponent);
  const int c = x.compare(y);
  return c <=> 0;
}

std::string Decimal::ToString() const {
  if (IsZero()) return "0";
  std::string digits = Mantissa(abs(mantissa_)).str();
  std::string out;
  if (Sign() < 0) out.push_back('-');
  if (exponent_ >= 0) {
    out.append(digits).append(size_t(exponent_), '0');
    return out;
  }
  const size_t frac = size_t(-int64_t(exponent_));
  if (digits.size() <= frac) {
    out.append("0.").append(frac - digits.size(), '0').append(digits);
  } else {
    out.append(digits, 0, digits.size() - frac).append(".").append(digits, digits.size() - frac);
  }
  // Drop trailing fraction zeros, and the point itself if nothing is left after it.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace kvitra
