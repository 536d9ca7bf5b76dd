// The terminal's configuration record: identity at the central server, token
// credentials, operator, last delivery, lottery ranges and payment types.
// Stored encrypted as row "P102".
#pragma once

#include <cstdint>
#include <mutex>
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
  // legacy file when the row is missing).
  Status read() EXCLUDES(storage_mu_, contents_mu_);
  // Stores the record as row "P102", encrypted under the working key.
  Status Write() EXCLUDES(storage_mu_, contents_mu_);
  // The Base64 text for row "P102" made from the legacy file workDir/P102.poi.
  Result<std::string> migrateConfig();

 private:
  SettingsSource settings_;
  ConfigRowStore& rows_;
  KeyHolder& keys_;
  // The configuration storage lock: read and Write of the row.
  Mutex storage_mu_ ACQUIRED_BEFORE(contents_mu_);
  Mutex contents_mu_;  // the configuration contents lock
  Config config_ GUARDED_BY(contents_mu_);
};

// Creates the process's record once, loading it at the first GetConfig.
class ConfigHolder {
 public:
  ConfigHolder(SettingsSource settings, ConfigRowStore& rows, KeyHolder& keys)
      : record_(std::move(settings), rows, keys) {}

  // Never fails: a record that could not be read stays zero (not configured)
  // for the life of the process, after the warning "Could not read
  // configuration file: ...".
  ConfigRecord& GetConfig();

 private:
  std::once_flag loaded_;
  ConfigRecord record_;
};

}  // namespace kvitra
