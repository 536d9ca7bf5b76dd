/*
 * Carries an exchange service between its database row, its struct and its JSON form. FromEntity
 * copies a row field by field, WriteReceiptExchange writes the struct as an object, and
 * ReadReceiptExchange builds one from a parsed node. Reading starts from the default values and
 * overwrites those whose keys are present, and it stops at the first value of a wrong type.
 */
#include "exchange/receipt_exchange.h"

namespace kvitra::exchange {

void WriteReceiptExchange(JsonWriter& w, const ReceiptExchange& e) {
  w.BeginObject();
  w.Key("order").Uint(e.order);
  w.Key("name").String(e.name);
  // The key is written even without a code, so readers find the same seven keys in every object.
  w.Key("code");
  if (e.code)
    w.String(*e.code);
  else
    w.Null();
  w.Key("type").String(e.type);
  w.Key("status").String(e.status);
  w.Key("exchangeUrl").String(e.exchangeUrl);
  w.Key("timeOut").Uint(e.timeOut);
  w.EndObject();
}

JsonResult<ReceiptExchange> ReadReceiptExchange(const JsonNode& node) {
  ReceiptExchange e;
  // A null node gives the default exchange, not an error.
  if (node.IsNull()) return e;
  if (!node.IsObject()) return std::unexpected(node.TypeError("ReceiptExchange", ""));
  auto text = [&](std::string_view key, std::string& out) -> JsonResult<void> {
    const JsonNode* n = node.Find(key);
    if (!n) return {};
    auto v = n->AsString(key);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto number = [&](std::string_view key, uint64_t& out) -> JsonResult<void> {
    const JsonNode* n = node.Find(key);
    if (!n) return {};
    auto v = n->AsUint64(key);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  if (auto r = number("order", e.order); !r) return std::unexpected(r.error());
  if (auto r = text("name", e.name); !r) return std::unexpected(r.error());
  // Handled apart from the text helper so that null and an absent key both leave the optional
  // empty, distinct from an empty string.
  if (const JsonNode* n = node.Find("code"); n && !n->IsNull()) {
    auto v = n->AsString("code");
    if (!v) return std::unexpected(v.error());
    e.code = std::move(*v);
  }
  if (auto r = text("type", e.type); !r) return std::unexpected(r.error());
  if (auto r = text("status", e.status); !r) return std::unexpected(r.error());
  if (auto r = text("exchangeUrl", e.exchangeUrl); !r) return std::unexpected(r.error());
  if (auto r = number("timeOut", e.timeOut); !r) return std::unexpected(r.error());
  return e;
}

ReceiptExchange FromEntity(const db::ReceiptExchangeEntity& row) {
  return ReceiptExchange{
      .order = row.Order,
      .name = row.Name,
      .code = row.Code,
      .type = row.Type,
      .status = row.ExchangeStatus,
      .exchangeUrl = row.ExchangeUrl,
      .timeOut = row.TimeOut,
  };
}

}  // namespace kvitra::exchange
