// Parties and fields: the receipt and tax types are given, a replaced receipt is named by a
// well-formed id, the merchant and its tenants are registered, the buyer is identified the way
// the receipt type demands.
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/log.h"
#include "receipt/fault_paths.h"
#include "receipt/receipt_kinds.h"
#include "receipt/validation.h"

namespace kvitra::receipt {
namespace {

// Turns what is wrong with a receipt's types, ids and parties into refusals that carry a code, the
// field's path and a message. ReceiptPipeline runs validateFields before any merchant is looked
// up, so later checks can count on set types and on an inactiveId that is either absent or filled.
// The party checks pick their rule by receipt type and stop at the first mismatch. checkMerchants
// also hands on lookup errors that decide nothing about the receipt.
bool IsEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

Status ReceiptValidator::validateFields(Receipt& receipt) {
  if (receipt.type == ReceiptType::kUnset)
    return Refuse("RECEIPT_TYPE_MISSING", "/type", "receipt.type утга тодорхойлогдоогүй байна.");
  log::Debug("inactiveId: {}", receipt.inactiveId.value_or("<nil>"));
  if (receipt.inactiveId) {
    if (receipt.inactiveId->empty()) {
      // An empty id becomes an absent one, so later steps have a single form of "replaces no
      // receipt" to handle.
      receipt.inactiveId.reset();
    } else if (receipt.inactiveId->size() != 33) {
      return Refuse(
          "INACTIVE_ID_INVALID", "/inactiveId",
          "receipt.inactiveId талбарын утга нь 33 оронтой тоо бүхий тэмдэгт мөр байх ёстой.");
    }
  }
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    if (receipt.receipts[i].taxType == TaxType::kUnset) {
      return Refuse("TAX_TYPE_MISSING", SubReceiptPath(i, "taxType"),
                    "receipts.taxType утга тодорхойлогдоогүй байна.");
    }
  }
  return {};
}

Status ReceiptValidator::checkMerchants(const Receipt& receipt, MerchantLookup& lookup) {
  auto merchant = lookup.FindMerchant(receipt.merchantTin);
  if (!merchant) {
    log::Error("checkMerchants FindMerchant error : {}", merchant.error().message);
    // Only a lookup that answered is a verdict; one that failed is the service's failure.
    if (merchant.error().kind != ErrorKind::kNotFound) return Fail(merchant.error());
    return Refuse(
        "MERCHANT_NOT_REGISTERED", "/merchantTin",
        fmt::format("Kvitra-н ААН-н жагсаалтанд '{}' ТТД бүртгэлгүй байна.", receipt.merchantTin));
  }
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    const SubReceipt& sub = receipt.receipts[i];
    // The merchant's own sub-receipts need no tenant lookup. With merchant 111 and sub-receipts of
    // 111 and 222, only 222 is looked up.
    if (sub.merchantTin == merchant->Tin) continue;
    auto customer = lookup.FindCustomer(merchant->Tin, sub.merchantTin);
    if (customer) continue;
    const ErrorKind kind = customer.error().kind;
    // Both kinds count as the answer "not a tenant"; for the merchant above, kRefused is handed on
    // as a failure instead.
    if (kind != ErrorKind::kNotFound && kind != ErrorKind::kRefused) return Fail(customer.error());
    return Refuse(
        "TENANT_NOT_REGISTERED", SubReceiptPath(i, "merchantTin"),
        fmt::format("'{}' ТТД бүхий ААН-н түрээслэгчийн жагсаалтанд '{}' ТТД бүртгэлгүй байна.",
                    merchant->Tin, sub.merchantTin));
  }
  return {};
}

// B2B types demand the TIN and the other types forbid it; an empty text counts as absent in both
// cases.
Status ReceiptValidator::checkCustomerTIN(const Receipt& receipt) {
  if (!IsB2b(receipt.type)) {
    if (IsEmpty(receipt.customerTin)) return {};
    return Refuse(
        "CUSTOMER_TIN_NOT_ALLOWED", "/customerTin",
        "Баримтын type талбарын утга B2C_RECEIPT, B2C_INVOICE үед receipt.customerTin талбарт "
        "утга дамжуулахгүй.");
  }
  if (IsEmpty(receipt.customerTin)) {
    return Refuse("CUSTOMER_TIN_MISSING", "/customerTin",
                  "receipt.customerTin талбарын утга хоосон байна");
  }
  // Compiled once, on the first call that gets here. A TIN of 10 digits is refused, one of 11
  // passes.
  static const RE2 k_tin(R"(\b[\d]{11,14}\b)");
  if (!RE2::PartialMatch(*receipt.customerTin, k_tin)) {
    return Refuse("CUSTOMER_TIN_INVALID", "/customerTin",
                  "receipt.customerTin талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{11,14}/");
  }
  return {};
}

// The number is optional for every type, so an empty one passes before the type is looked at.
Status ReceiptValidator::checkConsumerNO(const Receipt& receipt) {
  if (IsEmpty(receipt.consumerNo)) return {};
  log::Debug("ConsumerNo: {}", *receipt.consumerNo);
  if (IsB2b(receipt.type)) {
    return Refuse(
        "CONSUMER_NO_NOT_ALLOWED", "/consumerNo",
        "Баримтын type талбарын утга B2B_RECEIPT, B2B_INVOICE үед receipt.consumerNo талбарт "
        "утга дамжуулахгүй.");
  }
  // Eight digits, or twelve through the optional group of four; ten digits match neither form.
  static const RE2 k_consumer_no(R"(\b[\d]{8}([\d]{4})?\b)");
  if (!RE2::PartialMatch(*receipt.consumerNo, k_consumer_no)) {
    return Refuse(
        "CONSUMER_NO_INVALID", "/consumerNo",
        "receipt.consumerNo талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{8}([0-9]{4})?/");
  }
  return {};
}

}  // namespace kvitra::receipt
