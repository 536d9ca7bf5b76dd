// What the sandbox remembers between runs, on SQLite in its own folder: its own secrets (rows of
// `config`), the terminals it registered with their keys, the lottery ranges it issued and the
// receipts it received with its verdicts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"

namespace kvitra::sandbox {

// A registered terminal. Its master key and working key share the terminal's id.
struct TerminalEntity {
  uint64_t PosId = 0;  // 0: assigned on insert
  int64_t OperatorId = 0;
  std::string No;            // the 8-digit terminal number
  std::string Username;      // the terminal's user at the identity server
  std::string PasswordHash;  // SHA-256 hex of its password
  std::string MasterDer;     // Base64 of the master key's PKCS#8 DER
  std::string WorkingKey;    // hex of the 32-byte working key
  TimePoint Created{};
  static std::string_view TableName() { return "sandboxterminal"; }
};

// A lottery range handed to a terminal: numbers StartIndex to StartIndex + 9999 after Prefix.
struct RangeEntity {
  uint64_t Id = 0;  // 0: assigned on insert
  uint64_t PosId = 0;
  std::string Prefix;
  int64_t StartIndex = 0;
  TimePoint Issued{};
  static std::string_view TableName() { return "sandboxrange"; }
};

// A receipt or return as last received, with the verdict on it.
struct ReceivedEntity {
  std::string Id;
  uint64_t PosId = 0;
  int32_t Flag = 0;  // its kind: 1 sale, 2 return
  std::string MerchantTin;
  std::string TotalAmount;
  std::string Lottery;
  bool Rejected = false;
  std::string Reason;
  int32_t Times = 0;  // how often it arrived
  TimePoint Received{};
  static std::string_view TableName() { return "sandboxreceipt"; }
};

// One arrival of a receipt and the verdict given then; a resend keeps the earlier verdicts.
struct VerdictEntity {
  uint64_t Id = 0;  // 0: assigned on insert
  std::string ReceiptId;
  int32_t Flag = 0;  // as sent: 1, 2, or 3 for a rejected receipt sent again
  bool Rejected = false;
  std::string Reason;
  TimePoint Received{};
  static std::string_view TableName() { return "sandboxverdict"; }
};

class SandboxStore {
 public:
  // Opens (creating when missing) `folder`/sandbox.db.
  static Result<std::unique_ptr<SandboxStore>> Open(const std::string& folder);

  // One of the sandbox's own values; nullopt when never saved.
  Result<std::optional<std::string>> Setting(std::string_view code);
  Status SaveSetting(std::string_view code, std::string value);

  // Inserts the terminal; its id, number and user name are assigned here.
  Result<TerminalEntity> AddTerminal(TerminalEntity terminal);
  Result<std::optional<TerminalEntity>> FindTerminal(uint64_t pos_id);
  Result<std::optional<TerminalEntity>> FindTerminalByUser(std::string_view username);

  // `count` new ranges for the terminal; no range is ever issued twice.
  Result<std::vector<RangeEntity>> IssueRanges(uint64_t pos_id, int count, TimePoint now);
  Result<std::vector<RangeEntity>> Ranges(uint64_t pos_id);

  Result<std::optional<ReceivedEntity>> FindReceived(std::string_view id);
  // The receipt's latest state and, beside the earlier ones, the verdict of this arrival.
  Status SaveReceived(const ReceivedEntity& row, int32_t sent_flag);
  // Every verdict given, in the order given.
  Result<std::vector<VerdictEntity>> AllVerdicts();
  // Every receipt received, oldest first.
  Result<std::vector<ReceivedEntity>> AllReceived();
  // The id of another confirmed receipt that carried this lottery number, if any: a rejected
  // receipt does not hold its number, so a corrected resend may carry it.
  Result<std::optional<std::string>> LotteryHolder(std::string_view lottery,
                                                   std::string_view except_id);

 private:
  explicit SandboxStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  std::shared_ptr<db::Database> db_;
};

}  // namespace kvitra::sandbox

namespace kvitra::db {
template <>
const Schema<sandbox::TerminalEntity>& SchemaOf<sandbox::TerminalEntity>();
template <>
const Schema<sandbox::RangeEntity>& SchemaOf<sandbox::RangeEntity>();
template <>
const Schema<sandbox::ReceivedEntity>& SchemaOf<sandbox::ReceivedEntity>();
template <>
const Schema<sandbox::VerdictEntity>& SchemaOf<sandbox::VerdictEntity>();
}  // namespace kvitra::db
