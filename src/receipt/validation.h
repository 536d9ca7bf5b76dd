// The fiscal checks of a receipt: the fields and parties before it is numbered, everything
// again after the exchange services have seen it, and the stock codes of its items.
#pragma once

#include "core/error.h"
#include "document/receipt.h"

namespace kvitra::receipt {

class ReceiptValidator {
 public:
  Status validateFields(const Receipt& receipt);
  Status validateTINs(Receipt& receipt);
  Status validateAfterExchange(Receipt& receipt);
  Status validateStockQr(const Receipt& receipt);
};

}  // namespace kvitra::receipt
