// The fiscal checks of a receipt: the fields and parties before it is numbered, everything
// again after the exchange services have seen it, and the stock codes of its items. Every
// check stops at the first fault it finds and gives its text, exactly as the till shows it.
//
// The rules live in one file per family: parties and fields (party_rules.cpp), items, barcodes
// and stock codes (item_rules.cpp), amounts and taxes (amount_rules.cpp), payments, report
// month, locations and the other after-exchange checks (payment_rules.cpp).
#pragma once

#include <string_view>

#include "config/condition.h"
#include "config/config_record.h"
#include "config/merchants.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/settings.h"
#include "db/database.h"
#include "document/receipt.h"

namespace kvitra::receipt {

// GS1 modulo-10 check digit of a code of any length, white space around it ignored.
bool checkGS1(std::string_view code);
// ISBN-10 or ISBN-13 check digit; "-" and " " are ignored, "X" counts as 10 anywhere.
bool checkISBN(std::string_view code);

class ReceiptValidator {
 public:
  struct Deps {
    const Clock& clock;       // the current month, for late receipts
    SettingsSource settings;  // the branch-information address of the district message
    ConfigHolder& config;     // the configured payment types
    db::DatabaseHolder& database;
    MerchantStore& merchants;
    ConditionStore& condition;  // whether the terminal sells medicines
  };

  explicit ReceiptValidator(Deps deps) : d_(std::move(deps)) {}
  ReceiptValidator(const ReceiptValidator&) = delete;
  ReceiptValidator& operator=(const ReceiptValidator&) = delete;

  // Before the receipt is numbered. Removes an `inactiveId` given as empty text.
  Status validateFields(Receipt& receipt);
  // One receipt's lookups of merchants and customers, for the steps that take them.
  MerchantLookup NewLookup() { return MerchantLookup(d_.merchants); }

  // The issuing merchant, its tenants, and how the buyer is identified.
  Status validateTINs(const Receipt& receipt, MerchantLookup& lookup);
  // The whole receipt as the exchange services left it, in a fixed order. An accepted card
  // payment that asks for immediate sending sets `easy`.
  Status validateAfterExchange(Receipt& receipt, MerchantLookup& lookup);
  // The stock codes listed in the items' data.
  Status validateStockQr(const Receipt& receipt);

  // Parties and fields.
  Status checkMerchants(const Receipt& receipt, MerchantLookup& lookup);
  Status checkCustomerTIN(const Receipt& receipt);
  Status checkConsumerNO(const Receipt& receipt);

  // Items, barcodes and stock codes.
  Status validateItems(const Receipt& receipt);
  Status validateBarCode(const Item& item);
  Status validateProducts(const Receipt& receipt);
  Status validationPharmacy(const Receipt& receipt);

  // Amounts and taxes.
  Status validateTotalAmounts(const Receipt& receipt);
  Status validateTaxCalculation(const Receipt& receipt, MerchantLookup& lookup);

  // Payments, report month, locations, district code and the other after-exchange checks.
  Status validateDistrictCode(const Receipt& receipt);
  Status ValidateBankAccounts(const Receipt& receipt);
  Status validateReportMonth(const Receipt& receipt);
  Status ValidateInvoiceIds(const Receipt& receipt);
  Status validateLocation(const Receipt& receipt);
  Status validatePayments(Receipt& receipt);
  Status validatePaymentCard(Receipt& receipt);

 private:
  Deps d_;
};

}  // namespace kvitra::receipt
