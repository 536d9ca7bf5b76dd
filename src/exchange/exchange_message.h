// The message exchanged with exchange services, both ways: requests, return notices and
// answers.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "document/receipt.h"

namespace kvitra::exchange {

struct JsonExchangeRequest {
  std::string type;  // the service's type, or "RETURN"
  std::optional<Receipt> receipt;
  std::optional<Payment> payment;
  std::string ipAddress;   // always written
  std::string macAddress;  // always written
  std::string receiptId;   // written when not empty
};

std::string EncodeExchangeMessage(const JsonExchangeRequest& message);
// Keys match without regard to letter case; the receipt and the payment are read with the
// document's own checks.
JsonResult<JsonExchangeRequest> DecodeExchangeMessage(
    std::string_view json, size_t max_values = std::numeric_limits<size_t>::max());

}  // namespace kvitra::exchange
