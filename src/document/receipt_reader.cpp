/*
 * JSON nodes become receipt structures through one table of paths and members per record. The
 * entry functions start a JsonRecord with kPostedRules, and its fields are filled by the ReadValue
 * overloads, which call one another as sub-receipts, items and payments nest. An overload writes
 * its result into the member it is given and returns only success or a JsonError, which is passed
 * up unchanged to the entry function. Adding a member of a new type therefore takes a ReadValue
 * for that type as well as a line in the record's table.
 */
#include "document/receipt_reader.h"

#include <map>
#include <span>
#include <string>
#include <utility>

#include "core/json_record.h"

namespace kvitra {
namespace {

// Brings the errors of the date and enumeration readers into the form the record reader returns.
// Only message and code are carried over; the other members keep what a new JsonError holds.
std::unexpected<JsonError> OtherError(Error error) {
  JsonError e;
  e.kind = JsonError::Kind::kOther;
  e.message = std::move(error.message);
  e.code = std::move(error.code);
  return std::unexpected(std::move(e));
}

JsonResult<std::optional<DataObject>> ReadDataObject(const JsonNode& node, const JsonAt& at) {
  // Absence is settled before the type check, because null is not an object and would otherwise be
  // reported as a mismatch. What else counts as absent depends on the rules in `at`.
  if (node.IsNull() || IsEmptyElement(node, at.rules)) return std::optional<DataObject>();
  if (!node.IsObject()) return std::unexpected(MismatchError(node, at, "object"));
  auto value = node.AsValue(at.path);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<DataObject>(std::move((*value)->AsObject()));
}

// Hands the raw token, quotes included, to the type's own reader, which strips them: "VAT_ABLE" in
// quotes gives kVatAble. A null token is an error there and does not give kUnset, so a member
// stays kUnset only when nothing was read into it. `out` is written after success only.
template <class E>
JsonRead ReadEnumeration(const JsonNode& node, Result<E> (*read)(std::string_view), E& out) {
  auto value = read(node.Raw());
  if (!value) return OtherError(std::move(value.error()));
  out = *value;
  return {};
}

}  // namespace

// The document's own field types. In namespace kvitra, beside their types, where the record
// reader finds them by argument-dependent lookup. Declared first: records and lists nest.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Decimal& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, JsonDate& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<JsonDateOnly>& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<DataObject>& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<ReceiptData>& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, ReceiptType& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, TaxType& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, BarCodeType& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, PaymentStatus& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, SubReceipt& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Item& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Payment& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, ReceiptExchangeData& out);
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, LocationInfo& out);
template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, NullableList<T>& out);

// The names type errors give for lists and maps of these.
constexpr std::string_view ValueTypeName(std::type_identity<SubReceipt>) { return "SubReceipt"; }
constexpr std::string_view ValueTypeName(std::type_identity<Item>) { return "Item"; }
constexpr std::string_view ValueTypeName(std::type_identity<Payment>) { return "Payment"; }
constexpr std::string_view ValueTypeName(std::type_identity<ReceiptExchangeData>) {
  return "ReceiptExchangeData";
}
constexpr std::string_view ValueTypeName(std::type_identity<LocationInfo>) {
  return "LocationInfo";
}
// The headers and queryParams maps hold a list under each name, so the name of their value type is
// itself that of a list.
constexpr std::string_view ValueTypeName(std::type_identity<NullableList<std::string>>) {
  return "[]string";
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Decimal& out) {
  return AssignRead(node.AsDecimal(at.path), out);
}

JsonRead ReadValue(const JsonNode& node, const JsonAt&, JsonDate& out) {
  if (auto read = out.FromJsonToken(node.Raw()); !read) return OtherError(std::move(read.error()));
  return {};
}

// null, the text "null" and the empty text all mean that no date was given.
JsonRead ReadValue(const JsonNode& node, const JsonAt&, std::optional<JsonDateOnly>& out) {
  const std::string_view text = StripQuotes(node.Raw());
  if (text.empty() || text == "null") {
    // Cleared explicitly, so that the outcome does not depend on what `out` held before.
    out.reset();
    return {};
  }
  // Parsed into a local first, so a token that fails leaves `out` as it was; the JsonDate reader
  // above parses into `out` itself.
  JsonDateOnly date;
  if (auto read = date.FromJsonToken(node.Raw()); !read) {
    return OtherError(std::move(read.error()));
  }
  out = date;
  return {};
}

JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<DataObject>& out) {
  return AssignRead(ReadDataObject(node, at), out);
}

// Follows the same rules as a plain data object and looks at no key inside it. A malformed
// "location" therefore passes here and comes to light when GetLocations is called.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, std::optional<ReceiptData>& out) {
  auto object = ReadDataObject(node, at);
  if (!object) return std::unexpected(std::move(object.error()));
  if (*object) {
    // The first star opens the result, the second the optional. ReceiptData's constructor from an
    // object is explicit, so the value is built in place instead of assigned.
    out.emplace(std::move(**object));
  } else {
    out.reset();
  }
  return {};
}

JsonRead ReadValue(const JsonNode& node, const JsonAt&, ReceiptType& out) {
  return ReadEnumeration(node, &ReadReceiptType, out);
}
JsonRead ReadValue(const JsonNode& node, const JsonAt&, TaxType& out) {
  return ReadEnumeration(node, &ReadTaxType, out);
}
JsonRead ReadValue(const JsonNode& node, const JsonAt&, BarCodeType& out) {
  return ReadEnumeration(node, &ReadBarCodeType, out);
}
JsonRead ReadValue(const JsonNode& node, const JsonAt&, PaymentStatus& out) {
  return ReadEnumeration(node, &ReadPaymentStatus, out);
}

// Keeps null and an empty list apart: null makes IsNull() true, whereas [] marks the list as given
// and leaves it empty, so it is written back as a list. The mark is set before the elements are
// read, so a list whose element fails is already marked as given.
template <class T>
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, NullableList<T>& out) {
  if (node.IsNull()) {
    out.SetNull();
    return {};
  }
  auto elements = ListElements(node, at, ListTypeName<T>());
  if (!elements) return std::unexpected(std::move(elements.error()));
  out.SetGiven();
  return ReadElements(*elements, at, static_cast<std::vector<T>&>(out));
}

// The strings are dotted paths from the top of the receipt, without list positions: the name of
// the third item of the second sub-receipt is also "receipts.items.name". The last part equals the
// member's name.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Item& item) {
  return JsonRecord(node, at, "Item")
      .Field("receipts.items.name", item.name)
      .Field("receipts.items.barCode", item.barCode)
      .Field("receipts.items.barCodeType", item.barCodeType)
      .Field("receipts.items.classificationCode", item.classificationCode)
      .Field("receipts.items.taxProductCode", item.taxProductCode)
      .Field("receipts.items.measureUnit", item.measureUnit)
      .Field("receipts.items.qty", item.qty)
      .Field("receipts.items.unitPrice", item.unitPrice)
      .Field("receipts.items.totalAmount", item.totalAmount)
      .Field("receipts.items.totalVAT", item.totalVAT)
      .Field("receipts.items.totalCityTax", item.totalCityTax)
      .Field("receipts.items.data", item.data)
      .Done();
}

// `items` is a plain vector, unlike the receipt's own lists, so the structure cannot tell null
// from an empty list here. `data` goes to the ReceiptData overload, while an item's `data` stays a
// plain object.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, SubReceipt& sub) {
  return JsonRecord(node, at, "SubReceipt")
      .Field("receipts.id", sub.id)
      .Field("receipts.totalAmount", sub.totalAmount)
      .Field("receipts.taxType", sub.taxType)
      .Field("receipts.items", sub.items)
      .Field("receipts.itemsCount", sub.itemsCount)
      .Field("receipts.merchantTin", sub.merchantTin)
      .Field("receipts.totalVAT", sub.totalVAT)
      .Field("receipts.totalCityTax", sub.totalCityTax)
      .Field("receipts.bankAccountNo", sub.bankAccountNo)
      .Field("receipts.bankAccountId", sub.bankAccountId)
      .Field("receipts.iBan", sub.iBan)
      .Field("receipts.bankId", sub.bankId)
      .Field("receipts.bankCode", sub.bankCode)
      .Field("receipts.data", sub.data)
      .Field("receipts.invoiceId", sub.invoiceId)
      .Done();
}

// The "payments." paths are fixed text, so they are the same when ReadPayment reads a payment on
// its own.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, Payment& payment) {
  return JsonRecord(node, at, "Payment")
      .Field("payments.code", payment.code)
      .Field("payments.exchangeCode", payment.exchangeCode)
      .Field("payments.paidAmount", payment.paidAmount)
      .Field("payments.status", payment.status)
      .Field("payments.data", payment.data)
      .Done();
}

