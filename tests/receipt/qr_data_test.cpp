// The QR text: element encodings, the collected elements, the shuffle, and the whole text read
// back as the central server reads it.
#include "receipt/qr_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config/keyed_rows.h"
#include "core/log_setup.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace kvitra::receipt {
namespace {

// Takes byte values instead of a string literal because a literal turned into a std::string ends
// at its first zero byte, and many expected encodings here contain 0x00.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Dereferences the parse result unchecked, so the text must be a valid decimal number.
Decimal Amount(std::string_view text) { return *Decimal::Parse(text); }

// Keeps the order and any repeated tags, so comparing two results compares the order of the
// elements as well as their presence.
std::vector<uint64_t> Tags(const std::vector<TLV>& elements) {
  std::vector<uint64_t> tags;
  for (const TLV& e : elements) tags.push_back(e.GetTag());
  return tags;
}

TEST(QrEncoding, AmountsTinsVersionDatesAndTypes) {
  for (auto [text, bytes] : {std::pair{"1234.5", Bytes({0x12, 0x34, 0xD5})},
                             {"100", Bytes({0x01, 0x00})},
                             {"0.5", Bytes({0x00, 0xD5})},
                             {"12.50", Bytes({0x12, 0xD5})},
                             {"0", Bytes({0x00})},
                             {"1e3", Bytes({0x10, 0x00})}}) {
    auto element = amountTLV(Amount(text), 0x48);
    ASSERT_TRUE(element) << text;
    EXPECT_EQ(*element, TLV(0x48, bytes)) << text;
  }
  EXPECT_FALSE(amountTLV(Amount("-0.5"), 0x48));

  EXPECT_EQ(convertTIN("12345678901"), Bytes({0xF1, 0x23, 0x45, 0x67, 0x89, 0x01}));
  EXPECT_EQ(convertTIN("123456789012"), Bytes({0x12, 0x34, 0x56, 0x78, 0x90, 0x12}));
  EXPECT_EQ(convertTIN("12345678901234")->size(), 7u);
  EXPECT_FALSE(convertTIN("1234567890G"));

  EXPECT_EQ(versionTLV(), TLV(0x45, Bytes({0x3D, 0x2D, 0x50})));
  const std::string id(33, '7');
  auto packed_id = DigitString('D', id);
  ASSERT_TRUE(packed_id);
  EXPECT_EQ(*packed_id, "\xD7" + std::string(16, '\x77'));

  const CivilTime t{.year = 2024, .month = 3, .day = 5, .hour = 14, .minute = 7, .second = 9};
  EXPECT_EQ(QrDateTime(t), Bytes({0x24, 0x03, 0x05, 0x14, 0x07, 0x09}));
  EXPECT_EQ(QrDate(t), Bytes({0x24, 0x03, 0x05}));

  EXPECT_EQ(QrTypeByte("B2C_RECEIPT"), Bytes({0}));
  EXPECT_EQ(QrTypeByte("B2B_RECEIPT"), Bytes({1}));
  EXPECT_EQ(QrTypeByte("B2C_INVOICE"), Bytes({2}));
  EXPECT_EQ(QrTypeByte("B2B_INVOICE"), Bytes({3}));
  EXPECT_EQ(QrTypeByte("b2c_receipt"), "");
}

// The first two characters go in as plain bytes, and the digits after the first space are packed
// two to a byte. In "ABC 12345678 x" the C and everything after the second space are ignored.
TEST(QrEncoding, LotteryIsTwoPrefixBytesAndPackedDigits) {
  EXPECT_EQ(lotteryTLV("AB 00001234"), TLV(0x47, "AB" + Bytes({0x00, 0x00, 0x12, 0x34})));
  EXPECT_EQ(lotteryTLV("ABC 12345678 x"), TLV(0x47, "AB" + Bytes({0x12, 0x34, 0x56, 0x78})));
  // Rejected are a prefix shorter than two characters, a missing or empty number, a doubled space,
  // an odd count of digits and a character that is not a digit.
  for (const char* bad :
       {"", "A 12345678", " 12345678", "AB", "AB ", "AB  12345678", "AB 1234567", "AB 1234567X"})
    EXPECT_FALSE(lotteryTLV(bad)) << bad;
}

// The smallest valid receipt, which other tests copy and change. Both taxes are zero, once as "0"
// and once as "0.00", so neither gets an element. The id has 33 digits, the odd length that
// packing behind a one-digit prefix needs.
QrFields PlainB2C() {
  return QrFields{
      .id = "012345678901007098390000010000123",
      .totalAmount = Amount("1234.5"),
      .totalVAT = Amount("0"),
      .totalCityTax = Amount("0.00"),
      .date = {.year = 2024, .month = 3, .day = 5, .hour = 14, .minute = 7, .second = 9},
      .type = "B2C_RECEIPT",
      .merchantTin = "12345678901",
      .lottery = "AB 00001234"};
}

TEST(QrElements, CollectedInTheirOrderOptionalOnesOnlyWhenPresent) {
  auto plain = CollectQrElements(PlainB2C());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(Tags(*plain), (std::vector<uint64_t>{0x45, 0x46, 0x48, 0x4B, 0x4C, 0x4D, 0x47}));

  QrFields full = PlainB2C();
  full.totalVAT = Amount("112.23");
  full.totalCityTax = Amount("22.45");
  full.has_report_month = true;
  full.type = "B2B_INVOICE";
  full.customerTin = "123456789012";
  full.consumerNo = "88001122";
  full.invoiceId = "012345678901007098390000110000123";
  full.inactiveId = "012345678901007098390000210000123";
  auto all = CollectQrElements(full);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(Tags(*all), (std::vector<uint64_t>{0x45, 0x46, 0x48, 0x49, 0x4A, 0x4B, 0x56, 0x4C, 0x4D,
                                               0x51, 0x50, 0x53, 0x54, 0x47}));
  EXPECT_EQ((*all)[3].GetValue(), Bytes({0x11, 0x2D, 0x23}));
  EXPECT_EQ((*all)[6].GetValue(), Bytes({0x24, 0x03, 0x05}));  // the day of issue
  EXPECT_EQ((*all)[10].GetValue(), "88001122");                // as text, not packed
}

TEST(QrElements, UnpackableFieldFailsNamingIt) {
  struct Case {
    void (*change)(QrFields&);
    std::string message;
  } cases[] = {
      {[](QrFields& f) { f.id = "01234567890100709839000001000012"; },
       "receipt.id field's value cannot be packed into the QR data: odd length hex string"},
      {[](QrFields& f) { f.invoiceId = "0123X"; },
       "receipt.invoiceId field's value cannot be packed into the QR data: invalid hex byte 0x58 "
       "at offset 5"},
      {[](QrFields& f) { f.totalAmount = Amount("-1"); },
       "receipt.totalAmount field's value cannot be packed into the QR data: negative amount -1"},
      {[](QrFields& f) { f.merchantTin = "1234567890Z"; },
       "receipt.merchantTin field's value cannot be packed into the QR data: invalid hex byte "
       "0x5a at offset 11"},
      {[](QrFields& f) { f.lottery = "AB12345678"; },
       "receipt.lottery field's value cannot be packed into the QR data: the lottery text has no "
       "number after a space"},
  };
  for (const auto& c : cases) {
    QrFields f = PlainB2C();
    c.change(f);
    auto elements = CollectQrElements(f);
    ASSERT_FALSE(elements) << c.message;
    EXPECT_EQ(elements.error().message, c.message);
  }
}

TEST(QrShuffle, EveryOrderAboutEquallyOften) {
  testing::ManualClock clock;
  SeededRandom random(clock);
  std::map<std::vector<uint64_t>, int> seen;
  constexpr int k_runs = 6000;
  for (int i = 0; i < k_runs; ++i) {
    std::vector<TLV> elements{TLV(1, ""), TLV(2, ""), TLV(3, "")};
    ShuffleQrElements(elements, random);
    ++seen[Tags(elements)];
  }
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, count] : seen) {
    EXPECT_GT(count, k_runs / 6 - 150);
    EXPECT_LT(count, k_runs / 6 + 150);
  }
}

