// The stored form of a receipt: envelope layout, checksum of the exact text, and reading it
// back under the right and the wrong key.
#include "receipt/stored_data.h"

#include <gtest/gtest.h>

#include "config/keyed_rows.h"
#include "core/tlv.h"
#include "crypto/encoding.h"

namespace kvitra::receipt {
namespace {

// Each row is checked in both directions. 256 needs its length given explicitly, because the
// string would otherwise end before the zero byte.
TEST(KeyIdBytes, FewestBigEndianBytesEmptyForZero) {
  struct Case {
    uint64_t id;
    std::string bytes;
  } cases[] = {
      {0, ""},
      {42, "\x2a"},
      {255, "\xff"},
      {256, std::string("\x01\x00", 2)},
      {0x0102030405060708, "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {UINT64_MAX, std::string(8, '\xff')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyIdBytes(c.id), c.bytes) << c.id;
    EXPECT_EQ(ReadKeyId(c.bytes), c.id) << c.id;
  }
  // Nine bytes do not fit into 64 bits, so reading fails instead of dropping the excess.
  EXPECT_FALSE(ReadKeyId(std::string(9, '\x01')));
}

class StoredDataTest : public testing::KeyedRowsTest {};

TEST_F(StoredDataTest, EnvelopeOfKeyIdAndCiphertextInBase64WithMd5OfTheText) {
  // The text has letters outside ASCII, so the checksum depends on its exact bytes; writing the
  // JSON anew in another form would not match it.
  const std::string json = R"({"id":"1","message":"Сугалааны сан дууссан байна."})";
  auto sealed = SealReceiptJson(*keys_, json);
  ASSERT_TRUE(sealed) << sealed.error().message;

  auto bytes = Base64Decode(sealed->data);
  ASSERT_TRUE(bytes);
  auto envelope = NewTlvFromArray(*bytes);
  ASSERT_TRUE(envelope);
  // Shows that the envelope fills the decoded data completely, with nothing after it.
  EXPECT_EQ(envelope->consumed, bytes->size());
  EXPECT_EQ(envelope->element, TLV(0x68, std::vector<TLV>{TLV(0x41, "\x2a"),  // working key 42
                                                          TLV(0x58, Seal(json))}));
  // Taken over the JSON before encryption, so it can only be compared once the data has been
  // opened.
  EXPECT_EQ(sealed->checksum, "009b57005872bde4eca15d55b05f9f5b");

  auto opened = OpenStoredData(sealed->data, sealed->checksum, *keys_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, json);
}

TEST_F(StoredDataTest, StandInPicksTheKeyByTheStoredIdentifier) {
  auto sealed = SealReceiptJson(*keys_, "{}");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->checksum, "99914b932bd37a50b983c5e7c90ae93b");
  // Starts at a value other than the expected 42, so the check at the end also proves that the
  // callback was called.
  uint64_t asked = 0;
  auto opened = OpenStoredData(sealed->data, sealed->checksum,
                               [&](uint64_t id, std::string_view data) -> Result<std::string> {
                                 asked = id;
                                 return Seal(std::string(data));
                               });
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "{}");
  EXPECT_EQ(asked, 42u);
}

TEST_F(StoredDataTest, UnreadableDataSaysWhy) {
  auto sealed = SealReceiptJson(*keys_, R"({"a":1})");
  ASSERT_TRUE(sealed);
  // Well formed and with the right inner tags, but the outer tag is 0x67, so only the check of the
  // envelope itself can reject it.
  const std::string other_tag =
      Base64Encode(TLV(0x67, std::vector<TLV>{TLV(0x41, "\x2a"), TLV(0x58, "x")}).ToByteArray());
  // The rows fail at successive steps: decoding, reading the elements, the envelope's tags, the
  // checksum. In the first, the space after "not" is the illegal byte at index 3. In the second, a
  // length of 5 is followed by a single byte. The first three carry the right checksum, so it
  // cannot be the cause.
  const std::string cases[][3] = {
      {"not base64!", sealed->checksum, "stored receipt data: illegal base64 data at input byte 3"},
      {Base64Encode("\x68\x05\x41"), sealed->checksum,
       "stored receipt data: tlv: value is shorter than its length"},
      {other_tag, sealed->checksum, "stored receipt data: not an envelope 0x68 of 0x41 and 0x58"},
      {sealed->data, "bb6cb5c68df4652941caf652a366f2d9",
       "stored receipt data does not match its checksum"},
  };
  for (const auto& [data, checksum, message] : cases) {
    auto opened = OpenStoredData(data, checksum, *keys_);
    ASSERT_FALSE(opened) << data;
    EXPECT_EQ(opened.error().message, message);
  }
}

TEST_F(StoredDataTest, DataFromBeforeAKeyChangeNamesBothKeys) {
  auto sealed = SealReceiptJson(*keys_, R"({"a":1})");
  ASSERT_TRUE(sealed);
  // Both the key's number and its bytes change. The envelope still names 42, and the message gives
  // both numbers instead of reporting a checksum that does not match.
  ReplaceWorkingKey(43, std::string(32, '\x5a'));
  auto opened = OpenStoredData(sealed->data, sealed->checksum, *keys_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "stored receipt data is under working key 42, the current key is 43");
}

TEST_F(StoredDataTest, NoUsableWorkingKeyNoData) {
  // Sealing passes on the key's own error and returns no data, just as building the QR text does.
  SetWorkingKey(BrokenWorkingKey());
  auto sealed = SealReceiptJson(*keys_, "{}");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "security key is broken");
}

}  // namespace
}  // namespace kvitra::receipt
