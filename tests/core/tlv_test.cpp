/*
 * Pins down the TLV wire format in both directions: elements built in memory must serialize to
 * exact byte strings, and NewTlvFromArray must turn bytes back into an element plus the number of
 * bytes it consumed. Expected bytes are written out by hand through Bytes, so an error shared by
 * encoder and decoder still shows. Malformed input must give an empty result, while empty input
 * counts as a valid, empty element.
 */
#include "core/tlv.h"

#include <gtest/gtest.h>

namespace kvitra {
namespace {

// Values are given as 0 to 255 and narrowed to one char each. Appending keeps zero bytes, which a
// C string literal would end at.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(TlvTest, EncodesPrimitiveAndConstructedElements) {
  EXPECT_EQ(TLV(0x41, Bytes({1, 2, 3})).ToByteArray(), Bytes({0x41, 3, 1, 2, 3}));
  EXPECT_EQ(TLV(0x41, "").ToByteArray(), Bytes({0x41, 0}));
  // The parent's length of 5 is the size of its encoded children: 3 bytes for 0x41 with one value
  // byte, 2 for the empty 0x42.
  TLV parent(0x61, std::vector<TLV>{TLV(0x41, Bytes({0xAA})), TLV(0x42, "")});
  EXPECT_EQ(parent.ToByteArray(), Bytes({0x61, 5, 0x41, 1, 0xAA, 0x42, 0}));
  // A tag of 0 has no tag bytes at all.
  EXPECT_EQ(TLV(0, "x").ToByteArray(), Bytes({1, 'x'}));
  // Multi-byte tags are written big-endian without leading zeros.
  EXPECT_EQ(TLV(0x9F02, Bytes({5})).ToByteArray(), Bytes({0x9F, 0x02, 1, 5}));
}

TEST(TlvTest, UsesLongLengthFormFrom127Bytes) {
  // In the long form the first length byte is 0x80 plus the number of big-endian length bytes
  // after it: 300 is 0x012C, hence 0x82 0x01 0x2C. The encoder already uses it at 127, which the
  // short form could still hold.
  struct Case {
    size_t length;
    std::string header;
  } cases[] = {
      {126, Bytes({0x41, 126})},
      {127, Bytes({0x41, 0x81, 0x7F})},
      {255, Bytes({0x41, 0x81, 0xFF})},
      {300, Bytes({0x41, 0x82, 0x01, 0x2C})},
      {70000, Bytes({0x41, 0x83, 0x01, 0x11, 0x70})},
  };
  for (const auto& c : cases) {
    const std::string value(c.length, 'v');
    const std::string encoded = TLV(0x41, value).ToByteArray();
    EXPECT_EQ(encoded, c.header + value) << c.length;
    auto decoded = NewTlvFromArray(encoded);
    ASSERT_TRUE(decoded) << c.length;
    EXPECT_EQ(decoded->element.GetValue(), value);
    EXPECT_EQ(decoded->consumed, encoded.size());
  }
}

TEST(TlvTest, DecodesConstructedElementWithChildren) {
  auto decoded = NewTlvFromArray(Bytes({0x61, 5, 0x41, 1, 0xAA, 0x42, 0, 0xFF, 0xFF}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->consumed, 7u);  // trailing bytes are not looked at
  const TLV& e = decoded->element;
  EXPECT_TRUE(e.IsConstructed());
  // A constructed element keeps its content in Elements(), so its own value stays empty.
  EXPECT_EQ(e.GetValue(), "");
  ASSERT_EQ(e.Elements().size(), 2u);
  EXPECT_EQ(e.Elements()[0], TLV(0x41, Bytes({0xAA})));
  EXPECT_EQ(e.Elements()[1], TLV(0x42, ""));
  ASSERT_NE(e.Find(0x42), nullptr);
  EXPECT_EQ(e.Find(0x43), nullptr);
  EXPECT_EQ(e.ToByteArray(), Bytes({0x61, 5, 0x41, 1, 0xAA, 0x42, 0}));
}

TEST(TlvTest, AcceptsEitherLengthFormAndMultiByteTags) {
  const std::string value(127, 'z');
  auto short_form = NewTlvFromArray(Bytes({0x41, 0x7F}) + value);
  auto long_form = NewTlvFromArray(Bytes({0x41, 0x81, 0x7F}) + value);
  ASSERT_TRUE(short_form && long_form);
  EXPECT_EQ(short_form->element, long_form->element);
  EXPECT_EQ(short_form->consumed, 129u);

  // The low five bits of 0x9F are all set, which announces another tag byte; 0x02 has its top bit
  // clear and ends the tag. Bit 0x20 of 0x9F is clear, so the element is primitive.
  auto two_byte_tag = NewTlvFromArray(Bytes({0x9F, 0x02, 0x01, 0x05}));
  ASSERT_TRUE(two_byte_tag);
  EXPECT_EQ(two_byte_tag->element.GetTag(), 0x9F02u);
  EXPECT_FALSE(two_byte_tag->element.IsConstructed());
  EXPECT_EQ(two_byte_tag->element.GetValue(), Bytes({5}));
  EXPECT_EQ(two_byte_tag->consumed, 4u);

  // 0x80 announces zero length bytes and is read as length 0, not as an indefinite length.
  auto zero_length = NewTlvFromArray(Bytes({0x41, 0x80}));
  ASSERT_TRUE(zero_length);
  EXPECT_EQ(zero_length->consumed, 2u);
}

TEST(TlvTest, EmptyInputGivesEmptyElement) {
  // Success with nothing consumed means that a loop advancing by consumed must check for the end
  // of its input itself.
  auto decoded = NewTlvFromArray("");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->consumed, 0u);
  EXPECT_EQ(decoded->element, TLV());
}

TEST(TlvTest, RejectsTruncatedInput) {
  const std::string cases[] = {
      Bytes({0x41}),                          // no length byte
      Bytes({0x41, 0x05, 0x01, 0x02}),        // value shorter than its length
      Bytes({0x9F}),                          // ends inside a multi-byte tag
      Bytes({0x9F, 0x82}),                    // still inside the tag
      Bytes({0x41, 0x82, 0x01}),              // ends inside the long length
      Bytes({0x61, 0x04, 0x41, 0x05, 1, 2}),  // child reaches past its parent's value
      Bytes({0x41, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),  // absurd length
  };
  for (const auto& input : cases) {
    EXPECT_FALSE(NewTlvFromArray(input)) << ::testing::PrintToString(input);
  }
}

TEST(TlvTest, RejectsHostileNesting) {
  // Constructed elements nested 200 deep must fail cleanly rather than exhaust the stack.
  std::string nested = Bytes({0x41, 0});
  // Each round adds a 4-byte header, so the input ends at 802 bytes and two length bytes are
  // enough throughout. All lengths are correct, which leaves the depth as the only ground for
  // refusal.
  for (int i = 0; i < 200; ++i) {
    nested = Bytes({0x61, 0x82, int(nested.size() >> 8), int(nested.size() & 0xFF)}) + nested;
  }
  EXPECT_FALSE(NewTlvFromArray(nested));
}

}  // namespace
}  // namespace kvitra
