/*
 * Turns a tree of JSON nodes into receipt records, the type of a C++ field choosing the ReadValue
 * overload that reads it. RecordReader looks up the members of an object in turn and hands the
 * found nodes to ReadValue, which for records, lists and maps recurses one level deeper. The first
 * error stops the reading and travels outwards through Located, which builds its JSON Pointer on
 * the way. Targets are filled in place, so ReadReceipt can leave a partly changed receipt behind
 * on error, whereas ParseReceipt and ReadLocations return a full result or an error alone.
 */
#include "document/receipt_reader.h"

#include <map>
#include <span>
#include <string>
#include <utility>

namespace kvitra {
namespace {

using Read = JsonResult<void>;

// Carries over the message and code of an error from a date or enumeration reader. No dotted path
// is added, because those readers are not given one; the place of the fault is told by the pointer
// that Located fills in afterwards.
std::unexpected<JsonError> OtherError(Error error) {
  JsonError e;
  e.kind = JsonError::Kind::kOther;
  e.message = std::move(error.message);
  e.code = std::move(error.code);
  return std::unexpected(std::move(e));
}

// XML and form bodies arrive as nodes built in code: their values are textual strings, an
// element without content is an empty one, and a single repeated element is not wrapped in an
// array. JSON objects always keep their raw text, so an object without one was built in code.
bool BuiltInCode(const JsonNode& node) {
  return node.Textual() || (node.IsObject() && node.Raw().empty());
}
// Such a node counts as absent where an object or a map is wanted and leaves a record untouched,
// but in place of a list it is textual and so passes BuiltInCode, which makes it a list of one
// empty element.
bool IsEmptyText(const JsonNode& node) { return node.Textual() && node.StringValue().empty(); }

// The values of every field type. Declared first: records, lists and maps nest.
Read ReadValue(const JsonNode& node, std::string_view path, std::string& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<std::string>& out);
Read ReadValue(const JsonNode& node, std::string_view path, int64_t& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<int64_t>& out);
Read ReadValue(const JsonNode& node, std::string_view path, uint64_t& out);
Read ReadValue(const JsonNode& node, std::string_view path, bool& out);
Read ReadValue(const JsonNode& node, std::string_view path, Decimal& out);
Read ReadValue(const JsonNode& node, std::string_view path, JsonDate& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<JsonDateOnly>& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<DataObject>& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<ReceiptData>& out);
Read ReadValue(const JsonNode& node, std::string_view path, ReceiptType& out);
Read ReadValue(const JsonNode& node, std::string_view path, TaxType& out);
Read ReadValue(const JsonNode& node, std::string_view path, BarCodeType& out);
Read ReadValue(const JsonNode& node, std::string_view path, PaymentStatus& out);
Read ReadValue(const JsonNode& node, std::string_view path, SubReceipt& out);
Read ReadValue(const JsonNode& node, std::string_view path, Item& out);
Read ReadValue(const JsonNode& node, std::string_view path, Payment& out);
Read ReadValue(const JsonNode& node, std::string_view path, ReceiptExchangeData& out);
Read ReadValue(const JsonNode& node, std::string_view path, LocationInfo& out);
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<LocationInfo>& out);
// The templates below call ReadValue for types known only when they are instantiated. Ordinary
// lookup then finds just the overloads declared before the template, and argument-dependent lookup
// does not reach into this unnamed namespace for types from headers, so a new field type needs its
// overload declared here, not only defined further down.
template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, std::vector<T>& out);
template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, NullableList<T>& out);
template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<std::vector<T>>& out);
template <class V>
Read ReadValue(const JsonNode& node, std::string_view path,
               std::optional<std::map<std::string, V>>& out);

// The name a type error gives for the expected type.
template <class T>
constexpr std::string_view kTypeName = "value";
template <>
constexpr std::string_view kTypeName<std::string> = "string";
template <>
constexpr std::string_view kTypeName<int64_t> = "int64";
template <>
constexpr std::string_view kTypeName<SubReceipt> = "SubReceipt";
template <>
constexpr std::string_view kTypeName<Item> = "Item";
template <>
constexpr std::string_view kTypeName<Payment> = "Payment";
template <>
constexpr std::string_view kTypeName<ReceiptExchangeData> = "ReceiptExchangeData";
template <>
constexpr std::string_view kTypeName<LocationInfo> = "LocationInfo";
template <>
constexpr std::string_view kTypeName<NullableList<std::string>> = "[]string";

