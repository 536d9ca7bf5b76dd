#include "crypto/key_holder.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/platform.h"
#include "crypto/des.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"

namespace kvitra {
namespace {

// Inputs longer than this are enciphered directly instead of from the kept key
// stream, so one huge message does not pin a huge buffer.
constexpr size_t kMaxKeptStream = size_t{1} << 20;
constexpr size_t kMinStreamStep = 4096;

}  // namespace

// An opened working key, valid while the record generation and the transport
// key file are the ones it was opened with. With a fixed IV every message uses
// the same OFB key stream, so the stream itself is kept and grown on demand.
struct KeyHolder::Opened {
  WorkingKey key;
  uint64_t generation = 0;
  std::shared_ptr<const FileBytes> transport;  // the file as read; unchanged while the same

  Mutex stream_mu;
  std::string stream GUARDED_BY(stream_mu);  // from the IV on; whole 8-byte blocks

  Result<std::string> Apply(std::string_view data) {
    if (data.size() > kMaxKeptStream) return DesOfb(key.key, key.iv, data);
    MutexLock lock(stream_mu);
    if (stream.size() < data.size()) {
      size_t want = std::max({(data.size() + 7) / 8 * 8, stream.size() * 2, kMinStreamStep});
      want = std::min(want, kMaxKeptStream);
      std::string_view from = stream.empty() ? std::string_view(key.iv)
                                             : std::string_view(stream).substr(stream.size() - 8);
      auto more = DesOfb(key.key, from, std::string(want - stream.size(), '\0'));
      if (!more) return Fail(more.error());
      stream += *more;
    }
    std::string out(data);
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= stream[i];
    return out;
  }
};

KeyHolder::KeyHolder(SettingsSource settings, ConfigRowStore& rows, KeyHolderOptions options)
    : settings_(std::move(settings)), rows_(rows), options_(options) {}

KeyHolder::~KeyHolder() = default;

void KeyHolder::EnsureLoaded() {
  // A failed first read is not retried: the holder goes on with what it has.
  std::call_once(loaded_, [this] { read().IgnoreError(); });
}

KeyHolder::Snapshot KeyHolder::TakeSnapshot() {
  ReaderLock lock(keys_mu_);
  return Snapshot{keys_, generation_};
}

KeyStorage KeyHolder::Keys() {
  EnsureLoaded();
  return TakeSnapshot().keys;
}

Result<std::string> KeyHolder::getConfigPath() const {
  auto settings = settings_.GetSettings();
  if (!settings) return Fail(settings.error());
  return JoinPath(settings->General.WorkDir, kKeyFileName);
}

Status KeyHolder::read() {
  MutexLock storage(storage_mu_);
  if (auto open = rows_.Open(); !open) return open;

  auto row = rows_.Read(kKeyRowCode);
  if (!row) log::Debug("P101 error: {}", row.error().message);
  std::string text;
  if (!row && row.error().kind == ErrorKind::kNotFound) {
    auto path = getConfigPath();
    if (!path) return Fail(path.error());
    auto file = ReadWholeFile(*path);
    if (!file && file.error().kind == ErrorKind::kNotFound) return Fail(file.error());
    log::Info("{}", *path);
    if (!file) return Fail(file.error());
    text = Base64Encode(file->data);
    // The row is only a convenience here; the keys in memory come from the file
    // either way.
    rows_.Save(kKeyRowCode, text).IgnoreError();
  } else if (!row) {
    return Fail(row.error());
  } else {
    text = std::move(*row);
  }

  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(bytes.error());
  auto decoded = NewTlvFromArray(*bytes);
  if (!decoded) return Fail(decoded.error());
  for (const TLV& child : decoded->element.Elements()) {
    auto key = tlv2Key(child);
    if (!key) return Fail(key.error());
    Key KeyStorage::*which = nullptr;
    if (child.GetTag() == kTagMasterKey) which = &KeyStorage::MasterKey;
    if (child.GetTag() == kTagWorkingKey) which = &KeyStorage::WorkingKey;
    if (which == nullptr) continue;
    WriterLock lock(keys_mu_);
    keys_.*which = std::move(*key);
    ++generation_;
  }
  return {};
}

Status KeyHolder::write() {
  MutexLock storage(storage_mu_);
  return WriteLocked();
}

Status KeyHolder::WriteLocked() {
  std::string text = Base64Encode(KeyStorageToTlv(TakeSnapshot().keys).ToByteArray());
  if (auto open = rows_.Open(); !open) return open;
  return rows_.Save(kKeyRowCode, text);
}

Status KeyHolder::SetKey(Key KeyStorage::*which, Key key) {
  if (!HashMD5Check(key.EncedKey, key.EncedHash)) return Fail(std::string(kKeyHashMismatchMessage));
  EnsureLoaded();
  MutexLock storage(storage_mu_);
  {
    WriterLock lock(keys_mu_);
    keys_.*which = std::move(key);
    ++generation_;
  }
  {
    MutexLock lock(cache_mu_);
    cache_.reset();
  }
  return WriteLocked();
}

Status KeyHolder::SetMasterKey(uint64_t id, std::string enced_key, std::string key_hash,
                               std::string enced_hash) {
  return SetKey(&KeyStorage::MasterKey,
                Key{id, std::move(enced_key), std::move(key_hash), std::move(enced_hash)});
}

Status KeyHolder::SetWorkingKey(uint64_t id, std::string enced_key, std::string key_hash,
                                std::string enced_hash) {
  return SetKey(&KeyStorage::WorkingKey,
                Key{id, std::move(enced_key), std::move(key_hash), std::move(enced_hash)});
}

Result<std::shared_ptr<const FileBytes>> KeyHolder::ReadTransportKey() {
  auto settings = settings_.GetSharedSettings();
  if (!settings) return Fail(settings.error());
  const std::string& path = (*settings)->General.TransportKeyFile;
  if (path.empty())
    return Fail(
        "transport key file is not set: setting transportKeyFile in "
        "section General is empty");
  auto file = transport_file_.Get(path, ReadWholeFile);
  if (!file)
    return Fail(
        fmt::format("cannot read the transport key file (setting "
                    "transportKeyFile in section General): {}",
                    file.error().message));
  return *file;
}

Result<std::string> KeyHolder::OpenMasterKey(std::string_view transport, const Key& master) {
  auto transport_key = RsaPrivateKey::FromPkcs8(transport);
  if (!transport_key) return Fail(transport_key.error());
  auto clear = transport_key->DecryptBlocks(master.EncedKey);
  if (!clear) return Fail(clear.error());
  if (!HashMD5Check(*clear, master.KeyHash)) return Fail(std::string(kKeyBrokenMessage));
  return clear;
}

Result<WorkingKey> KeyHolder::OpenWorkingKey(std::string_view transport, const Snapshot& snap) {
  auto master_clear = OpenMasterKey(transport, snap.keys.MasterKey);
  if (!master_clear) return Fail(master_clear.error());
  auto master = RsaPrivateKey::FromPkcs8(*master_clear);
  if (!master) return Fail(master.error());
  auto clear = master->DecryptBlocks(snap.keys.WorkingKey.EncedKey);
  if (!clear) return Fail(clear.error());
  if (!HashMD5Check(*clear, snap.keys.WorkingKey.KeyHash))
    return Fail(std::string(kKeyBrokenMessage));
  if (clear->size() != kWorkingKeySize)
    return Fail(
        fmt::format("working key must be {} bytes, not {}", kWorkingKeySize, clear->size()));
  return WorkingKey{clear->substr(0, 24), clear->substr(24), snap.keys.WorkingKey.Id};
}

Result<std::string> KeyHolder::decryptSuper(std::string_view data) {
  auto transport = ReadTransportKey();
  if (!transport) return Fail(transport.error());
  auto key = RsaPrivateKey::FromPkcs8((*transport)->data);
  if (!key) return Fail(key.error());
  return key->DecryptBlocks(data);
}

Result<std::string> KeyHolder::DecryptKeySuper(const Key& key) {
  auto transport = ReadTransportKey();
  if (!transport) return Fail(transport.error());
  return OpenMasterKey((*transport)->data, key);
}

Result<std::string> KeyHolder::DecryptRSA(std::string_view data) {
  EnsureLoaded();
  auto transport = ReadTransportKey();
  if (!transport) return Fail(transport.error());
  auto master_clear = OpenMasterKey((*transport)->data, TakeSnapshot().keys.MasterKey);
  if (!master_clear) return Fail(master_clear.error());
  auto master = RsaPrivateKey::FromPkcs8(*master_clear);
  if (!master) return Fail(master.error());
  return master->DecryptBlocks(data);
}

namespace {
// The file cache hands out the same object while the file is unchanged; a file read anew may
// still hold the same key.
bool SameContents(const std::shared_ptr<const FileBytes>& a,
                  const std::shared_ptr<const FileBytes>& b) {
  return a == b || (a && b && *a == *b);
}
}  // namespace

Result<std::shared_ptr<KeyHolder::Opened>> KeyHolder::Current() {
  EnsureLoaded();
  // The transport key file is looked at on every call, so a changed or vanished
  // file is noticed at once and its error comes exactly where opening the chain
  // would give it.
  auto transport = ReadTransportKey();
  if (!transport) return Fail(transport.error());
  if (options_.cache_working_key) {
    uint64_t generation;
    {
      ReaderLock lock(keys_mu_);
      generation = generation_;
    }
    MutexLock lock(cache_mu_);
    if (cache_ && cache_->generation == generation && SameContents(cache_->transport, *transport))
      return cache_;
  }
  Snapshot snap = TakeSnapshot();
  auto key = OpenWorkingKey((*transport)->data, snap);
  if (!key) return Fail(key.error());
  auto opened = std::make_shared<Opened>();
  opened->key = std::move(*key);
  opened->generation = snap.generation;
  opened->transport = std::move(*transport);
  if (options_.cache_working_key) {
    ReaderLock keys(keys_mu_);
    MutexLock lock(cache_mu_);
    // A key replaced meanwhile makes this opening stale: use it for this call
    // only.
    if (generation_ == snap.generation) cache_ = opened;
  }
  return opened;
}

Result<WorkingKey> KeyHolder::getWorkingKey() {
  auto opened = Current();
  if (!opened) return Fail(opened.error());
  return (*opened)->key;
}

Result<std::string> KeyHolder::Transform(std::string_view data, uint64_t* key_id) {
  auto opened = Current();
  if (!opened) return Fail(opened.error());
  if (key_id != nullptr) *key_id = (*opened)->key.id;
  if (options_.cache_working_key) return (*opened)->Apply(data);
  return DesOfb((*opened)->key.key, (*opened)->key.iv, data);
}

Result<Encrypted> KeyHolder::EncryptDES(std::string_view data) {
  uint64_t id = 0;
  auto out = Transform(data, &id);
  if (!out) return Fail(out.error());
  return Encrypted{std::move(*out), id};
}

Result<std::string> KeyHolder::DecryptDES(std::string_view data) {
  return Transform(data, nullptr);
}

}  // namespace kvitra
