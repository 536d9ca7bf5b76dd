// Delivery of stored receipts to the central server: the hourly loop and its send passes
// (batches of 100 after a confirmation check of the earlier sends), the immediate and direct
// sending of one row, and the rejected rows that an operator lists and resends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/condition.h"
#include "config/config_record.h"
#include "config/reference_data.h"
#include "config/task_group.h"
#include "config/terminal_setup.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/mutex.h"
#include "core/running_since.h"
#include "core/settings.h"
#include "core/token_client.h"
#include "db/database.h"
#include "db/entities.h"
#include "transmit/receipt_rows.h"

namespace kvitra::transmit {

class SentMarker;
struct HostAddresses;

inline constexpr std::string_view kReceiptPath = "api/pos/receipt";
inline constexpr std::string_view kReceiptCheckPath = "api/pos/receipt/check";
inline constexpr std::string_view kDirectPath = "api/pos/receipt/direct";
inline constexpr std::string_view kDirectBankPath = "api/pos/receipt/direct/bank";
inline constexpr std::string_view kDirectBankQueuePath = "api/pos/receipt/direct/bank/queue";

inline constexpr std::string_view kRejectedNotFoundMessage =
    "Алдаатай баримтын мэдээлэл олдсонгүй.";

// Rows per batch request and per confirmation check request.
inline constexpr std::size_t kBatchRows = 100;
// The time a direct send may take in all when the transmission client sets none.
inline constexpr std::chrono::seconds kDirectSendLimit{5};
// Time between the end of one scheduled pass and the start of the next.
inline constexpr std::chrono::hours kScheduleInterval{1};

// The central server's verdict on one sent row; also the item of the rejected-row listing.
struct ReceiptCheckResult {
  std::string id;
  int32_t flag = 0;
  std::optional<std::string> error;

  friend bool operator==(const ReceiptCheckResult&, const ReceiptCheckResult&) = default;
};
// A list of them as the debug log shows it: [{id flag error} ...].
std::string Describe(const std::vector<ReceiptCheckResult>& results);

// The objects transmission works with; all outlive the Transmission.
struct TransmissionParts {
  const Clock& clock;
  const HttpClient& http;  // the transmission client (5 s per request)
  TokenClient& tokens;
  ConfigHolder& config;
  db::DatabaseHolder& database;
  ConditionStore& condition;
  ReferenceData& reference;
  TerminalSetup& setup;  // the refresh before each scheduled pass
  TaskGroup& tasks;      // the reference data updates that outlive a pass
};

struct TransmissionOptions {
  // Batches of one pass in flight at once, each on a worker of the pass. As many as the
  // transmission client keeps idle connections per host, so every connection is reused.
  std::size_t concurrent_batches = 32;
  // Rows read from the database at a time; the next page is read while batches are sent.
  std::size_t page_rows = 1000;
};

// What the central server made of one pass's requests.
struct PassTally {
  uint64_t batches_accepted = 0;  // answered 200 (or taken as such with no_send)
  uint64_t batches_failed = 0;
  uint64_t checks_answered = 0;  // confirmation checks answered and applied
  uint64_t checks_failed = 0;

  // Every request of the pass was answered.
  bool Complete() const { return batches_failed == 0 && checks_failed == 0; }
  // Receipts reached the central server: it took a batch, or nothing was waiting and every
  // check it was asked was answered. Only then is the delivery date moved.
  bool Delivered() const {
    return batches_accepted > 0 || (batches_failed == 0 && checks_failed == 0);
  }
};

// When the last send pass ended and how: no error when it ran to its end.
struct SendPassOutcome {
  TimePoint time;
  std::optional<std::string> error;
  PassTally tally;
};

// Send passes, batches and confirmation checks of this process by outcome. A pass is ok when
// every request was answered, incomplete when a batch or a check failed.
struct SendCounts {
  uint64_t passes_ok = 0;
  uint64_t passes_incomplete = 0;
  uint64_t passes_failed = 0;
  uint64_t batches_accepted = 0;
  uint64_t batches_failed = 0;
  uint64_t checks_answered = 0;
  uint64_t checks_failed = 0;
};

class Transmission {
 public:
  Transmission(SettingsSource settings, TransmissionParts parts, TransmissionOptions options = {})
      : settings_(std::move(settings)), p_(parts), options_(options) {}
  ~Transmission() { StopReceiptSchedule(); }
  Transmission(const Transmission&) = delete;
  Transmission& operator=(const Transmission&) = delete;

