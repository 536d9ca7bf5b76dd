#include "receipt/validation.h"

namespace kvitra::receipt {

// The rules arrive with the validation work; until then every check passes.
Status ReceiptValidator::validateFields(const Receipt&) { return {}; }
Status ReceiptValidator::validateTINs(Receipt&) { return {}; }
Status ReceiptValidator::validateAfterExchange(Receipt&) { return {}; }
Status ReceiptValidator::validateStockQr(const Receipt&) { return {}; }

}  // namespace kvitra::receipt
