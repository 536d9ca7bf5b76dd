// The terminal's configuration record: identity at the central server, token
// credentials, operator, last delivery, lottery ranges and payment types.
// Stored encrypted as row "P102".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_date.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "crypto/config_rows.h"
#include "crypto/key_holder.h"

namespace kvitra {

inline constexpr std::string_view kConfigRowCode = "P102";
inline constexpr std::string_view kConfigFileName = "P102.poi";
// What operations that need a registered terminal fail with before registration.
inline constexpr std::string_view kNotConfiguredMessage = "Kvitra is not configured";
// While the stored record cannot be read (kUnavailable), followed by the reason. The terminal
// may well be registered: nothing may act as if it were not.
inline constexpr std::string_view kConfigUnreadableMessage =
    "the stored configuration cannot be read: ";

struct Lottery {
  int64_t Id = 0;
  std::string Prefix;
  int64_t StartIndex = 0;
  int64_t Index = 0;
  int64_t StartValue = 0;
  int64_t ChangeValue = 0;
  bool Active = false;

  friend bool operator==(const Lottery&, const Lottery&) = default;
};

struct PaymentType {
  std::string Code;
  std::string Name;

  friend bool operator==(const PaymentType&, const PaymentType&) = default;
};

struct Config {
  int64_t PosID = 0;  // 0: the terminal is not configured
  std::string PosNo;
  std::string Username;
  std::string Password;
  std::string OperatorTIN;
  std::string OperatorName;
  JsonDate LastSentDate;
  // A list never set is written as null (and read back from null as unset).
  std::optional<std::vector<Lottery>> Lotteries;
  std::optional<std::vector<PaymentType>> PaymentTypes;

  friend bool operator==(const Config&, const Config&) = default;
};

// The JSON form: posId, posNo, username, password, operatorTIN, operatorName,
// lastSentDate, lotteries, paymentTypes, in that order.
std::string ConfigToJson(const Config& config);
// Ordinary decoding onto `config`: unknown keys are ignored, absent keys leave
// their field as it is, key names match without regard to letter case. On error
// `config` is unchanged.
Status ConfigFromJson(std::string_view json, Config& config);
// The JSON text for the debug log: the password's value left out.
std::string ConfigJsonForLog(std::string_view json);

// The process's record. Its contents are changed in place by several tasks;
// every access goes through With() (the contents lock), and Write() encodes
// under the same lock. Never call Write() or read() from inside With().
class ConfigRecord {
  friend class ConfigHolder;  // names the storage lock in its lock order

 public:
  ConfigRecord(SettingsSource settings, ConfigRowStore& rows, KeyHolder& keys)
      : settings_(std::move(settings)), rows_(rows), keys_(keys) {}
  ConfigRecord(const ConfigRecord&) = delete;
  ConfigRecord& operator=(const ConfigRecord&) = delete;

  // Runs fn(Config&) under the contents lock and gives its result.
  template <class F>
  decltype(auto) With(F&& fn) EXCLUDES(contents_mu_) {
    MutexLock lock(contents_mu_);
    return fn(config_);
  }
  // A copy of the contents.
  Config Get() EXCLUDES(contents_mu_) {
    MutexLock lock(contents_mu_);
    return config_;
  }

  // Replaces the fields with the stored ones (row "P102", migrated from the
  // legacy file when the row is missing). kNotFound when neither exists.
  Status read() EXCLUDES(storage_mu_, contents_mu_);
  // read(), where nothing stored is no failure: the terminal is not registered. After success
  // the record may be written.
  Status Load() EXCLUDES(storage_mu_, contents_mu_);
  // Stores the record as row "P102", encrypted under the working key. Refused until the
  // stored record was read (or found missing): a record that failed to load must never
  // overwrite the registration it could not read. The contents are read once the row is
  // locked, so a write never stores contents older than a write committed before it.
  Status Write() EXCLUDES(storage_mu_, contents_mu_);
  // Write in the session's transaction (which holds a connection: the storage lock is not
  // taken, since its holder may be waiting for one).
  Status WriteIn(db::Session& s) EXCLUDES(contents_mu_);
  // The Base64 text for row "P102" made from the legacy file workDir/P102.poi.
  Result<std::string> migrateConfig();

 private:
  SettingsSource settings_;
  ConfigRowStore& rows_;
  KeyHolder& keys_;
  Status readLocked() REQUIRES(storage_mu_) EXCLUDES(contents_mu_);
  Status SaveIn(db::Session* s) EXCLUDES(contents_mu_);
  // The row's text for the contents as they are now.
  Result<std::string> Encoded() EXCLUDES(contents_mu_);

  // The configuration storage lock: read and Write of the row.
  Mutex storage_mu_ ACQUIRED_BEFORE(contents_mu_);
  Mutex contents_mu_;  // the configuration contents lock
  Config config_ GUARDED_BY(contents_mu_);
  std::atomic<bool> loaded_{false};  // set under the storage lock
};

// The process's record, loaded at the first GetConfig and, while the store cannot be read
// (database down, key unusable), again at every later one until it succeeds.
class ConfigHolder {
 public:
  ConfigHolder(SettingsSource settings, ConfigRowStore& rows, KeyHolder& keys)
      : record_(std::move(settings), rows, keys) {}

  // Never fails. Nothing stored leaves the record zero (not configured) for the
  // life of the process, after the warning "Could not read configuration file:
  // ...". A store that cannot be read leaves it zero for now: see Loaded().
  ConfigRecord& GetConfig() EXCLUDES(load_mu_);

  // Loads the record if it is not yet loaded; kUnavailable (kConfigUnreadableMessage and the
  // reason) while the stored record cannot be read.
  Status Loaded() EXCLUDES(load_mu_);

 private:
  std::atomic<bool> loaded_{false};
  Mutex load_mu_ ACQUIRED_BEFORE(record_.storage_mu_);  // the configuration load lock
  std::optional<Error> failure_ GUARDED_BY(load_mu_);   // of the last attempt, when it failed
  ConfigRecord record_;
};

}  // namespace kvitra