// Both members map a name to a NullableList, so a null under a name stays distinct from an empty
// list. The paths leave out the service name that keys exchangeData.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, ReceiptExchangeData& data) {
  return JsonRecord(node, at, "ReceiptExchangeData")
      .Field("exchangeData.headers", data.headers)
      .Field("exchangeData.queryParams", data.queryParams)
      .Done();
}

// These paths start at "location" and not at "receipts.data", since the records are read
// separately through ReadLocations and not as part of a receipt.
JsonRead ReadValue(const JsonNode& node, const JsonAt& at, LocationInfo& location) {
  return JsonRecord(node, at, "LocationInfo")
      .Field("location.latitude", location.latitude)
      .Field("location.longitude", location.longitude)
      .Field("location.accuracy", location.accuracy)
      .Field("location.registrationCode", location.registrationCode)
      .Field("location.ipAddress", location.ipAddress)
      .Field("location.locationType", location.locationType)
      .Field("location.licenseNo", location.licenseNo)
      .Done();
}

// The members `code` and `path` are left out on purpose: they belong to the answer to a refused
// receipt, and an entry here would let a posted body set them. Fields are read straight into the
// caller's object, so after an error it may be partly filled and should not be used.
JsonResult<void> ReadReceipt(const JsonNode& node, Receipt& receipt) {
  return JsonRecord(node, JsonAt{"", kPostedRules}, "Receipt")
      .Field("id", receipt.id)
      .Field("version", receipt.version)
      .Field("totalAmount", receipt.totalAmount)
      .Field("totalVAT", receipt.totalVAT)
      .Field("totalCityTax", receipt.totalCityTax)
      .Field("branchNo", receipt.branchNo)
      .Field("districtCode", receipt.districtCode)
      .Field("merchantTin", receipt.merchantTin)
      .Field("posNo", receipt.posNo)
      .Field("customerTin", receipt.customerTin)
      .Field("consumerNo", receipt.consumerNo)
      .Field("type", receipt.type)
      .Field("inactiveId", receipt.inactiveId)
      .Field("invoiceId", receipt.invoiceId)
      .Field("reportMonth", receipt.reportMonth)
      .Field("receipts", receipt.receipts)
      .Field("payments", receipt.payments)
      .Field("data", receipt.data)
      .Field("posId", receipt.posId)
      .Field("status", receipt.status)
      .Field("message", receipt.message)
      .Field("qrData", receipt.qrData)
      .Field("lottery", receipt.lottery)
      .Field("date", receipt.date)
      .Field("easy", receipt.easy)
      .Field("exchangeData", receipt.exchangeData)
      .Done();
}

JsonResult<void> ReadReceiptReturn(const JsonNode& node, ReceiptReturn& receipt_return) {
  return JsonRecord(node, JsonAt{"", kPostedRules}, "ReceiptReturn")
      .Field("id", receipt_return.id)
      .Field("date", receipt_return.date)
      .Done();
}

JsonResult<void> ReadPayment(const JsonNode& node, Payment& payment) {
  return ReadValue(node, JsonAt{"payment", kPostedRules}, payment);
}

JsonResult<Receipt> ParseReceipt(std::string_view json) {
  auto document = ParseJson(json);
  if (!document) return std::unexpected(std::move(document.error()));
  // The receipt is built inside the result with its default values, which members without a posted
  // key keep. If reading fails, this half-filled object is dropped and only the error is returned.
  JsonResult<Receipt> receipt(std::in_place);
  if (auto read = ReadReceipt(document->Root(), *receipt); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return receipt;
}

JsonResult<std::vector<std::optional<LocationInfo>>> ReadLocations(const JsonNode& node) {
  JsonResult<std::vector<std::optional<LocationInfo>>> locations(std::in_place);
  // Null is refused here like any other value that is not an array. GetLocations therefore answers
  // a missing or null "location" itself, with an empty list, before it calls this.
  if (!node.IsArray()) {
    return std::unexpected(node.TypeError(ListTypeName<LocationInfo>(), "location"));
  }
  // The elements are optionals, so a null in the array keeps its place as an absent record and
  // later positions do not shift.
  if (auto read = ReadElements(node.Elements(), JsonAt{"location", kPostedRules}, *locations);
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return locations;
}

}  // namespace kvitra
