// The stored form of the master and working keys: row "P101", a TLV record in
// Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/tlv.h"

namespace kvitra {

inline constexpr std::string_view kKeyRowCode = "P101";
inline constexpr std::string_view kKeyFileName = "P101.poi";

inline constexpr std::string_view kKeyBrokenMessage = "security key is broken";
inline constexpr std::string_view kElementNotFoundMessage = "element not found";
inline constexpr std::string_view kKeyHashMismatchMessage = "key hash is not match";

// One key as the central server issued it; only the encrypted form is ever
// kept.
struct Key {
  uint64_t Id = 0;
  std::string EncedKey;   // master key under the transport key, working key under
                          // the master
  std::string KeyHash;    // MD5 of the clear key
  std::string EncedHash;  // MD5 of EncedKey

  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyStorage {
  Key MasterKey;
  Key WorkingKey;

  friend bool operator==(const KeyStorage&, const KeyStorage&) = default;
};

// Record tags.
inline constexpr uint64_t kTagKeyRecord = 0x61;
inline constexpr uint64_t kTagMasterKey = 0x63;
inline constexpr uint64_t kTagWorkingKey = 0x64;
inline constexpr uint64_t kTagKeyId = 0x41;
inline constexpr uint64_t kTagEncedKey = 0x42;
inline constexpr uint64_t kTagKeyHash = 0x43;
inline constexpr uint64_t kTagEncedHash = 0x44;

// Unsigned big-endian in the fewest bytes; 0 is empty.
std::string EncodeKeyId(uint64_t id);
// Any length; the low 64 bits are kept.
uint64_t DecodeKeyId(std::string_view bytes);

// One 0x63 or 0x64 element to a Key: "element not found" when a part is
// missing, "security key is broken" when the encrypted key does not match its
// stored MD5.
Result<Key> tlv2Key(const TLV& element);

// 0x61 holding 0x63 then 0x64, each with 0x41, 0x42, 0x43, 0x44; both keys
// always.
TLV KeyStorageToTlv(const KeyStorage& keys);

}  // namespace kvitra
