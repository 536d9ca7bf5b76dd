// Encodings, digests and the raw triple-DES OFB transformation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/des.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

// Gives repeatable bytes: seed 1 starts 17, 148, 23. As 131 is odd, all 256 values occur before
// the sequence repeats, and another seed shifts the start.
std::string Bytes(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) & 0xFF);
  return s;
}

// Lengths 0 to 9 cover each remainder modulo 3, and so both forms of padding as well as none.
TEST(Base64, RoundTripsEveryTailLength) {
  for (size_t n = 0; n < 10; ++n) {
    std::string data = Bytes(n);
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
  // Line breaks inside the text are skipped when decoding.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

// The offset in the message is part of the contract. An incomplete last group is reported at its
// start, so Zm9 gives 0; text after the padding is reported where it begins, at 4. The minus sign
// of the URL alphabet is refused.
TEST(Base64, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Hex, DecodesEitherCaseAndRefusesBadText) {
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  EXPECT_EQ(*HexDecode("00aBfF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Digest, KnownValuesInLowerCase) {
  EXPECT_EQ(HashMD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HashMD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HashSHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HashSHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HashSha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, MD5CheckNeedsExactlySixteenMatchingBytes) {
  // At the lowest level used here a debug line would be captured too, so the empty log after a
  // match means that nothing was written.
  log::SetLevel(log::Level::kDebug);
  testing::LogCapture logs;
  std::string sum = HashMd5("abc");
  EXPECT_TRUE(HashMD5Check("abc", sum));
  EXPECT_TRUE(logs.Lines().empty());
  // Fifteen matching bytes are not enough. The log line shows the wanted and the given length, 16
  // = 15.
  EXPECT_FALSE(HashMD5Check("abc", sum.substr(0, 15)));
  EXPECT_TRUE(logs.Contains(
      "MD5: 900150983cd24fb0d6963f7d28e17f72 = " + HexEncode(sum.substr(0, 15)) + " | 16 = 15"));
  EXPECT_FALSE(HashMD5Check("abd", sum));
  EXPECT_FALSE(HashMD5Check("", ""));
  EXPECT_TRUE(logs.Contains(" | 16 = 0"));
}

// Twenty-four bytes, one 8-byte key for each of the three DES passes; the IV is one 8-byte block.
const std::string kKey = *HexDecode("000102030405060708090a0b0c0d0e0f1011121314151617");
const std::string kIv = *HexDecode("0001020304050607");

// The text has 25 bytes, three whole blocks and one byte over, and the result has 25 as well:
// nothing is padded.
TEST(DesOfb, MatchesReferenceVector) {
  // openssl enc -des-ede3-ofb -nopad with the key and IV above.
  auto out = DesOfb(kKey, kIv, "hello world, this is nine");
  ASSERT_TRUE(out);
  EXPECT_EQ(HexEncode(*out), "308848e318d6c6f135b5d3666f2e8e04220dddfd68ef9dfb29");
}

TEST(DesOfb, SameLengthSelfInverseAndFixedKeyStream) {
  // The sizes lie on both sides of the 8-byte block, with an empty message and a long one.
  for (size_t n : {0, 1, 7, 8, 9, 4096}) {
    std::string data = Bytes(n);
    auto enc = DesOfb(kKey, kIv, data);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), n);
    EXPECT_EQ(*DesOfb(kKey, kIv, *enc), data);
  }
  // Every message starts the key stream anew at the IV.
  auto a = *DesOfb(kKey, kIv, "same start A");
  auto b = *DesOfb(kKey, kIv, "same start B");
  // The texts share 11 characters. The same key stream is XORed onto both, so their results share
  // 11 bytes and differ in the twelfth.
  EXPECT_EQ(a.substr(0, 11), b.substr(0, 11));
  EXPECT_NE(a.back(), b.back());
  // The stream continues from its last block.
  std::string zeros(32, '\0');
  // XOR with zeros leaves the key stream itself.
  auto stream = *DesOfb(kKey, kIv, zeros);
  // OFB makes each block from the one before. With bytes 8 to 15 as the IV, the stream goes on
  // with bytes 16 to 31.
  EXPECT_EQ(*DesOfb(kKey, stream.substr(8, 8), zeros.substr(0, 16)), stream.substr(16));
}

TEST(DesOfb, RefusesWrongKeyOrIvSize) {
  // A 16-byte key, the two-key form of triple DES, is refused and not extended.
  EXPECT_FALSE(DesOfb(kKey.substr(0, 16), kIv, "x"));
  EXPECT_FALSE(DesOfb(kKey, kIv.substr(0, 7), "x"));
}

TEST(DesOfb, AgreesWithOpensslCommandLine) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl program";
  testing::TempDir dir;
  for (size_t n : {1, 7, 8, 9, 4096}) {
    std::string data = Bytes(n, 3);
    std::string in = dir.Write("in.bin", data);
    std::string out = (dir.path() / "out.bin").string();
    std::string cmd = "/usr/bin/openssl enc -des-ede3-ofb -nopad -K " + HexEncode(kKey) + " -iv " +
                      HexEncode(kIv) + " -in " + in + " -out " + out;
    // The files are written again for each size, so a failed command has to stop the test before
    // an older result is compared.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_EQ(*DesOfb(kKey, kIv, data), got.str()) << n;
  }
}

}  // namespace
}  // namespace kvitra
