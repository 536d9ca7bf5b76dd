#include "receipt/pipeline.h"

#include <fmt/format.h>

#include "config/merchants.h"
#include "core/log.h"
#include "core/version.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "receipt/bank_account.h"
#include "receipt/lottery_draw.h"
#include "receipt/qr_data.h"
#include "receipt/stored_data.h"
#include "transmit/receipt_rows.h"

namespace kvitra::receipt {
namespace {

// Failures that are no rule's refusal (storage, keys, exchange services) share one code.
constexpr std::string_view kProcessingFailedCode = "PROCESSING_FAILED";
// A receipt whose status an exchange service (or the till) set to "ERROR".
constexpr std::string_view kStatusErrorCode = "STATUS_ERROR";
// Storing was not confirmed: the till must ask before it prints or posts again.
constexpr std::string_view kOutcomeUnknownCode = "OUTCOME_UNKNOWN";

// Ends the road without a receipt to print; gives the failure back to the caller.
Status MarkFailed(Receipt& receipt, const Error& error) {
  receipt.lottery.reset();
  receipt.qrData.reset();
  receipt.status = kStatusError;
  receipt.message = error.message;
  receipt.code = error.code.empty() ? std::string(kProcessingFailedCode) : error.code;
  if (error.path.empty()) {
    receipt.path.reset();
  } else {
    receipt.path = error.path;
  }
  return Fail(error);
}

// Storing was not confirmed: nothing to print, and the till is told how to learn the outcome.
Status MarkUnknown(Receipt& receipt, const Error& error) {
  receipt.lottery.reset();
  receipt.qrData.reset();
  receipt.status = kStatusUnknown;
  receipt.message = fmt::format(kOutcomeUnknownMessage, receipt.id, error.message);
  receipt.code = kOutcomeUnknownCode;
  receipt.path.reset();
  return Fail(error);
}

// A write of another step whose outcome is unknown still leaves the receipt unstored.
Error BeforeStoring(Error error) {
  if (error.kind == ErrorKind::kOutcomeUnknown) error.kind = ErrorKind::kUnavailable;
  return error;
}

bool EndsWithoutStoring(const Receipt& receipt) {
  return receipt.status == kStatusPayment || receipt.status == kStatusError;
}

bool AnyItemHasLotNo(const Receipt& receipt) {
  for (const SubReceipt& sub : receipt.receipts) {
    for (const Item& item : sub.items) {
      if (item.data && item.data->contains("lotNo")) return true;
    }
  }
  return false;
}

TimePoint ToTimePoint(const JsonDate& date) {
  return TimePoint(date.Seconds()) + std::chrono::duration_cast<TimePoint::duration>(
                                         std::chrono::nanoseconds(date.Civil().nanos));
}

}  // namespace

Status ReceiptPipeline::Process(Receipt& receipt, const StoreWithReceipt& store_with) {
  receipt.code.reset();
  receipt.path.reset();
  Drawn drawn;
  if (Status done = process(receipt, drawn); !done) {
    KeepCounters(receipt, drawn, /*answer_keeps_ids=*/false);
    return MarkFailed(receipt, BeforeStoring(done.error()));
  }
  if (receipt.status == kStatusError) receipt.code = kStatusErrorCode;
  if (EndsWithoutStoring(receipt)) {
    KeepCounters(receipt, drawn, /*answer_keeps_ids=*/false);
    return {};
  }
  for (;;) {
    auto row = saveReceipt(receipt, drawn, store_with);
    if (row) {
      if (drawn.check_row) TrimCheckRows(d_.database, check_rows_);
      HandOff(receipt, *row);
      return {};
    }
    if (row.error().kind == ErrorKind::kOutcomeUnknown) {
      // The till asks about the receipt by its id.
      KeepCounters(receipt, drawn, /*answer_keeps_ids=*/true);
      return MarkUnknown(receipt, row.error());
    }
    if (!drawn.number_taken) {
      KeepCounters(receipt, drawn, /*answer_keeps_ids=*/false);
      return MarkFailed(receipt, row.error());
    }
    // The number is on a stored receipt already (a range given twice): never hand it out
    // again; draw another one and store anew.
    log::Error("lottery number {} is already on a stored receipt; {} gets another",
               receipt.lottery.value_or(""), receipt.id);
    Status again = lottery(receipt, drawn);
    if (again) again = qrData(receipt);
    if (!again) {
      KeepCounters(receipt, drawn, /*answer_keeps_ids=*/false);
      return MarkFailed(receipt, BeforeStoring(again.error()));
    }
  }
}

Result<Receipt> ReceiptPipeline::StoredReceipt(std::string_view id) {
  auto not_found = [&] {
    return Fail(fmt::format(kStoredReceiptNotFoundMessage, id), ErrorKind::kNotFound);
  };
  // Return records share the table under their own ids; they are no sale to answer.
  if (transmit::KindFlag(id) != transmit::kSaleFlag) return not_found();
  auto database = d_.database.GetDatabase();
  if (!database) return Fail(database.error());
  // What was committed since the last good flush may not outlive a restart: no answer now.
  if (auto stopped = (*database)->WritesStopped()) return Fail(*stopped);
  auto row = (*database)->First<db::ReceiptEntity>(db::Query("\"id\" = ?", {id}));
  if (!row) return row.error().kind == ErrorKind::kNotFound ? not_found() : Fail(row.error());
  auto json = OpenStoredData(row->Data, row->Checksum, d_.keys);
  if (!json) return Fail(json.error());
  auto receipt = ParseReceipt(*json);
  if (!receipt) return Fail("stored receipt " + row->Id + ": " + receipt.error().message);
  if (Status coded = qrData(*receipt); !coded) return Fail(coded.error());
  return std::move(*receipt);
}

Status ReceiptPipeline::process(Receipt& receipt, Drawn& drawn) {
  // A configuration that cannot be read says nothing about registration: no "not configured".
  if (Status loaded = d_.config.Loaded(); !loaded) return loaded;
  const int64_t pos_id = d_.config.GetConfig().With([](const Config& c) { return c.PosID; });
  if (pos_id == 0) return Refuse("NOT_CONFIGURED", "", kNotConfiguredMessage);
  receipt.date = JsonDate::FromTimePoint(d_.clock.Now());
  receipt.posId = pos_id;
  receipt.version = kVersion;

  if (Status s = d_.validator.validateFields(receipt); !s) return s;
  // The rules of both validation passes look up the same merchant and customers.
  MerchantLookup lookup = d_.validator.NewLookup();
  if (Status s = d_.validator.validateTINs(receipt, lookup); !s) return s;
  // Ids are given before any exchange service sees the receipt.
  auto counters = receipt::createReceiptId(receipt, d_.ids);
  if (!counters) return Fail(counters.error());
  drawn.counters = std::move(*counters);
  if (d_.call_process_exchangers) {
    // A service that sees the ids may keep them: their counters reach the disk first.
    if (Status s = d_.call_process_exchangers(receipt, [&] { return StoreCounters(drawn); }); !s)
      return s;
  }
  if (Status s = d_.validator.validateAfterExchange(receipt, lookup); !s) return s;
  if (Status s = processBankAccount(receipt); !s) return s;
  if (Status s = d_.validator.validateStockQr(receipt); !s) return s;
  if (EndsWithoutStoring(receipt)) return {};
  if (Status s = lottery(receipt, drawn); !s) return s;
  return qrData(receipt);
}

Status ReceiptPipeline::StoreCounters(Drawn& drawn) {
  if (drawn.counters.empty() || drawn.counters_stored) return {};
  if (Status stored = d_.ids.StoreCounters(drawn.counters); !stored) return stored;
  drawn.counters_stored = true;
  return {};
}

void ReceiptPipeline::KeepCounters(Receipt& receipt, Drawn& drawn, bool answer_keeps_ids) {
  Status stored = StoreCounters(drawn);
  if (stored) return;
  log::Error("running numbers of {} not stored: {}", receipt.id, stored.error().message);
  // After a restart the same ids may be given to another receipt: an answer that is no
  // stored receipt shows none.
  if (answer_keeps_ids) return;
  receipt.id.clear();
  for (SubReceipt& sub : receipt.receipts) sub.id.clear();
}

Status ReceiptPipeline::processBankAccount(Receipt& receipt) {
  return receipt::processBankAccount(receipt, d_.database);
}

Status ReceiptPipeline::lottery(Receipt& receipt, Drawn& drawn) {
  drawn.number_taken = false;
  return receipt::lottery(receipt, d_.lottery, d_.clock, drawn.check_row);
}

Status ReceiptPipeline::qrData(Receipt& receipt) {
  return receipt::qrData(receipt, d_.keys, d_.random);
}

Result<db::ReceiptEntity> ReceiptPipeline::saveReceipt(Receipt& receipt, Drawn& drawn,
                                                       const StoreWithReceipt& store_with) {
  receipt.status = kStatusSuccess;
  // The stored text leaves the QR text out; the answer keeps it.
  const std::string json = ReceiptToJson(receipt, ReceiptJsonForm::kStored);
  auto sealed = SealReceiptJson(d_.keys, json);
  if (!sealed) return Fail(sealed.error());
  log::Debug("JSON receipt: {}", json);

  db::ReceiptEntity row{
      .Id = receipt.id,
      .MerchantTin = receipt.merchantTin,
      .Data = std::move(sealed->data),
      .Checksum = std::move(sealed->checksum),
      .Sent = false,
      .TryNum = 0,
      .Received = false,
      .Flag = 1,
      .ErrorMsg = std::nullopt,
      .CreatedDate = ToTimePoint(receipt.date),
      .SentDate = std::nullopt,
  };
  auto database = d_.database.GetDatabase();
  if (!database) return Fail(database.error());
  // One transaction, so that a receipt not stored leaves neither its number's check row nor
  // its kept answer, and a server whose connection breaks before the commit stores nothing.
  auto insert = [&]() -> Status {
    return (*database)->Transaction([&](db::Session& s) -> Status {
      if (drawn.check_row) {
        if (Status checked = StoreCheckRow(s, *drawn.check_row); !checked) {
          drawn.number_taken = checked.error().kind == ErrorKind::kDuplicate;
          return checked;
        }
      }
      if (Status stored = s.Insert(row); !stored) return stored;
      if (store_with) {
        if (Status kept = store_with(s, receipt); !kept) return kept;
      }
      // The rows every receipt writes come last: a server holds their locks until the commit,
      // and every other receipt waits for them.
      if (!drawn.counters_stored) {
        if (Status counted = d_.ids.StoreCounters(drawn.counters, &s); !counted) return counted;
      }
      // A number whose pool position is not on disk could be given again after a restart.
      if (drawn.check_row) return d_.lottery.StorePosition(s);
      return {};
    });
  };
  if (Status inserted = insert(); !inserted) {
    if (drawn.number_taken) return Fail(inserted.error());
    if (inserted.error().kind == ErrorKind::kDuplicate)
      return Fail(fmt::format("receipt {} is already stored", row.Id), ErrorKind::kDuplicate);
    return Fail(inserted.error());
  }
  drawn.counters_stored = true;
  return row;
}

void ReceiptPipeline::HandOff(Receipt& receipt, const db::ReceiptEntity& row) {
  const bool consumer = receipt.consumerNo && !receipt.consumerNo->empty();
  if (receipt.type == ReceiptType::kB2cReceipt && (consumer || receipt.easy)) {
    // Without a sender the row simply waits for the next send pass.
    if (!d_.sending.sendEasy) {
      receipt.easy = false;
      return;
    }
    Status sent = d_.sending.sendEasy(row, receipt.easy);
    receipt.easy = sent.has_value();
    if (!sent) log::Error("Send Easy error: {} , {}", sent.error().message, receipt.id);
    return;
  }
  receipt.easy = false;
  // Only receipts with lot numbers go out at once; the scan is done here so that no task is
  // started for the others.
  if (!d_.sending.directSend || !AnyItemHasLotNo(receipt)) return;
  d_.tasks.Start([send = d_.sending.directSend, id = receipt.id] {
    if (Status sent = send(id); !sent)
      log::Error("Direct Send error: {} , {}", sent.error().message, id);
  });
}

}  // namespace kvitra::receipt
