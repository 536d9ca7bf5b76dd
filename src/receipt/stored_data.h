// The stored form of a receipt (and of a return): its JSON text encrypted under the working key
// in a TLV envelope, 0x68 holding 0x41 (the key identifier) and 0x58 (the ciphertext), written
// as Base64, beside the MD5 of the text. The central server reads it bit for bit.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/key_holder.h"
#include "receipt/key_id.h"

namespace kvitra::receipt {

inline constexpr uint64_t kStoredEnvelopeTag = 0x68;
inline constexpr uint64_t kStoredKeyIdTag = 0x41;
inline constexpr uint64_t kStoredCipherTag = 0x58;

// The `data` and `checksum` columns of a stored receipt row.
struct StoredData {
  std::string data;      // Base64 of the envelope
  std::string checksum;  // HashMD5Hex of the JSON text
};

// One cipher call over the exact text; fails only when the working key cannot be had.
Result<StoredData> SealReceiptJson(KeyHolder& keys, std::string_view json);

// The JSON text back from `data`; its MD5 must be `checksum`.
Result<std::string> OpenStoredData(std::string_view data, std::string_view checksum,
                                   const KeyedDecipher& decipher);
// The same under the holder's current working key; a mismatch caused by a key that has
// changed since says so.
Result<std::string> OpenStoredData(std::string_view data, std::string_view checksum,
                                   KeyHolder& keys);

}  // namespace kvitra::receipt
