// The road of one posted receipt: checks, ids, exchange services, bank accounts of invoices,
// lottery number, QR text, storing, and the hand-off to sending.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "config/config_record.h"
#include "config/lottery_pool.h"
#include "config/random_source.h"
#include "config/task_group.h"
#include "core/clock.h"
#include "core/error.h"
#include "crypto/key_holder.h"
#include "db/database.h"
#include "db/entities.h"
#include "document/receipt.h"
#include "receipt/lottery_draw.h"
#include "receipt/receipt_id.h"
#include "receipt/validation.h"

namespace kvitra::receipt {

inline constexpr std::string_view kNotConfiguredMessage = "Kvitra is not configured";
inline constexpr std::string_view kStatusSuccess = "SUCCESS";
inline constexpr std::string_view kStatusError = "ERROR";
inline constexpr std::string_view kStatusPayment = "PAYMENT";
// The receipt's storing was not confirmed: it may or may not be stored (and later sent). The
// till must not issue it again blindly; the message says how to learn the outcome.
inline constexpr std::string_view kStatusUnknown = "UNKNOWN";
inline constexpr std::string_view kOutcomeUnknownMessage =
    "receipt {0} may or may not be stored ({1}). Do not issue it again: ask GET "
    "/rest/receipt/{0} once Kvitra runs again, or post it again with the same Idempotency-Key.";
inline constexpr std::string_view kStoredReceiptNotFoundMessage = "no stored receipt with id {}";

// How a stored receipt goes on to the central server before the next send pass.
struct ReceiptSending {
  // Sends the row at once (consumer receipts); `bank` is the receipt's easy flag.
  std::function<Status(const db::ReceiptEntity& row, bool bank)> sendEasy;
  // Sends the stored receipt with this id through the direct endpoint, under the send lock.
  std::function<Status(std::string_view id)> directSend;
};

// Rows stored in the transaction of the receipt row, so that a crash keeps both or neither.
using StoreWithReceipt = std::function<Status(db::Session& s, const Receipt& receipt)>;

class ReceiptPipeline {
 public:
  struct Deps {
    const Clock& clock;
    ConfigHolder& config;
    KeyHolder& keys;
    db::DatabaseHolder& database;
    ReceiptIds& ids;
    ReceiptValidator& validator;
    LotteryPool& lottery;
    RandomSource& random;
    TaskGroup& tasks;  // the direct send after the answer
    ReceiptSending sending;
    // The active exchange services see the receipt and may replace it; none when empty.
    // `before_services` runs once before the first service is called, when there is one.
    std::function<Status(Receipt& receipt, const std::function<Status()>& before_services)>
        call_process_exchangers;
  };

  explicit ReceiptPipeline(Deps deps) : d_(std::move(deps)) {}
  ReceiptPipeline(const ReceiptPipeline&) = delete;
  ReceiptPipeline& operator=(const ReceiptPipeline&) = delete;

  // Runs the whole road on the document in place. The outcome is in `status` ("SUCCESS",
  // "ERROR", "UNKNOWN", or "PAYMENT" as posted), `message`, `qrData`, `lottery` and `easy`.
  // `store_with`, when given, runs inside the transaction that stores the receipt. Returns the
  // failure that ended it, if any: kUnavailable when the service failed (nothing was decided
  // about the sale and nothing is stored), kOutcomeUnknown for "UNKNOWN", any other kind for a
  // receipt refused by a rule.
  Status Process(Receipt& receipt, const StoreWithReceipt& store_with = {});

  // A stored sale as it was answered: the stored document with a fresh QR text of the same
  // elements. kNotFound (with kStoredReceiptNotFoundMessage) when no sale with this id is stored.
  Result<Receipt> StoredReceipt(std::string_view id);

  // What the steps drew in memory and storing must put on disk with the receipt: the counters
  // of its ids, and the lottery number's pool position and check row.
  struct Drawn {
    std::vector<std::string> counters;  // the id prefixes whose counters moved
    bool counters_stored = false;       // on disk already (before a service saw the ids)
    std::optional<db::CheckReceiptEntity> check_row;
    bool number_taken = false;  // storing found the number on a stored row already
  };

  // The steps up to the QR text; the first failing step ends it.
  Status process(Receipt& receipt, Drawn& drawn);
  // Stores the receipt as a pending row, with its check row, and gives the row back.
  Result<db::ReceiptEntity> saveReceipt(Receipt& receipt, Drawn& drawn,
                                        const StoreWithReceipt& store_with = {});

  // Bank fields of the sub-receipts of invoices, from the bank account table.
  Status processBankAccount(Receipt& receipt);
  // A lottery number for a consumer receipt; a pool that cannot give one leaves the reason in
  // `message` and is not a failure.
  Status lottery(Receipt& receipt, Drawn& drawn);
  // The encrypted QR text.
  Status qrData(Receipt& receipt);

 private:
  // The counters of the receipt's ids, on disk before the ids leave the process.
  Status StoreCounters(Drawn& drawn);
  // A receipt not stored: its ids may have been shown (an answer, a service), so their
  // counters are stored all the same. When that fails too, it is logged and the ids are taken
  // off the answer, as they may be given again, unless `answer_keeps_ids` (an unknown outcome,
  // asked about by its id).
  void KeepCounters(Receipt& receipt, Drawn& drawn, bool answer_keeps_ids);
  // Sending at once for consumer receipts, or the direct send of a receipt whose items carry
  // a lot number.
  void HandOff(Receipt& receipt, const db::ReceiptEntity& row);

  Deps d_;
  CheckRowTally check_rows_;
};

}  // namespace kvitra::receipt
