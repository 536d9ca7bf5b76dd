// The authority's own readers against fixed bytes, and against the service's writers: the two
// were written apart, so agreeing on random data says both follow the format.
#include "sandbox/authority_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/des.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"

namespace kvitra::sandbox::codec {
namespace {

// Checks the sandbox's byte-level readers: TLV elements, Base64, packed amounts and digits, key
// ids, MD5 and triple DES. Fixed inputs carry hand-worked results, and each reader of a format
// also gets malformed input it must refuse. Generated data then goes through the service's crypto
// functions and must come out the same here. The tests share no state; the byte lists are built as
// strings by length, so zero bytes inside them survive.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(AuthorityCodecTest, ReadsCanonicalTlvAndRefusesEverythingElse) {
  auto nested = ReadElement(Bytes({0x61, 0x05, 0x41, 0x01, 0xAA, 0x42, 0x00}));
  ASSERT_TRUE(nested) << nested.error().message;
  ASSERT_EQ(nested->children.size(), 2u);
  EXPECT_EQ(nested->children[0].value, Bytes({0xAA}));
  EXPECT_EQ(nested->Child(0x42)->value, "");
  auto long_tag = ReadElement(Bytes({0x9F, 0x02, 0x01, 0x05}));
  ASSERT_TRUE(long_tag);
  EXPECT_EQ(long_tag->tag, 0x9F02u);
  std::string long127 = Bytes({0x41, 0x81, 0x7F}) + std::string(127, 'x');
  ASSERT_TRUE(ReadElement(long127));
  EXPECT_EQ(ReadElement(long127)->value.size(), 127u);

  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } refused[] = {
      {"127 in the short form", Bytes({0x41, 0x7F}) + std::string(127, 'x'), "short form"},
      {"5 in the long form", Bytes({0x41, 0x81, 0x05, 1, 2, 3, 4, 5}), "long form"},
      {"leading zero length byte", Bytes({0x41, 0x82, 0x00, 0x80}) + std::string(128, 'x'),
       "leading zero"},
      {"value shorter than its length", Bytes({0x41, 0x05, 0x01, 0x02}), "past the end"},
      {"child past its parent", Bytes({0x61, 0x04, 0x41, 0x05, 1, 2}), "past the end"},
      {"bytes after the element", Bytes({0x41, 0x00, 0x00}), "follow"},
      {"empty", "", "ends inside a tag"},
  };
  for (const auto& c : refused) {
    auto e = ReadElement(c.bytes);
    ASSERT_FALSE(e) << c.name;
    EXPECT_NE(e.error().message.find(c.reason), std::string::npos)
        << c.name << ": " << e.error().message;
  }
}

TEST(AuthorityCodecTest, AgreesWithTheServicesWritersOnRandomData) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i * 37 + 11));
  // The sizes sit around the 8-byte DES block: empty, one under, exact, one over, and 1001, which
  // is 125 blocks and one byte.
  for (size_t n : {0, 1, 7, 8, 9, 100, 1001}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>((i * 131 + n) & 0xFF));
    EXPECT_EQ(DecodeBase64(Base64Encode(data)).value(), data) << n;
    EXPECT_EQ(Md5Hex(data), HashMD5Hex(data)) << n;
    auto ours = TripleDesOfb(key, data);
    ASSERT_TRUE(ours);
    // The 32 bytes are a 24-byte key followed by the 8-byte starting vector; one byte less is
    // refused below.
    EXPECT_EQ(*ours, DesOfb(key.substr(0, 24), key.substr(24), data).value()) << n;
  }
  EXPECT_FALSE(TripleDesOfb(key.substr(1), "x"));
}

TEST(AuthorityCodecTest, ReadsBase64DecimalsAndPackedFormsStrictly) {
  // In "Zh==" the last letter leaves bits set that no byte uses; "Zg==" is the one accepted
  // spelling of that byte.
  for (const char* bad : {"Zm9v\r\nYmFy", "Zm9vY", "Zm9vYm=", "Zm9%", "Zh=="})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  EXPECT_EQ(DecimalToBytes("26881").value(), Bytes({0x69, 0x01}));
  for (const char* bad : {"", "0123", "12a"}) EXPECT_FALSE(DecimalToBytes(bad)) << bad;
  // The nibble D stands for the decimal point. An odd count of nibbles gets a 0 in front, so 0.5
  // is 0, D, 5 and becomes 00 D5, while plain digits are filled with D instead.
  EXPECT_EQ(PackedAmount("1234.5").value(), Bytes({0x12, 0x34, 0xD5}));
  EXPECT_EQ(PackedAmount("100").value(), Bytes({0x01, 0x00}));
  EXPECT_EQ(PackedAmount("0.5").value(), Bytes({0x00, 0xD5}));
  EXPECT_EQ(PackedDigits("123").value(), Bytes({0xD1, 0x23}));
  EXPECT_EQ(ReadKeyId(Bytes({0x01, 0x00})).value(), 256u);
  EXPECT_EQ(ReadKeyId("").value(), 0u);
  EXPECT_FALSE(ReadKeyId(Bytes({0x00, 0x01})));
}

}  // namespace
}  // namespace kvitra::sandbox::codec
