// Writing receipt documents as JSON: fields in their declared order, optional fields left out
// when absent, lists never given as null, data objects with sorted keys.
#pragma once

#include <string>

#include "core/json_writer.h"
#include "document/receipt.h"

namespace kvitra {

enum class ReceiptJsonForm {
  kAnswer,  // every field
  kStored,  // the text that is encrypted and hashed: without "qrData"
};

void WriteReceipt(JsonWriter& writer, const Receipt& receipt,
                  ReceiptJsonForm form = ReceiptJsonForm::kAnswer);
std::string ReceiptToJson(const Receipt& receipt, ReceiptJsonForm form = ReceiptJsonForm::kAnswer);

// One payment line on its own, as payment exchange services are sent it.
void WritePayment(JsonWriter& writer, const Payment& payment);

void WriteReceiptReturn(JsonWriter& writer, const ReceiptReturn& receipt_return);
std::string ReceiptReturnToJson(const ReceiptReturn& receipt_return);

}  // namespace kvitra
