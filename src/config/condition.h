// The terminal condition set by the operator (does the terminal sell
// medicines), stored encrypted as row "P103" and kept in memory once read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/mutex.h"
#include "crypto/config_rows.h"
#include "crypto/key_holder.h"

namespace kvitra {

inline constexpr std::string_view kConditionRowCode = "P103";

struct Condition {
  bool IsMedicine = false;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// {"isMedicine":true}
std::string ConditionToJson(const Condition& c);
// Reads a decoded JSON value onto `c`: keys present replace its values; absent keys, and keys
// whose value is null, keep them.
JsonResult<void> ReadCondition(const JsonNode& root, Condition& c);
// ReadCondition over a whole JSON text (the stored row).
Status ConditionFromJson(std::string_view json, Condition& c);

class ConditionStore {
 public:
  ConditionStore(ConfigRowStore& rows, KeyHolder& keys) : rows_(rows), keys_(keys) {}
  ConditionStore(const ConditionStore&) = delete;
  ConditionStore& operator=(const ConditionStore&) = delete;

  // The cached condition, or the one read from the row (then cached). Failures
  // are logged and give a false condition; a missing or unreadable row is tried
  // again at the next call, a row that decrypts to bad JSON caches false for
  // good.
  Condition GetCondition() EXCLUDES(condition_mu_);
  // The same, except that a database that cannot be read is a failure, not a false
  // condition: for rules, whose verdict must not depend on an outage.
  Result<Condition> LookupCondition() EXCLUDES(condition_mu_);

  // Stores the condition as row "P103" under the current working key; once
  // stored it is also the cached condition (the caller edits what GetCondition
  // gave it). On failure the row and the cache stay as they were.
  Status WriteCondition(const Condition& condition) EXCLUDES(condition_mu_);

  // Stores the current condition again under the current working key, after a
  // refresh replaced that key: the cached one, or else the row read afresh.
  // Taking it and storing it is one step under the condition lock, so a
  // WriteCondition that lands during a refresh is never undone by it.
  Status RewriteCondition() EXCLUDES(condition_mu_);

 private:
  Condition GetConditionLocked() REQUIRES(condition_mu_);
  Result<Condition> LookupConditionLocked() REQUIRES(condition_mu_);
  Status WriteConditionLocked(const Condition& condition) REQUIRES(condition_mu_);

  ConfigRowStore& rows_;
  KeyHolder& keys_;
  Mutex condition_mu_;  // the condition lock
  std::optional<Condition> cached_ GUARDED_BY(condition_mu_);
};

// The two condition bytes: bit 0x80 of the first is set for a medicine
// terminal.
std::string getPosCondition(ConditionStore& conditions);
// Their hex text: "8000" or "0000".
std::string getPosConditionHex(ConditionStore& conditions);

}  // namespace kvitra
