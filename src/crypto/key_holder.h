// The process's key holder: the stored master and working keys, the chain that
// opens them (transport key -> master key -> working key) and the triple-DES
// cipher under the working key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_bytes.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "core/unchanged_file_cache.h"
#include "crypto/config_rows.h"
#include "crypto/key_storage.h"

namespace kvitra {

inline constexpr size_t kWorkingKeySize = 32;  // 24-byte triple-DES key + 8-byte IV

struct WorkingKey {
  std::string key;  // 24 bytes
  std::string iv;   // 8 bytes
  uint64_t id = 0;
};

struct Encrypted {
  std::string data;
  uint64_t key_id = 0;  // the working key's identifier, sent beside the ciphertext
};

struct KeyHolderOptions {
  // Keep the opened working key between cipher calls. Off, every call opens the
  // whole chain.
  bool cache_working_key = true;
};

// One per process (in the shared state). Thread-safe: replacing a key excludes
// every reader of that key, so a cipher call always sees one whole key.
class KeyHolder {
 public:
  KeyHolder(SettingsSource settings, ConfigRowStore& rows, KeyHolderOptions options = {});
  ~KeyHolder();
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;

  // Accept a key from the central server: its encrypted form must match
  // enced_hash ("key hash is not match", nothing changes). The clear key is not
  // checked here; it shows at first use. The record is then stored; a failed
  // save leaves the new key in memory.
  Status SetMasterKey(uint64_t id, std::string enced_key, std::string key_hash,
                      std::string enced_hash) EXCLUDES(storage_mu_);
  Status SetWorkingKey(uint64_t id, std::string enced_key, std::string key_hash,
                       std::string enced_hash) EXCLUDES(storage_mu_);

  // Triple DES in OFB mode under the working key; output as long as the input.
  // Both directions are the same transformation; EncryptDES also names the key
  // used.
  Result<Encrypted> EncryptDES(std::string_view data);
  Result<std::string> DecryptDES(std::string_view data);

  // The clear working key, opened through the chain.
  Result<WorkingKey> getWorkingKey();
  // Data encrypted under the master key.
  Result<std::string> DecryptRSA(std::string_view data);
  // Data encrypted under the transport key.
  Result<std::string> decryptSuper(std::string_view data);
  // The clear master key.
  Result<std::string> DecryptKeySuper(const Key& key);

  // Loads row "P101" (migrating the legacy key file when the row is missing).
  // Runs once by itself before the first use; exposed for tools and tests.
  Status read() EXCLUDES(storage_mu_);
  // Stores both keys as row "P101".
  Status write() EXCLUDES(storage_mu_);
  // The legacy key file: workDir joined with "P101.poi".
  Result<std::string> getConfigPath() const;

  // A copy of the record as it is in memory (loaded first if need be).
  KeyStorage Keys();

 private:
  struct Opened;
  struct Snapshot {
    KeyStorage keys;
    uint64_t generation = 0;
  };

  void EnsureLoaded();
  Snapshot TakeSnapshot() EXCLUDES(keys_mu_);
  Status SetKey(Key KeyStorage::*which, Key key) EXCLUDES(storage_mu_);
  Status WriteLocked() REQUIRES(storage_mu_);
  Result<std::shared_ptr<const FileBytes>> ReadTransportKey();
  Result<std::string> OpenMasterKey(std::string_view transport, const Key& master);
  Result<WorkingKey> OpenWorkingKey(std::string_view transport, const Snapshot& snap);
  Result<std::shared_ptr<Opened>> Current() EXCLUDES(keys_mu_, cache_mu_);
  Result<std::string> Transform(std::string_view data, uint64_t* key_id);

  SettingsSource settings_;
  UnchangedFileCache<FileBytes> transport_file_;  // looked at on every call, read when changed
  ConfigRowStore& rows_;
  const KeyHolderOptions options_;

  std::once_flag loaded_;
  Mutex storage_mu_ ACQUIRED_BEFORE(keys_mu_);  // the key storage lock: read and write of the row
  // The keys' reader/writer lock: the keys in memory are replaced exclusively, read shared.
  SharedMutex keys_mu_ ACQUIRED_BEFORE(cache_mu_);
  KeyStorage keys_ GUARDED_BY(keys_mu_);
  // Counts replacements of keys_, so a stale opening is not kept.
  uint64_t generation_ GUARDED_BY(keys_mu_) = 0;

  Mutex cache_mu_;
  std::shared_ptr<Opened> cache_ GUARDED_BY(cache_mu_);
};

}  // namespace kvitra
