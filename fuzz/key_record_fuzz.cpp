// A stored key record, however damaged, loads without harm; what loads is stored again in the
// fixed layout and loads back the same. Input: the record's bytes (stored in Base64).
#include <string>

#include "crypto/config_rows.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/key_holder.h"
#include "fuzz_check.h"

namespace {

const kvitra::SettingsSource kNoSettings = kvitra::SettingsSource::ForFile("/nonexistent.ini");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kvitra::MemoryConfigRows rows;
  rows.Put(std::string(kvitra::kKeyRowCode), kvitra::Base64Encode(bytes));
  kvitra::KeyHolder holder(kNoSettings, rows);
  if (!holder.read()) return 0;
  const kvitra::KeyStorage keys = holder.Keys();
  // A key is either never set or checked against its stored digest.
  bool both_set = true;
  for (const kvitra::Key* key : {&keys.MasterKey, &keys.WorkingKey}) {
    const bool set = kvitra::HashMD5Check(key->EncedKey, key->EncedHash);
    FUZZ_CHECK(set || *key == kvitra::Key());
    both_set = both_set && set;
  }

  FUZZ_CHECK(holder.write());
  const auto stored = kvitra::Base64Decode(rows.Rows().at(std::string(kvitra::kKeyRowCode)));
  FUZZ_CHECK(stored && *stored == kvitra::KeyStorageToTlv(keys).ToByteArray());
  // A key never set is stored empty and does not load again ("security key is broken").
  kvitra::KeyHolder reloaded(kNoSettings, rows);
  FUZZ_CHECK(reloaded.read().has_value() == both_set);
  if (both_set) FUZZ_CHECK(reloaded.Keys() == keys);
  return 0;
}
