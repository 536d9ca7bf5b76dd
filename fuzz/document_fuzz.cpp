// Receipt documents: any body reads or fails with an error; what reads is written as JSON that
// reads back to the same document and is written the same again.
#include <string>

#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "fuzz_check.h"

namespace {

// An enumeration that was not posted is written as "", which reading refuses; documents that
// processing accepts have them all, and those must come back.
bool EnumerationsSet(const kvitra::Receipt& receipt) {
  if (receipt.type == kvitra::ReceiptType::kUnset) return false;
  for (const kvitra::SubReceipt& sub : receipt.receipts) {
    if (sub.taxType == kvitra::TaxType::kUnset) return false;
    for (const kvitra::Item& item : sub.items) {
      if (item.barCodeType == kvitra::BarCodeType::kUnset) return false;
    }
  }
  for (const kvitra::Payment& payment : receipt.payments) {
    if (payment.status == kvitra::PaymentStatus::kUnset) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto receipt = kvitra::ParseReceipt(text);
  if (receipt && EnumerationsSet(*receipt)) {
    const std::string json = kvitra::ReceiptToJson(*receipt);
    const auto again = kvitra::ParseReceipt(json);
    FUZZ_CHECK(again);
    FUZZ_CHECK(kvitra::ReceiptToJson(*again) == json);
  }
  if (const auto document = kvitra::ParseJson(text)) {
    kvitra::ReceiptReturn receipt_return;
    if (kvitra::ReadReceiptReturn(document->Root(), receipt_return)) {
      const std::string json = kvitra::ReceiptReturnToJson(receipt_return);
      const auto reread = kvitra::ParseJson(json);
      kvitra::ReceiptReturn again;
      FUZZ_CHECK(reread && kvitra::ReadReceiptReturn(reread->Root(), again));
      FUZZ_CHECK(kvitra::ReceiptReturnToJson(again) == json);
    }
  }
  return 0;
}
