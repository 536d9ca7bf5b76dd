// Registration of the terminal for an operator and the configuration refresh
// that keeps it in step with the central server (working key, lottery ranges,
// payment types, merchants).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/condition.h"
#include "config/config_record.h"
#include "config/lottery_pool.h"
#include "config/merchants.h"
#include "config/task_group.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/running_since.h"
#include "core/settings.h"
#include "core/token_client.h"
#include "crypto/key_holder.h"
#include "db/database.h"

namespace kvitra {

inline constexpr std::string_view kCreatePath = "api/pos/create";
inline constexpr std::string_view kGetConfigPath = "api/pos/getConfig2";
inline constexpr std::string_view kAlreadyConfiguredMessage = "Kvitra is already configured";
// A registration refused while the stored one cannot be read: the reason comes first.
inline constexpr std::string_view kRegistrationUnreadableMessage =
    "{}; registering again would make the stored receipts unreadable. Restore the database "
    "connection or the key file, then try again.";
// A registration refused while receipts stored under the earlier one wait: their number first.
inline constexpr std::string_view kReceiptsWaitingMessage =
    "{} stored receipts wait for the central server under the keys of the earlier registration; "
    "registering again would make them unreadable. Restore the earlier configuration and let "
    "Kvitra send them (GET /rest/sendData) before registering again.";

// The objects registration and refresh work on; all outlive the TerminalSetup.
struct TerminalSetupParts {
  const Clock& clock;
  const HttpClient& http;
  TokenClient& tokens;
  ConfigHolder& config;
  KeyHolder& keys;
  ConditionStore& condition;
  LotteryPool& lottery;
  MerchantStore& merchants;
  TaskGroup& tasks;
  db::DatabaseHolder& database;
};

class TerminalSetup {
 public:
  TerminalSetup(SettingsSource settings, TerminalSetupParts parts)
      : settings_(std::move(settings)), p_(parts) {}
  TerminalSetup(const TerminalSetup&) = delete;
  TerminalSetup& operator=(const TerminalSetup&) = delete;

  // Binds the terminal to the operator with the user's token (with or without
  // "Bearer "), stores the master key and runs the first refresh.
  Status CreateConfig(int64_t operator_id, std::string_view token) EXCLUDES(refresh_mu_);

  // CreateConfig, one registration at a time: a terminal already registered
  // (also by a registration that finished while this one waited) fails with
  // "Kvitra is already configured" (kDuplicate) without asking the central
  // server. So does one whose stored configuration cannot be read
  // (kUnavailable), and one with stored receipts not yet confirmed (kDuplicate):
  // new keys would make those receipts unreadable.
  Status RegisterTerminal(int64_t operator_id, std::string_view token)
      EXCLUDES(registration_mu_, refresh_mu_);

  // Reports the lottery numbers left and takes over the working key, lottery
  // ranges, terminal number and payment types; starts the merchants update and
  // stores the record. One refresh at a time.
  Status UpdateConfig() EXCLUDES(refresh_mu_);

  // When the refresh under way began; nullopt when none runs.
  std::optional<TimePoint> RefreshRunningSince() const { return refresh_running_.Since(); }

 private:
  SettingsSource settings_;
  TerminalSetupParts p_;
  Mutex registration_mu_ ACQUIRED_BEFORE(refresh_mu_);  // the registration lock
  Mutex refresh_mu_;                                    // the refresh lock
  RunningSince refresh_running_;
};

}  // namespace kvitra
