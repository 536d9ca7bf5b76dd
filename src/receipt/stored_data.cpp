/*
 * Turns a receipt's JSON text into its stored form and back. Sealing goes from text through the
 * cipher and the TLV envelope to Base64, and takes the MD5 of the plain text; opening runs the
 * same steps backwards and compares the MD5 last. That comparison is what shows a text deciphered
 * under the wrong key. The overload taking a KeyHolder wraps the one taking a decipher and only
 * adds a clearer error.
 */
#include "receipt/stored_data.h"

#include <fmt/format.h>

#include "core/tlv.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"

namespace kvitra::receipt {
namespace {

// Also compared by text in the KeyHolder overload to recognise this one failure, so both places
// must use this constant.
constexpr std::string_view kChecksumMismatch = "stored receipt data does not match its checksum";

struct Envelope {
  uint64_t key_id = 0;
  std::string ciphertext;
};

// The envelope must hold exactly the key id and then the ciphertext; swapped or extra parts are
// refused.
Result<Envelope> ReadEnvelope(std::string_view data) {
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail("stored receipt data: " + bytes.error().message);
  auto decoded = NewTlvFromArray(*bytes);
  if (!decoded) return Fail("stored receipt data: " + decoded.error().message);
  const TLV& envelope = decoded->element;
  const auto& parts = envelope.Elements();
  if (envelope.GetTag() != kStoredEnvelopeTag || parts.size() != 2 ||
      parts[0].GetTag() != kStoredKeyIdTag || parts[1].GetTag() != kStoredCipherTag)
    return Fail(fmt::format("stored receipt data: not an envelope {:#x} of {:#x} and {:#x}",
                            kStoredEnvelopeTag, kStoredKeyIdTag, kStoredCipherTag));
  auto id = ReadKeyId(parts[0].GetValue());
  if (!id) return Fail("stored receipt data: " + id.error().message);
  return Envelope{*id, parts[1].GetValue()};
}

}  // namespace

Result<StoredData> SealReceiptJson(KeyHolder& keys, std::string_view json) {
  auto sealed = keys.EncryptDES(json);
  if (!sealed) return Fail(sealed.error());
  TLV envelope(kStoredEnvelopeTag, std::vector<TLV>{});
  // The id comes back with the ciphertext, so the envelope names the key that call reported.
  envelope.AddElement(TLV(kStoredKeyIdTag, KeyIdBytes(sealed->key_id)));
  envelope.AddElement(TLV(kStoredCipherTag, std::move(sealed->data)));
  return StoredData{Base64Encode(envelope.ToByteArray()), HashMD5Hex(json)};
}

Result<std::string> OpenStoredData(std::string_view data, std::string_view checksum,
                                   const KeyedDecipher& decipher) {
  auto envelope = ReadEnvelope(data);
  if (!envelope) return Fail(envelope.error());
  auto json = decipher(envelope->key_id, envelope->ciphertext);
  if (!json) return Fail(json.error());
  if (HashMD5Hex(*json) != checksum) return Fail(std::string(kChecksumMismatch));
  return json;
}

Result<std::string> OpenStoredData(std::string_view data, std::string_view checksum,
                                   KeyHolder& keys) {
  uint64_t stored_under = 0;
  auto json = OpenStoredData(data, checksum, [&](uint64_t id, std::string_view ciphertext) {
    // DecryptDES takes no id, so the envelope's id is only remembered here to explain a mismatch
    // afterwards.
    stored_under = id;
    return keys.DecryptDES(ciphertext);
  });
  if (json || json.error().message != kChecksumMismatch) return json;
  // Worth the extra look only on failure: data from before a key change cannot be read.
  auto current = keys.getWorkingKey();
  // Data stored under key 7 while the current key is 9 gets this message; with equal ids the plain
  // checksum error stands.
  if (current && current->id != stored_under)
    return Fail(fmt::format("stored receipt data is under working key {}, the current key is {}",
                            stored_under, current->id));
  return json;
}

}  // namespace kvitra::receipt