// Builds the list's name from its element's: Item gives "[]Item" and int64_t gives "[]int64". An
// element type without its own kTypeName falls back to "[]value".
template <class T>
std::string ListTypeName() {
  return "[]" + std::string(kTypeName<T>);
}

// Puts one step of the way to a faulty value in front of its JSON Pointer (escaped as RFC 6901
// says), as the error travels out of the value.
Read Located(Read read, std::string_view step) {
  if (read) return read;
  std::string escaped = "/";
  for (char c : step) {
    // Both characters have a meaning in a pointer, so the key "a/b~c" becomes "/a~1b~0c". Working
    // one character at a time keeps the "~" of an inserted "~1" from being escaped again.
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  // The pointer grows from the inside out, so the step goes in front of what deeper levels put
  // there. For an unknown taxType in the first sub-receipt it becomes "/taxType", then
  // "/0/taxType", then "/receipts/0/taxType".
  read.error().pointer.insert(0, escaped);
  return read;
}

// Reads the members of one record, field by field, until the first error. A field is given by
// its dotted path; its key is the last part. Null, and an empty element of an XML body, leave
// the record as it is.
class RecordReader {
 public:
  // object_ is set only for an object. With null or empty text it stays null and result_ stays
  // good, so the Field calls do nothing and Done reports success; with another kind of value
  // result_ holds the type error from the start.
  RecordReader(const JsonNode& node, std::string_view path, std::string_view type) {
    if (node.IsObject()) {
      object_ = &node;
    } else if (!node.IsNull() && !IsEmptyText(node)) {
      result_ = std::unexpected(node.TypeError(type, path));
    }
  }

  template <class T>
  RecordReader& Field(std::string_view path, T& out) {
    // Once result_ holds an error the remaining calls in the chain pass through, so with two bad
    // fields the one named first in the chain is reported, whatever their order in the document.
    if (object_ == nullptr || !result_) return *this;
    // For "receipts.items.qty" the last dot is at 14 and the key is "qty"; "id" has no dot and is
    // its own key.
    const size_t dot = path.rfind('.');
    const std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);
    const JsonNode* member = object_->Find(key);
    // An absent member leaves `out` alone, while a null one still goes to ReadValue, which decides
    // what null means for the type. Located gets the key as spelled in the path, not as the
    // document spells it.
    if (member != nullptr) result_ = Located(ReadValue(*member, path, out), key);
    return *this;
  }

  Read Done() { return std::move(result_); }

 private:
  const JsonNode* object_ = nullptr;
  Read result_;
};

