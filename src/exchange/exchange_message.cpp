/*
 * Turns an exchange message into JSON and back, leaving receipts and payments to the document's
 * own writers and readers. Encoding omits what is absent. Decoding starts from an empty message,
 * fills in the keys it finds and stops at the first value that fails, so no partly read message is
 * handed out.
 */
#include "exchange/exchange_message.h"

#include "core/json_writer.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"

namespace kvitra::exchange {
namespace {

// An absent key is success and leaves `out` unchanged, so a caller cannot tell it from an empty
// text.
JsonResult<void> ReadText(const JsonNode& root, std::string_view key, std::string& out) {
  const JsonNode* node = root.Find(key);
  if (!node) return {};
  auto text = node->AsString(key);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

}  // namespace

std::string EncodeExchangeMessage(const JsonExchangeRequest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("type").String(m.type);
  if (m.receipt) {
    w.Key("receipt");
    WriteReceipt(w, *m.receipt);
  }
  if (m.payment) {
    w.Key("payment");
    WritePayment(w, *m.payment);
  }
  w.Key("ipAddress").String(m.ipAddress);
  w.Key("macAddress").String(m.macAddress);
  if (!m.receiptId.empty()) w.Key("receiptId").String(m.receiptId);
  w.EndObject();
  return w.Take();
}

JsonResult<JsonExchangeRequest> DecodeExchangeMessage(std::string_view json, size_t max_values) {
  auto document = ParseJson(json, max_values);
  if (!document) return std::unexpected(std::move(document.error()));
  const JsonNode& root = document->Root();
  JsonExchangeRequest m;
  // A bare JSON null is not an error: it gives a message without receipt or payment, which the
  // caller has to expect.
  if (root.IsNull()) return m;
  if (!root.IsObject()) return std::unexpected(root.TypeError("JsonExchangeRequest", ""));
  if (auto r = ReadText(root, "type", m.type); !r) return std::unexpected(r.error());
  // An explicit null counts as an absent key and leaves the optional empty.
  if (const JsonNode* node = root.Find("receipt"); node && !node->IsNull()) {
    m.receipt.emplace();
    if (auto r = ReadReceipt(*node, *m.receipt); !r) return std::unexpected(r.error());
  }
  if (const JsonNode* node = root.Find("payment"); node && !node->IsNull()) {
    m.payment.emplace();
    if (auto r = ReadPayment(*node, *m.payment); !r) return std::unexpected(r.error());
  }
  if (auto r = ReadText(root, "ipAddress", m.ipAddress); !r) return std::unexpected(r.error());
  if (auto r = ReadText(root, "macAddress", m.macAddress); !r) return std::unexpected(r.error());
  if (auto r = ReadText(root, "receiptId", m.receiptId); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace kvitra::exchange
