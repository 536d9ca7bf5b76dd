// Returns of issued receipts: a return record stored beside the sale records, sealed like them,
// which the send pass delivers to the central server.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/merchants.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_date.h"
#include "crypto/key_holder.h"
#include "db/database.h"
#include "document/receipt.h"

namespace kvitra::receipt {

inline constexpr std::string_view kBadReturnIdMessage = "Баримтын дугаар буруу байна.";
inline constexpr std::string_view kReturnIssuerUnknownMessage =
    "Баримтын дугаар нь ААН-н жагсаалттай таарсангүй.";

class ReceiptReturns {
 public:
  struct Deps {
    const Clock& clock;
    KeyHolder& keys;
    db::DatabaseHolder& database;
    MerchantStore& merchants;
    // Tells the exchange services of a stored return; empty tells nobody.
    std::function<void(std::string_view id, const JsonDate& date)> tell_exchangers = {};
  };

  explicit ReceiptReturns(Deps deps) : d_(deps) {}
  ReceiptReturns(const ReceiptReturns&) = delete;
  ReceiptReturns& operator=(const ReceiptReturns&) = delete;

  // Stores the return record ("R" + id, flag 2, pending) of an id issued by a registered
  // merchant. Neither the returned receipt nor the date is looked up: the central server judges
  // the return. A second return of the same id fails.
  Status ProcessReturn(const ReceiptReturn& receipt_return);

 private:
  // The issuing merchant's TIN as the id begins with it: 12 characters, or the 11 after the
  // first.
  Result<std::string> FindIssuerTin(std::string_view id);

  Deps d_;
};

}  // namespace kvitra::receipt
