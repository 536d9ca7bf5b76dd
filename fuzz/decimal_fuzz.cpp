// Decimal parsing and arithmetic against exact rational arithmetic. Input: two numbers and a
// count of places, one per line.
#include <re2/re2.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "core/decimal.h"
#include "fuzz_check.h"

namespace {

using kvitra::Decimal;
using Integer = boost::multiprecision::cpp_int;
using Rational = boost::multiprecision::cpp_rational;

// Exponents beyond this are left to the parser's own limits: exact arithmetic on them is slow.
constexpr int kCheckedExponent = 1000;

// Boost 1.81 divides a rational by an integer wrongly (1 / 1000 gives 1), so only rationals meet.
Rational Scale(const Rational& value, int64_t exponent) {
  const Rational power(boost::multiprecision::pow(Integer(10), unsigned(std::abs(exponent))));
  return exponent >= 0 ? Rational(value * power) : Rational(value / power);
}

Rational ValueOf(const Decimal& d) { return Scale(Rational(d.mantissa()), d.exponent()); }

// value rounded half away from zero to `places` fraction digits.
Rational RoundHalfAway(const Rational& value, int places) {
  const Rational scaled = Scale(abs(value), places);
  const Integer n = numerator(scaled), d = denominator(scaled);
  Integer whole = n / d;
  if (2 * (n % d) >= d) ++whole;
  return Scale(Rational(value < 0 ? Integer(-whole) : whole), -places);
}

// The text's value by the number grammar, read independently of Decimal::Parse; nullopt when
// the text is no number or its exponent is too large to check.
std::optional<Rational> Reference(std::string_view text, bool* grammatical) {
  static const RE2 k_number(R"(([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?)");
  std::string sign, whole, fraction, exponent;
  *grammatical = RE2::FullMatch(text, k_number, &sign, &whole, &fraction, &exponent) &&
                 !(whole.empty() && fraction.empty());
  if (!*grammatical) return std::nullopt;
  const size_t nonzero = exponent.find_first_not_of("+-0");
  if (nonzero != std::string::npos && exponent.size() - nonzero > 6) return std::nullopt;
  const int64_t shift = (exponent.empty() ? 0 : std::stoll(exponent)) - int64_t(fraction.size());
  if (std::abs(shift) > kCheckedExponent) return std::nullopt;
  std::string digits = whole + fraction;
  digits.erase(0, digits.find_first_not_of('0'));  // a leading 0 would read as octal
  const Rational value = Scale(Rational(Integer(digits.empty() ? "0" : digits)), shift);
  return sign == "-" ? Rational(-value) : value;
}

// Significant digits of a value known exactly (a decimal fraction whose places the checked
// exponents bound).
size_t SignificantDigits(const Rational& value) {
  std::string digits = numerator(Scale(abs(value), 4 * kCheckedExponent)).str();
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits.size();
}

// Every result is written plainly and reads back as itself; its value is checked when known.
void CheckResult(const Decimal& result, const std::optional<Rational>& expected) {
  FUZZ_CHECK(!expected || ValueOf(result) == *expected);
  static const RE2 k_plain(R"(-?(0|[1-9]\d*)(\.\d*[1-9])?)");
  const std::string text = result.ToString();
  FUZZ_CHECK(RE2::FullMatch(text, k_plain) && text != "-0");
  const auto back = Decimal::Parse(text);
  FUZZ_CHECK(back && *back == result);
}

// A result is either refused because it would not read back, or checked as above. The operands'
// exponents are bounded where the value is known, so only a digit count can refuse it then.
void CheckResult(const kvitra::Result<Decimal>& result, const std::optional<Rational>& expected) {
  if (result) return CheckResult(*result, expected);
  FUZZ_CHECK(result.error().kind == kvitra::ErrorKind::kInvalidInput);
  FUZZ_CHECK(!expected || *expected == 0 || SignificantDigits(*expected) > Decimal::kMaxDigits);
}

std::optional<Decimal> ParseChecked(std::string_view text, std::optional<Rational>* value) {
  bool grammatical = false;
  *value = Reference(text, &grammatical);
  auto parsed = Decimal::Parse(text);
  if (!grammatical) {
    FUZZ_CHECK(!parsed);
    return std::nullopt;
  }
  if (!parsed) {
    // Only the documented limits refuse a well-formed number.
    const std::string& why = parsed.error().message;
    FUZZ_CHECK(why.ends_with("exponent out of range") || why.ends_with("too many digits"));
    FUZZ_CHECK(!*value || text.size() > Decimal::kMaxDigits);
    return std::nullopt;
  }
  CheckResult(*parsed, *value);
  return *parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    const size_t end = input.find('\n');
    line = input.substr(0, end);
    input = end == input.npos ? std::string_view() : input.substr(end + 1);
  }
  std::optional<Rational> ra, rb;
  const auto a = ParseChecked(lines[0], &ra);
  const auto b = ParseChecked(lines[1], &rb);
  if (!a || !b) return 0;
  const bool exact = ra && rb;  // both values known
  int places = 2;
  std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), places);
  places = std::clamp(places, -20, 40);

  const auto known = [&](auto reference) -> std::optional<Rational> {
    if (!exact) return std::nullopt;
    return reference();
  };
  CheckResult(*a + *b, known([&] { return Rational(*ra + *rb); }));
  CheckResult(*a - *b, known([&] { return Rational(*ra - *rb); }));
  CheckResult(*a * *b, known([&] { return Rational(*ra * *rb); }));
  FUZZ_CHECK(!exact || ((*a < *b) == (*ra < *rb) && (*a == *b) == (*ra == *rb)));
  CheckResult(a->Round(places), known([&] { return RoundHalfAway(*ra, places); }));
  const auto quotient = a->Divide(*b, places);
  if (b->IsZero()) {
    FUZZ_CHECK(!quotient);
  } else {
    CheckResult(quotient, known([&] { return RoundHalfAway(*ra / *rb, places); }));
  }
  return 0;
}