class QrTextTest : public testing::KeyedRowsTest {
 protected:
  testing::ManualClock clock_;
  // Must stay declared after clock_: members are initialised in the order of declaration, and this
  // one is built from the clock.
  SeededRandom random_{clock_};
};

TEST_F(QrTextTest, DecimalTextOfTheKeyedEnvelopeOpensToTheShuffledElements) {
  testing::LogCapture log;
  log::SetLevel(log::Level::kDebug);
  auto text = BuildQrText(PlainB2C(), *keys_, random_);
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(std::all_of(text->begin(), text->end(), ::isdigit));
  EXPECT_NE(text->front(), '0');
  EXPECT_TRUE(log.Contains("QR Date: 240305140709"));
  EXPECT_TRUE(log.Contains("rawQrData: 65"));
  EXPECT_TRUE(log.Contains("encQrData: "));

  uint64_t asked = 0;
  auto content = OpenQrText(*text, [&](uint64_t id, std::string_view data) -> Result<std::string> {
    asked = id;
    return Seal(std::string(data));
  });
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(asked, 42u);
  EXPECT_EQ(content->key_id, 42u);

  auto expected = *CollectQrElements(PlainB2C());
  auto by_tag = [](const TLV& a, const TLV& b) { return a.GetTag() < b.GetTag(); };
  std::vector<TLV> got = content->elements;
  std::sort(got.begin(), got.end(), by_tag);
  std::sort(expected.begin(), expected.end(), by_tag);
  EXPECT_EQ(got, expected);

  // A second text of the same receipt holds the same elements in another order.
  auto again = OpenQrText(*BuildQrText(PlainB2C(), *keys_, random_), *keys_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(Tags(again->elements), Tags(content->elements));
}

TEST_F(QrTextTest, UnreadableTextsAndAMissingKeySayWhy) {
  auto text = BuildQrText(PlainB2C(), *keys_, random_);
  ASSERT_TRUE(text);
  for (const char* bad : {"", "12a4", "-123"}) {
    auto content = OpenQrText(bad, *keys_);
    ASSERT_FALSE(content) << bad;
    EXPECT_EQ(content.error().message, "QR text is not a decimal number of at most 20000 digits");
  }
  // 12345 is 0x3039: tag 0x30 with a length of 0x39, or 57, and no bytes after it.
  EXPECT_EQ(OpenQrText("12345", *keys_).error().message,
            "QR text: tlv: value is shorter than its length");

  // The text was built under key 42 and stays as it is. Opened with the new key it yields no
  // element 0x65, and the message names the key written in the text, not the current one.
  ReplaceWorkingKey(43, std::string(32, '\x5a'));
  auto other_key = OpenQrText(*text, *keys_);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message, "QR text: no content 0x65 under working key 42");

  SetWorkingKey(BrokenWorkingKey());
  auto no_key = BuildQrText(PlainB2C(), *keys_, random_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "security key is broken");
}

TEST_F(QrTextTest, ReceiptQrDataFromItsFields) {
  Receipt r;
  r.id = "012345678901007098390000010000123";
  r.type = ReceiptType::kB2cReceipt;
  r.totalAmount = Amount("1234.5");
  r.merchantTin = "12345678901";
  r.consumerNo = "";
  r.lottery = "AB 00001234";
  r.date = JsonDate(PlainB2C().date);
  ASSERT_TRUE(qrData(r, *keys_, random_));
  ASSERT_TRUE(r.qrData);
  auto content = OpenQrText(*r.qrData, *keys_);
  ASSERT_TRUE(content) << content.error().message;
  auto expected = *CollectQrElements(PlainB2C());
  for (const TLV& e : expected)
    EXPECT_TRUE(std::find(content->elements.begin(), content->elements.end(), e) !=
                content->elements.end())
        << e.GetTag();
  EXPECT_EQ(content->elements.size(), expected.size());

  r.id.pop_back();  // 32 characters
  r.qrData.reset();
  auto failed = qrData(r, *keys_, random_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "receipt.id field's value cannot be packed into the QR data: odd length hex string");
  EXPECT_FALSE(r.qrData);
}

}  // namespace
}  // namespace kvitra::receipt