template <class T>
Read Assign(JsonResult<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

Read ReadValue(const JsonNode& node, std::string_view path, std::string& out) {
  return Assign(node.AsString(path), out);
}

Read ReadValue(const JsonNode& node, std::string_view path, std::optional<std::string>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  // emplace() runs whether or not the text can be read, so after an error the optional holds an
  // empty string rather than its earlier value.
  return Assign(node.AsString(path), out.emplace());
}

Read ReadValue(const JsonNode& node, std::string_view path, int64_t& out) {
  return Assign(node.AsInt64(path), out);
}

Read ReadValue(const JsonNode& node, std::string_view path, std::optional<int64_t>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  return Assign(node.AsInt64(path), out.emplace());
}

Read ReadValue(const JsonNode& node, std::string_view path, uint64_t& out) {
  return Assign(node.AsUint64(path), out);
}

Read ReadValue(const JsonNode& node, std::string_view path, bool& out) {
  return Assign(node.AsBool(path), out);
}

Read ReadValue(const JsonNode& node, std::string_view path, Decimal& out) {
  return Assign(node.AsDecimal(path), out);
}

Read ReadValue(const JsonNode& node, std::string_view, JsonDate& out) {
  if (auto read = out.FromJsonToken(node.Raw()); !read) return OtherError(std::move(read.error()));
  return {};
}

// null, the text "null" and the empty text all mean that no date was given.
Read ReadValue(const JsonNode& node, std::string_view, std::optional<JsonDateOnly>& out) {
  const std::string_view text = StripQuotes(node.Raw());
  if (text.empty() || text == "null") {
    out.reset();
    return {};
  }
  JsonDateOnly date;
  if (auto read = date.FromJsonToken(node.Raw()); !read) {
    return OtherError(std::move(read.error()));
  }
  out = date;
  return {};
}

// Gives an empty optional for no object and the object itself otherwise, so that null and {} stay
// distinct: null leaves the field absent and {} makes it present without members. Text that is not
// empty, a number or an array is a type error.
JsonResult<std::optional<DataObject>> ReadDataObject(const JsonNode& node, std::string_view path) {
  if (node.IsNull() || IsEmptyText(node)) return std::optional<DataObject>();
  if (!node.IsObject()) return std::unexpected(node.TypeError("object", path));
  auto value = node.AsValue(path);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<DataObject>(std::move((*value)->AsObject()));
}

Read ReadValue(const JsonNode& node, std::string_view path, std::optional<DataObject>& out) {
  return Assign(ReadDataObject(node, path), out);
}

Read ReadValue(const JsonNode& node, std::string_view path, std::optional<ReceiptData>& out) {
  auto object = ReadDataObject(node, path);
  if (!object) return std::unexpected(std::move(object.error()));
  if (*object) {
    out.emplace(std::move(**object));
  } else {
    out.reset();
  }
  return {};
}

template <class E>
Read ReadEnumeration(const JsonNode& node, Result<E> (*read)(std::string_view), E& out) {
  auto value = read(node.Raw());
  if (!value) return OtherError(std::move(value.error()));
  out = *value;
  return {};
}

Read ReadValue(const JsonNode& node, std::string_view, ReceiptType& out) {
  return ReadEnumeration(node, &ReadReceiptType, out);
}
Read ReadValue(const JsonNode& node, std::string_view, TaxType& out) {
  return ReadEnumeration(node, &ReadTaxType, out);
}
Read ReadValue(const JsonNode& node, std::string_view, BarCodeType& out) {
  return ReadEnumeration(node, &ReadBarCodeType, out);
}
Read ReadValue(const JsonNode& node, std::string_view, PaymentStatus& out) {
  return ReadEnumeration(node, &ReadPaymentStatus, out);
}

// The elements of a list value, or nullptr-like failure for a value that is not a list.
JsonResult<std::span<const JsonNode>> ListElements(const JsonNode& node, std::string_view path,
                                                   std::string_view type) {
  if (node.IsArray()) return std::span<const JsonNode>(node.Elements());
  // A lone element is presented as a span of one that points at `node` itself, so the span must
  // not outlive it. A single "items" element in an XML body thus yields one Item, while a JSON
  // object, which has raw text, falls through to the type error.
  if (BuiltInCode(node)) return std::span<const JsonNode>(&node, 1);
  return std::unexpected(node.TypeError(type, path));
}

// Each element is read into a new value; a null element leaves it empty.
template <class T>
Read ReadElements(std::span<const JsonNode> elements, std::string_view path, std::vector<T>& out) {
  out.clear();
  out.reserve(elements.size());
  for (const JsonNode& element : elements) {
    // Taken before emplace_back() grows the list, so the first element is 0. Only the pointer
    // carries the index: `path` stays the same for every element, as in "receipts.items.qty".
    const std::string index = std::to_string(out.size());
    if (auto read = ReadValue(element, path, out.emplace_back()); !read)
      return Located(std::move(read), index);
  }
  return {};
}

template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, std::vector<T>& out) {
  // A plain vector has no null state, so null and [] both end as an empty list here; NullableList
  // and the optional vector keep the two apart.
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  auto elements = ListElements(node, path, ListTypeName<T>());
  if (!elements) return std::unexpected(std::move(elements.error()));
  return ReadElements(*elements, path, out);
}

template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, NullableList<T>& out) {
  if (node.IsNull()) {
    out.SetNull();
    return {};
  }
  auto elements = ListElements(node, path, ListTypeName<T>());
  if (!elements) return std::unexpected(std::move(elements.error()));
  // Comes after the type check, so a value that is not a list leaves the target's state alone, and
  // before the elements, so [] counts as given even though nothing is added.
  out.SetGiven();
  return ReadElements(*elements, path, static_cast<std::vector<T>&>(out));
}

template <class T>
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<std::vector<T>>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  auto elements = ListElements(node, path, ListTypeName<T>());
  if (!elements) return std::unexpected(std::move(elements.error()));
  return ReadElements(*elements, path, out.emplace());
}

