// The stored layout of the key record.
#include "crypto/key_storage.h"

#include <gtest/gtest.h>

#include "core/tlv.h"
#include "crypto/digest.h"

namespace kvitra {
namespace {

TLV KeyElement(uint64_t tag, std::string id, std::string enced, std::string hash) {
  std::string enced_hash = HashMd5(enced);
  return TLV(tag,
             std::vector<TLV>{TLV(kTagKeyId, std::move(id)), TLV(kTagEncedKey, enced),
                              TLV(kTagKeyHash, std::move(hash)), TLV(kTagEncedHash, enced_hash)});
}

TEST(KeyId, FewestBigEndianBytesAndLowBitsOnRead) {
  EXPECT_EQ(EncodeKeyId(0), "");
  EXPECT_EQ(EncodeKeyId(1), std::string("\x01", 1));
  EXPECT_EQ(EncodeKeyId(0x0100), std::string("\x01\x00", 2));
  EXPECT_EQ(DecodeKeyId(EncodeKeyId(0xFEDCBA9876543210ULL)), 0xFEDCBA9876543210ULL);
  // Zero is written as no bytes, so no bytes must read as zero.
  EXPECT_EQ(DecodeKeyId(""), 0u);
  // Nine bytes are one too many for 64 bits: the leading 0x7f drops off the top and the low eight
  // bytes give 5.
  EXPECT_EQ(DecodeKeyId(std::string("\x7f\x00\x00\x00\x00\x00\x00\x00\x05", 9)), 5u);
}

TEST(Tlv2Key, ReadsTheFourPartsInAnyOrder) {
  TLV e = KeyElement(kTagMasterKey, "\x01\x02", "secret-enc", "hash-of-clear-16");
  std::swap(e.Elements()[0], e.Elements()[3]);
  auto key = tlv2Key(e);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Id, 0x0102u);
  EXPECT_EQ(key->EncedKey, "secret-enc");
  EXPECT_EQ(key->KeyHash, "hash-of-clear-16");
  EXPECT_EQ(key->EncedHash, HashMd5("secret-enc"));
}

TEST(Tlv2Key, RefusesMissingPartsAndBrokenKeys) {
  for (uint64_t missing : {kTagKeyId, kTagEncedKey, kTagKeyHash, kTagEncedHash}) {
    TLV e = KeyElement(kTagWorkingKey, "\x05", "enc", "hash");
    std::erase_if(e.Elements(), [&](const TLV& c) { return c.GetTag() == missing; });
    auto key = tlv2Key(e);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "element not found");
  }
  TLV e = KeyElement(kTagWorkingKey, "\x05", "enc", "hash");
  // Element 1 is the enced key. Element 3 still holds the MD5 of "enc", so the two no longer
  // agree.
  e.Elements()[1].SetValue("tampered");
  auto key = tlv2Key(e);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "security key is broken");
}

TEST(KeyStorageLayout, AlwaysBothKeysInFixedOrder) {
  KeyStorage keys;
  keys.WorkingKey = Key{7, "w", "h", HashMd5("w")};
  TLV t = KeyStorageToTlv(keys);
  auto decoded = NewTlvFromArray(t.ToByteArray());
  ASSERT_TRUE(decoded);
  const TLV& root = decoded->element;
  EXPECT_EQ(root.GetTag(), kTagKeyRecord);
  ASSERT_EQ(root.Elements().size(), 2u);
  EXPECT_EQ(root.Elements()[0].GetTag(), kTagMasterKey);
  EXPECT_EQ(root.Elements()[1].GetTag(), kTagWorkingKey);
  for (const TLV& k : root.Elements()) {
    ASSERT_EQ(k.Elements().size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(k.Elements()[i].GetTag(), kTagKeyId + i);
  }
  // The unset master key is written with empty parts; the whole record reads
  // back.
  EXPECT_EQ(root.Elements()[0].Elements()[0].GetValue(), "");
  EXPECT_EQ(*tlv2Key(root.Elements()[1]), keys.WorkingKey);
}

}  // namespace
}  // namespace kvitra
