/*
 * Turns the pair of keys into a TLV record, and a single key element back into a Key. Reading
 * checks the encrypted key against its stored digest; writing checks nothing. KeyHolder::read
 * walks the record's children itself and passes each to tlv2Key.
 */
#include "crypto/key_storage.h"

#include "crypto/digest.h"

namespace kvitra {

std::string EncodeKeyId(uint64_t id) {
  std::string out;
  // Inserting at the front leaves the highest byte first: 0x1234 becomes 0x12, 0x34.
  for (; id != 0; id >>= 8) out.insert(out.begin(), static_cast<char>(id & 0xFF));
  return out;
}

uint64_t DecodeKeyId(std::string_view bytes) {
  uint64_t id = 0;
  for (unsigned char c : bytes) id = (id << 8) | c;
  return id;
}

Result<Key> tlv2Key(const TLV& element) {
  const TLV* id = element.Find(kTagKeyId);
  const TLV* enced_key = element.Find(kTagEncedKey);
  const TLV* key_hash = element.Find(kTagKeyHash);
  const TLV* enced_hash = element.Find(kTagEncedHash);
  if (id == nullptr || enced_key == nullptr || key_hash == nullptr || enced_hash == nullptr)
    return Fail(std::string(kElementNotFoundMessage));
  // This covers the encrypted form only; KeyHash belongs to the clear key and is compared when
  // KeyHolder opens it.
  if (!HashMD5Check(enced_key->GetValue(), enced_hash->GetValue()))
    return Fail(std::string(kKeyBrokenMessage));
  return Key{DecodeKeyId(id->GetValue()), enced_key->GetValue(), key_hash->GetValue(),
             enced_hash->GetValue()};
}

namespace {

TLV KeyToTlv(uint64_t tag, const Key& key) {
  // Even a default Key gets all four parts, because tlv2Key refuses an element that lacks one.
  return TLV(tag, std::vector<TLV>{
                      TLV(kTagKeyId, EncodeKeyId(key.Id)),
                      TLV(kTagEncedKey, key.EncedKey),
                      TLV(kTagKeyHash, key.KeyHash),
                      TLV(kTagEncedHash, key.EncedHash),
                  });
}

}  // namespace

TLV KeyStorageToTlv(const KeyStorage& keys) {
  return TLV(kTagKeyRecord, std::vector<TLV>{KeyToTlv(kTagMasterKey, keys.MasterKey),
                                             KeyToTlv(kTagWorkingKey, keys.WorkingKey)});
}

}  // namespace kvitra
