#include "document/receipt_writer.h"

#include "core/clock.h"
#include "core/json_value.h"

namespace kvitra {
namespace {

// Only absence drops the key: a present empty string is written as "", unlike in TextIfNotEmpty,
// where the field has no absent state and empty stands for it.
void Text(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.Key(key).String(*value);
}

void TextIfNotEmpty(JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void Date(JsonWriter& w, std::string_view key, const JsonDate& date) {
  w.Key(key).String(FormatDateTime(date.Civil()));
}

// std::map keeps the keys in ascending byte order at every depth.
void Object(JsonWriter& w, const DataObject& data) {
  w.BeginObject();
  for (const auto& [name, value] : data) w.Key(name).Value(value);
  w.EndObject();
}

// A present object without members is written as {}, and only an absent one loses its key.
void Data(JsonWriter& w, std::string_view key, const std::optional<DataObject>& data) {
  if (data) Object(w.Key(key), *data);
}

// The key is written in either case: a null list gives null, an empty one []. `write_one` must
// write exactly one value per element.
template <class T, class WriteOne>
void List(JsonWriter& w, std::string_view key, const NullableList<T>& list, WriteOne write_one) {
  w.Key(key);
  if (list.IsNull()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& element : list) write_one(w, element);
  w.EndArray();
}

void WriteItem(JsonWriter& w, const Item& item) {
  w.BeginObject();
  w.Key("name").String(item.name);
  Text(w, "barCode", item.barCode);
  w.Key("barCodeType").String(ToString(item.barCodeType));
  w.Key("classificationCode").String(item.classificationCode);
  Text(w, "taxProductCode", item.taxProductCode);
  w.Key("measureUnit").String(item.measureUnit);
  w.Key("qty").Number(item.qty);
  w.Key("unitPrice").Number(item.unitPrice);
  w.Key("totalAmount").Number(item.totalAmount);
  w.Key("totalVAT").Number(item.totalVAT);
  w.Key("totalCityTax").Number(item.totalCityTax);
  Data(w, "data", item.data);
  w.EndObject();
}

void WriteSubReceipt(JsonWriter& w, const SubReceipt& sub) {
  w.BeginObject();
  w.Key("id").String(sub.id);
  w.Key("totalAmount").Number(sub.totalAmount);
  w.Key("taxType").String(ToString(sub.taxType));
  // A plain vector, so there is no null to write: an empty list drops the key, where an empty
  // "receipts" list still gives [].
  if (!sub.items.empty()) {
    w.Key("items").BeginArray();
    for (const Item& item : sub.items) WriteItem(w, item);
    w.EndArray();
  }
  // Tests for presence, not for zero: a count of 0 is written, while the bank ids below treat 0 as
  // not given.
  if (sub.itemsCount) w.Key("itemsCount").Int(*sub.itemsCount);
  w.Key("merchantTin").String(sub.merchantTin);
  w.Key("totalVAT").Number(sub.totalVAT);
  w.Key("totalCityTax").Number(sub.totalCityTax);
  TextIfNotEmpty(w, "bankAccountNo", sub.bankAccountNo);
  if (sub.bankAccountId != 0) w.Key("bankAccountId").Uint(sub.bankAccountId);
  TextIfNotEmpty(w, "iBan", sub.iBan);
  if (sub.bankId != 0) w.Key("bankId").Uint(sub.bankId);
  TextIfNotEmpty(w, "bankCode", sub.bankCode);
  if (sub.data) Object(w.Key("data"), sub.data->Values());
  Text(w, "invoiceId", sub.invoiceId);
  w.EndObject();
}

void WriteTextLists(JsonWriter& w, std::string_view key,
                    const std::optional<std::map<std::string, NullableList<std::string>>>& lists) {
  // An absent map drops the key, an empty one gives {}.
  if (!lists) return;
  w.Key(key).BeginObject();
  for (const auto& [name, values] : *lists) {
    List(w, name, values, [](JsonWriter& out, const std::string& value) { out.String(value); });
  }
  w.EndObject();
}

void WriteExchangeData(JsonWriter& w, const std::map<std::string, ReceiptExchangeData>& data) {
  w.Key("exchangeData").BeginObject();
  for (const auto& [service, additions] : data) {
    w.Key(service).BeginObject();
    WriteTextLists(w, "headers", additions.headers);
    WriteTextLists(w, "queryParams", additions.queryParams);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

void WriteReceipt(JsonWriter& w, const Receipt& r, ReceiptJsonForm form) {
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("version").String(r.version);
  w.Key("totalAmount").Number(r.totalAmount);
  w.Key("totalVAT").Number(r.totalVAT);
  w.Key("totalCityTax").Number(r.totalCityTax);
  w.Key("branchNo").String(r.branchNo);
  w.Key("districtCode").String(r.districtCode);
  w.Key("merchantTin").String(r.merchantTin);
  w.Key("posNo").String(r.posNo);
  Text(w, "customerTin", r.customerTin);
  Text(w, "consumerNo", r.consumerNo);
  w.Key("type").String(ToString(r.type));
  Text(w, "inactiveId", r.inactiveId);
  Text(w, "invoiceId", r.invoiceId);
  if (r.reportMonth) w.Key("reportMonth").String(FormatDate(r.reportMonth->Civil()));
  List(w, "receipts", r.receipts, WriteSubReceipt);
  List(w, "payments", r.payments, WritePayment);
  Data(w, "data", r.data);
  w.Key("posId").Int(r.posId);
  w.Key("status").String(r.status);
  Text(w, "message", r.message);
  // The stored text thus does not depend on these three fields: a receipt with and without qrData
  // gives the same kStored text.
  if (form == ReceiptJsonForm::kAnswer) {
    Text(w, "code", r.code);
    Text(w, "path", r.path);
    Text(w, "qrData", r.qrData);
  }
  Text(w, "lottery", r.lottery);
  Date(w, "date", r.date);
  w.Key("easy").Bool(r.easy);
  if (r.exchangeData) WriteExchangeData(w, *r.exchangeData);
  w.EndObject();
}

std::string ReceiptToJson(const Receipt& receipt, ReceiptJsonForm form) {
  JsonWriter writer;
  WriteReceipt(writer, receipt, form);
  return writer.Take();
}

// Serves both a line inside a receipt, through List, and a line written on its own, so a change
// here affects both texts.
void WritePayment(JsonWriter& w, const Payment& payment) {
  w.BeginObject();
  w.Key("code").String(payment.code);
  Text(w, "exchangeCode", payment.exchangeCode);
  w.Key("paidAmount").Number(payment.paidAmount);
  w.Key("status").String(ToString(payment.status));
  Data(w, "data", payment.data);
  w.EndObject();
}

void WriteReceiptReturn(JsonWriter& w, const ReceiptReturn& receipt_return) {
  w.BeginObject();
  w.Key("id").String(receipt_return.id);
  Date(w, "date", receipt_return.date);
  w.EndObject();
}

std::string ReceiptReturnToJson(const ReceiptReturn& receipt_return) {
  JsonWriter writer;
  WriteReceiptReturn(writer, receipt_return);
  return writer.Take();
}

}  // namespace kvitra