  // Starts the hourly loop on a thread of its own: refresh the configuration, run a send pass,
  // sleep an hour (on the clock) after the pass, again. The first pass runs at once.
  void StartReceiptSchedule();
  // Ends the loop: a sleeping loop wakes at once, a running pass finishes first.
  void StopReceiptSchedule();

  // One send pass under the send lock: confirmation check, every waiting row in batches, the
  // last-sent date when receipts reached the central server, the reference data updates. Fails
  // when the terminal is not registered or the rows or the terminal's addresses cannot be
  // read; failed batches only log and count in the pass's outcome.
  Status SendReceipts() EXCLUDES(send_mu_);

  // The last send pass of this process; nullopt before the first one ends.
  std::optional<SendPassOutcome> LastSendPass() const EXCLUDES(last_pass_mu_);
  // When the pass under way began; nullopt when none runs.
  std::optional<TimePoint> PassRunningSince() const { return pass_running_.Since(); }
  SendCounts Counts() const;

  // Sends one row to a direct endpoint (the bank endpoints when `bank`); changes no row. A
  // refusal is the central server's "message" when it gives one. The token and the answer
  // together get the transmission client's time limit.
  Status sendSingleReceipt(const db::ReceiptEntity& row, bool bank);
  // sendSingleReceipt, then marks the row sent (its `tryNum` unchanged). Takes no send lock:
  // for a receipt just stored, inside the request that stored it; a row it cannot send in
  // time stays pending.
  Status sendEasy(const db::ReceiptEntity& row, bool bank);
  // Sends the row with this id as a batch of one under the send lock, as a pass would. Batch
  // failures only log; an id without a row sends nothing.
  Status directSend(std::string_view id) EXCLUDES(send_mu_);

  // The rejected rows, whole.
  Result<std::vector<db::ReceiptEntity>> GetInvalidReceipt();
  // Resends a rejected row to the direct endpoint and gives it its kind flag back.
  Status SendInvalidReceipt(std::string_view id) EXCLUDES(send_mu_);
  // The rejected rows as check results (id, flag, reason).
  Result<std::vector<ReceiptCheckResult>> GetErrorReceipt();

 private:
  // Items of check answers that changed nothing, counted over a pass.
  struct CheckIgnored {
    uint64_t unflagged = 0;
    uint64_t not_asked = 0;
  };

  // SendReceipts without the record of its outcome. Send lock held.
  Status SendPassLocked(PassTally& tally) REQUIRES(send_mu_);
  // Reads the selection page by page and sends it in batches on the pass's workers; the
  // terminal's addresses are looked up first, even for an empty selection. Send lock held.
  Status sendReceiptsProcessLocked(db::Database& db, const RowSelection& selection,
                                   PassTally& tally) REQUIRES(send_mu_);
  // One batch: request, then the rows marked sent after a 200 (or without a request with
  // no_send). Failures only log; true when the batch was accepted.
  bool SendBatch(const std::vector<db::ReceiptEntity>& batch, const HostAddresses& host,
                 SentMarker& marker);
  // Asks the central server about every sent row, 100 at a time, and applies the answers.
  void CheckReceiptsLocked(PassTally& tally) REQUIRES(send_mu_);
  // One check: true when it was answered and applied. Only verdicts with a flag on rows of
  // `batch` change rows; the other items are counted in `ignored`.
  bool sendForCheckReceiptIds(const std::vector<SentRow>& batch, CheckIgnored& ignored);
  // The reference data updates after a successful pass.
  void UpdateReferenceDataLocked() REQUIRES(send_mu_);

  void RunSchedule(std::stop_token stop);

  SettingsSource settings_;
  TransmissionParts p_;
  TransmissionOptions options_;
  Mutex send_mu_;  // the send lock: passes, direct sends by id, resends
  mutable Mutex last_pass_mu_ ACQUIRED_AFTER(send_mu_);  // read without the send lock
  std::optional<SendPassOutcome> last_pass_ GUARDED_BY(last_pass_mu_);
  RunningSince pass_running_;
  std::atomic<uint64_t> passes_ok_{0}, passes_incomplete_{0}, passes_failed_{0};
  std::atomic<uint64_t> batches_accepted_{0}, batches_failed_{0};
  std::atomic<uint64_t> checks_answered_{0}, checks_failed_{0};
  std::jthread schedule_;
};

}  // namespace kvitra::transmit
