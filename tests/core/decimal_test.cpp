/*
 * Checks exact decimal arithmetic from text to text: parsing, printing, comparing, calculating,
 * rounding and dividing. Most tests walk a table of inputs and compare printed results, so they
 * also fix the one plain form a value is written in. Parsing and arithmetic return a Result,
 * because both refuse values with too many digits or too large an exponent. A refused step stays
 * refused through the rest of an expression, so a caller can check once at the end.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kvitra {
namespace {

// Text that does not parse fails the test and yields zero, so the remaining checks still run.
Decimal D(std::string_view text) {
  auto d = Decimal::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(DecimalTest, ParsesAndPrintsPlainNotation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"0.000", "0"},
      {"-0.0e5", "0"},
      {"12.50", "12.5"},
      {"12.5", "12.5"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"1.2e-3", "0.0012"},
      {"-1.2E-3", "-0.0012"},
      {"100", "100"},
      {"1.0", "1"},
      {"+7", "7"},
      {"1.", "1"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"007.10", "7.1"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"0.1e1", "1"},
      {"25e-1", "2.5"},
      {"1e-20", "0.00000000000000000001"},
  };
  // The table shows the printed form: no exponent, no plus sign, no needless zeros on either side,
  // and no minus on zero. Text and fmt output must agree.
  for (const auto& c : cases) {
    auto d = Decimal::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message;
    EXPECT_EQ(d->ToString(), c.out) << c.in;
    EXPECT_EQ(fmt::format("{}", *d), c.out);
  }
}

TEST(DecimalTest, RejectsMalformedText) {
  // Spaces are not trimmed, and a digit is needed somewhere: "1." and ".5" parse, "." does not.
  for (const char* in :
       {"",   " ",  "-",    "+",     ".",   "1e",  "1e+", "e5",  "1.2.3",    "1,5",
        " 1", "1 ", "0x10", "1e5.5", "abc", "--1", "1-",  "NaN", "Infinity", "\"1\""}) {
    auto d = Decimal::Parse(in);
    EXPECT_FALSE(d.has_value()) << in;
  }
  EXPECT_EQ(Decimal::Parse("abc").error().message, "can't convert abc to decimal");
}

TEST(DecimalTest, HugeExponentsAndDigitCountsAreRefused) {
  EXPECT_FALSE(Decimal::Parse("1e999999999").has_value());
  EXPECT_FALSE(Decimal::Parse("1e-999999999999999999999").has_value());
  EXPECT_FALSE(Decimal::Parse(std::string(5000, '7')).has_value());
  // Zeros are not significant digits.
  EXPECT_EQ(D("0.0000000000" + std::string(5000, '0') + "1000").ToString().size(),
            5013u);  // "0." + 5010 zeros + "1"
  EXPECT_TRUE(Decimal::Parse("1e100000").has_value());
}

// Found by fuzzing: results grew past what parsing accepts, so an amount written could not be
// read back (and writing it took seconds). Such results are refused; all others read back.
TEST(DecimalTest, ResultsReadBackAsThemselves) {
  // Adding these gives 4,096 ones and a zero. The limit is 4,096 significant digits, so the sum
  // just fits: 1e4095 + 1 also has 4,096 digits and passes, while 1e4096 + 1 has one more and is
  // refused.
  const std::string sevens(4096, '7'), threes(4096, '3');
  const struct {
    std::string a;
    char operation;
    std::string b;
    bool fits;
  } cases[] = {
      {"99999", '+', ".99e-100000", false},  // 100 007 digits
      {"99999", '-', ".99e-100000", false},
      {"99999", '*', ".99e-100000", true},
      {"1e100000", '+', "1e100000", true},
      {"1e100000", '*', "1e100000", false},  // the exponent is 200 000
      {"1e-100000", '*', "1e-4096", true},
      {"1e-100000", '*', "1e-4097", false},
      {sevens, '+', threes, true},   // 1111…10: the trailing zero is no significant digit
      {sevens, '*', threes, false},  // 8 192 digits
      {"2e2048", '*', "5e2048", true},
      {"0." + std::string(4095, '9'), '+', "1e-4095", true},  // carries up to a single 1
      {"1e4095", '+', "1", true},
      {"1e4096", '+', "1", false},
      {"-1e4096", '+', "1e4096", true},  // cancels to zero
  };
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    const Result<Decimal> result = c.operation == '+' ? a + b : c.operation == '-' ? a - b : a * b;
    const std::string name = c.a.substr(0, 12) + " " + c.operation + " " + c.b.substr(0, 12);
    ASSERT_EQ(result.has_value(), c.fits) << name;
    if (!result) {
      EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput) << name;
      continue;
    }
    // Printing and parsing again must give the same value, even at the smallest exponent the table
    // accepts, -104096 from 1e-100000 times 1e-4096.
    const auto back = Decimal::Parse(result->ToString());
    EXPECT_TRUE(back && *back == *result) << name;
  }
  // A quotient is refused in the same way; one that ends early fits at any number of places.
  EXPECT_FALSE(D("1").Divide(D("3"), 5000).has_value());
  EXPECT_EQ(D("1e100000").Divide(D("2"), 2)->ToString(), "5" + std::string(99999, '0'));
  // The quotient ends after three places, so the 100,000 allowed are not filled with zeros. One
  // third at 5,000 places needs 5,000 digits and is refused.
  EXPECT_EQ(D("1").Divide(D("8"), 100000)->ToString(), "0.125");
  // Rounding to the highest place; far above the value, without building its power of ten.
  EXPECT_TRUE(D("9e99999").Round(-100000).ToString() == "1" + std::string(100000, '0'));
  // 4e99999 is less than half of the place rounded to, so it drops to zero, while 9e99999 above
  // goes up to 1e100000.
  EXPECT_TRUE(D("4e99999").Round(-100000).IsZero());
  EXPECT_TRUE(D("4e5").Round(-100000).IsZero());
}

// A failure carries through an expression and is checked once at its end.
TEST(DecimalTest, ResultsCombineInExpressions) {
  // A default Result holds zero, so it can start a sum: 0.2 + 0.4 + 0.6 gives 1.2.
  Result<Decimal> total;
  for (const char* amount : {"0.1", "0.2", "0.3"}) total += D(amount) * 2;
  EXPECT_EQ(total, D("1.2"));
  total -= 1;
  EXPECT_EQ(total, D("0.2"));
  total *= D("1e100000") * D("1e100000");
  EXPECT_FALSE(total.has_value());
  // Adding to a failed total does not start it afresh; the error from the multiplication is still
  // the one reported below.
  total += 1;
  EXPECT_FALSE(total.has_value());
  EXPECT_EQ(total.error().message, "decimal result out of the exponent range");
  EXPECT_EQ(2 - D("0.5") * 3, D("0.5"));
}

TEST(DecimalTest, ComparesExactly) {
  EXPECT_EQ(D("0.1") + D("0.2"), D("0.3"));
  EXPECT_NE(D("0.1") + D("0.2"), D("0.30000001"));
  EXPECT_EQ(D("12.50"), D("12.5"));
  EXPECT_EQ(D("1e2"), Decimal(100));
  EXPECT_LT(D("-1"), D("-0.5"));
  EXPECT_LT(D("-0.5"), Decimal());
  EXPECT_LT(D("0.99999999999999999999"), Decimal(1));
  EXPECT_GT(D("1e-30"), Decimal());
  EXPECT_GT(D("100"), D("99.999"));
  EXPECT_EQ(D("-0"), Decimal());
  EXPECT_EQ(D("0.000").Sign(), 0);
  EXPECT_TRUE(D("0e7").IsZero());
  EXPECT_EQ(D("-3.1").Sign(), -1);
}

TEST(DecimalTest, Arithmetic) {
  EXPECT_EQ((D("112") - D("2"))->ToString(), "110");
  EXPECT_EQ((D("0.1") * D("0.2"))->ToString(), "0.02");
  EXPECT_EQ((D("-1.5") * D("2"))->ToString(), "-3");
  EXPECT_EQ((D("1e3") + D("0.001"))->ToString(), "1000.001");
  EXPECT_EQ((D("5") - D("5.00"))->ToString(), "0");
  Result<Decimal> sum;
  // Ten times 0.1 is exactly 1 here, which binary floating point does not give.
  for (int i = 0; i < 10; ++i) sum += D("0.1");
  EXPECT_EQ(sum, Decimal(1));
  EXPECT_EQ((-D("2.5")).ToString(), "-2.5");
  EXPECT_EQ(D("-2.5").Abs().ToString(), "2.5");
}

// A half moves away from zero on both sides, so 2.345 becomes 2.35 and -2.345 becomes -2.35.
// Negative places round left of the point: 125 at -1 gives 130.
TEST(DecimalTest, RoundsHalfAwayFromZero) {
  const struct {
    const char* in;
    int places;
    const char* out;
  } cases[] = {
      {"2.345", 2, "2.35"},
      {"-2.345", 2, "-2.35"},
      {"0.005", 2, "0.01"},
      {"-0.005", 2, "-0.01"},
      {"2.344", 2, "2.34"},
      {"-2.344", 2, "-2.34"},
      {"0.0049", 2, "0"},
      {"10.18", 2, "10.18"},
      {"1.5", 0, "2"},
      {"-1.5", 0, "-2"},
      {"0.5", 0, "1"},
      {"125", -1, "130"},
      {"10.1818181818181818", 2, "10.18"},
      {"1e3", 2, "1000"},
      {"0.0000005", 6, "0.000001"},
      {"9.995", 2, "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).ToString(), c.out) << c.in << " to " << c.places;
  }
}

// The last place is rounded by the same rule: -1 / -8 is 0.125 and becomes 0.13. A quotient too
// small for the places asked for, such as 1 / 1e40, is plain zero.
TEST(DecimalTest, DividesToPlaces) {
  const struct {
    const char* a;
    const char* b;
    int places;
    const char* out;
  } cases[] = {
      {"112", "110", 16, "1.0181818181818182"},
      {"110", "11", 16, "10"},
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 16, "-0.6666666666666667"},
      {"2", "-3", 2, "-0.67"},
      {"-1", "-8", 2, "0.13"},
      {"1e20", "1e-5", 16, "10000000000000000000000000"},
      {"0", "7", 16, "0"},
      {"0.5", "1", 0, "1"},
      {"1", "1e40", 16, "0"},
  };
  for (const auto& c : cases) {
    auto q = D(c.a).Divide(D(c.b), c.places);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->ToString(), c.out) << c.a << " / " << c.b;
  }
  // A zero divisor, however it is written, gives a failed Result.
  EXPECT_FALSE(D("1").Divide(D("0.00"), 16).has_value());
  // The worked tax example: 112 / 110 * 10, to the cent.
  auto unit = D("112").Divide(Decimal(110), 16);
  // Rounding to the cent comes last: 1.0181818181818182 * 10 rounds to 10.18, whereas a quotient
  // cut to two places first would give 1.02 * 10 = 10.20.
  EXPECT_EQ((*unit * 10)->Round(2).ToString(), "10.18");
}

}  // namespace
}  // namespace kvitra
