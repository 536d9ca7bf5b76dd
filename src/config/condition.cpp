/*
 * Turns the condition into JSON and back, and keeps it as one config row. A read goes from the
 * cache to the row, then through Base64Decode and DecryptDES to the JSON decoder; a write runs
 * DecryptDES and Base64Encode, saves, and then replaces the cache. The public methods take
 * condition_mu_ and hand over to the Locked ones, which share the cache and do not lock, so they
 * can call each other.
 */
#include "config/condition.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "crypto/encoding.h"

namespace kvitra {

std::string ConditionToJson(const Condition& c) {
  JsonWriter w;
  w.BeginObject().Key("isMedicine").Bool(c.IsMedicine).EndObject();
  return w.Take();
}

JsonResult<void> ReadCondition(const JsonNode& root, Condition& c) {
  if (auto record = root.ExpectRecord("Condition"); !record) return record;
  if (const JsonNode* n = root.FindNonNull("isMedicine")) {
    auto v = n->AsBool("isMedicine");
    if (!v) return std::unexpected(std::move(v.error()));
    c.IsMedicine = *v;
  }
  return {};
}

Status ConditionFromJson(std::string_view json, Condition& c) {
  auto doc = ParseJson(json);
  if (!doc) return Fail(doc.error().Text());
  if (auto read = ReadCondition(doc->Root(), c); !read) return Fail(read.error().Text());
  return {};
}

Condition ConditionStore::GetCondition() {
  MutexLock lock(condition_mu_);
  return GetConditionLocked();
}

Status ConditionStore::WriteCondition(const Condition& condition) {
  MutexLock lock(condition_mu_);
  return WriteConditionLocked(condition);
}

Status ConditionStore::RewriteCondition() {
  MutexLock lock(condition_mu_);
  return WriteConditionLocked(GetConditionLocked());
}

Result<Condition> ConditionStore::LookupCondition() {
  MutexLock lock(condition_mu_);
  return LookupConditionLocked();
}

// Turns a lookup failure into a warning and a false condition, so a caller that must tell an
// outage from a stored false needs LookupCondition.
Condition ConditionStore::GetConditionLocked() {
  auto condition = LookupConditionLocked();
  if (condition) return *condition;
  log::Warning("Could not read condition config: {}", condition.error().message);
  return Condition{};
}

Result<Condition> ConditionStore::LookupConditionLocked() {
  if (cached_) return *cached_;
  if (auto open = rows_.Open(); !open) return Fail(open.error());
  auto row = rows_.Read(kConditionRowCode);
  if (!row) {
    // A missing row is an answer, given as false; another read error goes to the caller.
    if (row.error().kind != ErrorKind::kNotFound) return Fail(row.error());
    log::Warning("Could not read condition config from DB: {}", row.error().message);
    return Condition{};
  }
  // Nothing is cached when Base64Decode or DecryptDES fails, so the next call reads the row again.
  auto bytes = Base64Decode(*row);
  if (!bytes) {
    log::Warning("Could not read condition config: {}", bytes.error().message);
    return Condition{};
  }
  auto json = keys_.DecryptDES(*bytes);
  if (!json) {
    log::Warning("Could not read condition config: {}", json.error().message);
    return Condition{};
  }
  // Decoding runs onto a fresh false value, so a record without isMedicine reads as false.
  cached_.emplace();
  if (auto decoded = ConditionFromJson(*json, *cached_); !decoded) {
    // The cache stays, false, as a record that failed to decode.
    cached_.emplace();
    log::Warning("Could not read condition config: {}", decoded.error().message);
    return Condition{};
  }
  return *cached_;
}

Status ConditionStore::WriteConditionLocked(const Condition& condition) {
  // The text is made before the store is opened, so a key failure returns with the row untouched.
  auto enc = keys_.DecryptDES(ConditionToJson(condition));
  if (!enc) return Fail(enc.error());
  if (auto open = rows_.Open(); !open) return open;
  if (auto saved = rows_.Save(kConditionRowCode, Base64Encode(*enc)); !saved) return saved;
  // What is stored is the current value, also when nothing was cached yet: a
  // later read under another working key could not open this row.
  cached_ = condition;
  return {};
}

std::string getPosCondition(ConditionStore& conditions) {
  std::string bytes(2, '\0');
  // 0x80 is 128, beyond the range of a signed char, hence the cast; the second byte stays zero.
  if (conditions.GetCondition().IsMedicine) bytes[0] = static_cast<char>(0x80);
  return bytes;
}

std::string getPosConditionHex(ConditionStore& conditions) {
  return HexEncode(getPosCondition(conditions));
}

}  // namespace kvitra
