// The receipt document: the record a sale travels as, from the posted body through
// processing and storage to the answer. Members carry the names of their JSON keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/json_date.h"
#include "core/json_value.h"
#include "document/enumerations.h"
#include "document/receipt_data.h"

namespace kvitra {

// A free data object of the sales application, passed through; written with sorted keys.
using DataObject = JsonValue::Object;

// A list that the JSON form may also leave out: while it was never given and holds nothing it
// is written as null; once given, even empty, it is written as a list. Otherwise a vector.
template <class T>
class NullableList : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)), given_(true) {}  // NOLINT

  bool IsNull() const { return !given_ && this->empty(); }
  void SetNull() {
    this->clear();
    given_ = false;
  }
  void SetGiven() { given_ = true; }

 private:
  bool given_ = false;
};

struct Item {
  std::string name;
  std::optional<std::string> barCode;
  BarCodeType barCodeType = BarCodeType::kUnset;
  std::string classificationCode;
  std::optional<std::string> taxProductCode;
  std::string measureUnit;
  Decimal qty;
  Decimal unitPrice;
  Decimal totalAmount;
  Decimal totalVAT;
  Decimal totalCityTax;
  std::optional<DataObject> data;  // "stockQR", "lotNo"

  friend bool operator==(const Item&, const Item&) = default;
};

struct SubReceipt {
  std::string id;
  Decimal totalAmount;
  TaxType taxType = TaxType::kUnset;
  std::vector<Item> items;            // written only when not empty
  std::optional<int64_t> itemsCount;  // items withheld from an exchange service
  std::string merchantTin;
  Decimal totalVAT;
  Decimal totalCityTax;
  std::string bankAccountNo;        // written only when not empty
  uint64_t bankAccountId = 0;       // written only when not zero
  std::string iBan;                 // written only when not empty
  uint64_t bankId = 0;              // written only when not zero
  std::string bankCode;             // written only when not empty
  std::optional<ReceiptData> data;  // "location", "receiptId", "receiptNumber"
  std::optional<std::string> invoiceId;

  friend bool operator==(const SubReceipt&, const SubReceipt&) = default;
};

struct Payment {
  std::string code;
  std::optional<std::string> exchangeCode;
  Decimal paidAmount;
  PaymentStatus status = PaymentStatus::kUnset;
  std::optional<DataObject> data;

  friend bool operator==(const Payment&, const Payment&) = default;
};

// Additions to the requests made to one exchange service.
struct ReceiptExchangeData {
  std::optional<std::map<std::string, NullableList<std::string>>> headers;
  std::optional<std::map<std::string, NullableList<std::string>>> queryParams;

  friend bool operator==(const ReceiptExchangeData&, const ReceiptExchangeData&) = default;
};

struct Receipt {
  std::string id;
  std::string version;
  Decimal totalAmount;
  Decimal totalVAT;
  Decimal totalCityTax;
  std::string branchNo;
  std::string districtCode;
  std::string merchantTin;
  std::string posNo;
  std::optional<std::string> customerTin;
  std::optional<std::string> consumerNo;
  ReceiptType type = ReceiptType::kUnset;
  std::optional<std::string> inactiveId;
  std::optional<std::string> invoiceId;
  std::optional<JsonDateOnly> reportMonth;
  NullableList<SubReceipt> receipts;
  NullableList<Payment> payments;
  std::optional<DataObject> data;
  int64_t posId = 0;
  std::string status;  // free text: "SUCCESS", "ERROR", "PAYMENT", ...
  std::optional<std::string> message;
  // A refused receipt's answer only (never stored, never read): the refusal's stable code and
  // the JSON Pointer of the field at fault.
  std::optional<std::string> code;
  std::optional<std::string> path;
  std::optional<std::string> qrData;
  std::optional<std::string> lottery;
  JsonDate date;
  bool easy = false;
  // Keyed by the exchange service's name.
  std::optional<std::map<std::string, ReceiptExchangeData>> exchangeData;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The body of a return (DELETE /rest/receipt).
struct ReceiptReturn {
  std::string id;
  JsonDate date;

  friend bool operator==(const ReceiptReturn&, const ReceiptReturn&) = default;
};

}  // namespace kvitra
