// An exchange service as the operator registers it, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "db/entities.h"

namespace kvitra::exchange {

inline constexpr std::string_view kTypeSendOnly = "SEND_ONLY";
inline constexpr std::string_view kTypeSendAndReceive = "SEND_AND_RECEIVE";
inline constexpr std::string_view kTypePayment = "PAYMENT";
inline constexpr std::string_view kTypeReturn = "RETURN";  // the notice of a return
inline constexpr std::string_view kStatusActive = "ACTIVE";
inline constexpr std::string_view kStatusInactive = "INACTIVE";

struct ReceiptExchange {
  uint64_t order = 0;  // calling order, also the key
  std::string name;    // also the key of the receipt's exchangeData entry for the service
  std::optional<std::string> code;
  std::string type;
  std::string status;
  std::string exchangeUrl;
  uint64_t timeOut = 0;  // milliseconds; 0 for the default limit

  friend bool operator==(const ReceiptExchange&, const ReceiptExchange&) = default;
};

// Keys order, name, code (null when absent), type, status, exchangeUrl, timeOut.
void WriteReceiptExchange(JsonWriter& writer, const ReceiptExchange& exchange);
// Keys match without regard to letter case; absent keys and null leave the empty value.
JsonResult<ReceiptExchange> ReadReceiptExchange(const JsonNode& node);

ReceiptExchange FromEntity(const db::ReceiptExchangeEntity& row);

}  // namespace kvitra::exchange