// A repeated key keeps its last value.
template <class V>
Read ReadValue(const JsonNode& node, std::string_view path,
               std::optional<std::map<std::string, V>>& out) {
  if (node.IsNull() || IsEmptyText(node)) {
    out.reset();
    return {};
  }
  if (!node.IsObject()) {
    return std::unexpected(node.TypeError("map[string]" + std::string(kTypeName<V>), path));
  }
  // Filled on the side and moved into `out` at the end, so an error in one entry leaves the
  // earlier map in place.
  std::map<std::string, V> map;
  for (size_t i = 0; i < node.Elements().size(); ++i) {
    V value{};
    if (auto read = ReadValue(node.Elements()[i], path, value); !read)
      return Located(std::move(read), node.Keys()[i]);
    map.insert_or_assign(node.Keys()[i], std::move(value));
  }
  out = std::move(map);
  return {};
}

// The field paths are written out in full and do not depend on `path`, which only the type error
// for the item itself uses. A new member of Item has to be added here and in WriteItem to survive
// a round trip.
Read ReadValue(const JsonNode& node, std::string_view path, Item& item) {
  return RecordReader(node, path, "Item")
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

Read ReadValue(const JsonNode& node, std::string_view path, SubReceipt& sub) {
  return RecordReader(node, path, "SubReceipt")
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

Read ReadValue(const JsonNode& node, std::string_view path, Payment& payment) {
  return RecordReader(node, path, "Payment")
      .Field("payments.code", payment.code)
      .Field("payments.exchangeCode", payment.exchangeCode)
      .Field("payments.paidAmount", payment.paidAmount)
      .Field("payments.status", payment.status)
      .Field("payments.data", payment.data)
      .Done();
}

Read ReadValue(const JsonNode& node, std::string_view path, ReceiptExchangeData& data) {
  return RecordReader(node, path, "ReceiptExchangeData")
      .Field("exchangeData.headers", data.headers)
      .Field("exchangeData.queryParams", data.queryParams)
      .Done();
}

Read ReadValue(const JsonNode& node, std::string_view path, LocationInfo& location) {
  return RecordReader(node, path, "LocationInfo")
      .Field("location.latitude", location.latitude)
      .Field("location.longitude", location.longitude)
      .Field("location.accuracy", location.accuracy)
      .Field("location.registrationCode", location.registrationCode)
      .Field("location.ipAddress", location.ipAddress)
      .Field("location.locationType", location.locationType)
      .Field("location.licenseNo", location.licenseNo)
      .Done();
}

// A null element is an absent record.
Read ReadValue(const JsonNode& node, std::string_view path, std::optional<LocationInfo>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  return ReadValue(node, path, out.emplace());
}

}  // namespace

// The empty path stands for the document itself in a type error. "code" and "path", which the
// writer puts into answers, have no Field here, so they are ignored when such an answer is read
// back.
JsonResult<void> ReadReceipt(const JsonNode& node, Receipt& receipt) {
  return RecordReader(node, "", "Receipt")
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

JsonResult<void> ReadReceiptReturn(const JsonNode& node, ReceiptReturn& receiptReturn) {
  return RecordReader(node, "", "ReceiptReturn")
      .Field("id", receiptReturn.id)
      .Field("date", receiptReturn.date)
      .Done();
}

// Only a type error for the line itself is reported under "payment". Its members keep the paths of
// a full receipt, so a wrong "code" is reported as "payments.code" with the pointer "/code".
JsonResult<void> ReadPayment(const JsonNode& node, Payment& payment) {
  return ReadValue(node, "payment", payment);
}

JsonResult<Receipt> ParseReceipt(std::string_view json) {
  auto document = ParseJson(json);
  if (!document) return std::unexpected(std::move(document.error()));
  JsonResult<Receipt> receipt(std::in_place);
  if (auto read = ReadReceipt(document->Root(), *receipt); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return receipt;
}

// Unlike the list fields above, this wants a real array: null or a lone record is a type error,
// even when built in code. ReceiptData::GetLocations deals with a missing or null value before it
// calls this.
JsonResult<std::vector<std::optional<LocationInfo>>> ReadLocations(const JsonNode& node) {
  JsonResult<std::vector<std::optional<LocationInfo>>> locations(std::in_place);
  if (!node.IsArray()) {
    return std::unexpected(node.TypeError(ListTypeName<LocationInfo>(), "location"));
  }
  if (auto read = ReadElements(node.Elements(), "location", *locations); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return locations;
}

}  // namespace kvitra
