// Receipt documents: any body reads or fails with an error; what reads is written as JSON that
// reads back to the same document and is written the same again, in the compact, pretty and
// stored forms. The location lists of sub-receipt data read or fail without harm.
#include <string>

#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "fuzz_check.h"

namespace {

using namespace kvitra;

// An enumeration that was not posted is written as "", which reading refuses by design; give
// it a value so that the rest of the document is still checked.
void FillUnsetEnumerations(Receipt& receipt) {
  if (receipt.type == ReceiptType::kUnset) receipt.type = ReceiptType::kB2cReceipt;
  for (SubReceipt& sub : receipt.receipts) {
    if (sub.taxType == TaxType::kUnset) sub.taxType = TaxType::kVatAble;
    for (Item& item : sub.items) {
      if (item.barCodeType == BarCodeType::kUnset) item.barCodeType = BarCodeType::kUndefined;
    }
  }
  for (Payment& payment : receipt.payments) {
    if (payment.status == PaymentStatus::kUnset) payment.status = PaymentStatus::kPaid;
  }
}

std::string Pretty(const Receipt& receipt) {
  JsonWriter writer(true);
  WriteReceipt(writer, receipt);
  return writer.Take();
}

void CheckReceipt(std::string_view text) {
  auto receipt = ParseReceipt(text);
  if (!receipt) return;
  for (const SubReceipt& sub : receipt->receipts) {
    if (sub.data) sub.data->GetLocations().IgnoreError();
  }
  FillUnsetEnumerations(*receipt);

  const std::string json = ReceiptToJson(*receipt);
  const auto again = ParseReceipt(json);
  FUZZ_CHECK(again);
  FUZZ_CHECK(ReceiptToJson(*again) == json);

  const auto from_pretty = ParseReceipt(Pretty(*receipt));
  FUZZ_CHECK(from_pretty && ReceiptToJson(*from_pretty) == json);

  auto stored = ParseReceipt(ReceiptToJson(*receipt, ReceiptJsonForm::kStored));
  FUZZ_CHECK(stored && !stored->qrData);
  stored->qrData = receipt->qrData;
  FUZZ_CHECK(ReceiptToJson(*stored) == json);
}

void CheckReturn(std::string_view text) {
  const auto document = ParseJson(text);
  if (!document) return;
  ReceiptReturn receipt_return;
  if (!ReadReceiptReturn(document->Root(), receipt_return)) return;
  const std::string json = ReceiptReturnToJson(receipt_return);
  const auto reread = ParseJson(json);
  ReceiptReturn again;
  FUZZ_CHECK(reread && ReadReceiptReturn(reread->Root(), again));
  FUZZ_CHECK(ReceiptReturnToJson(again) == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckReceipt(text);
  CheckReturn(text);
  return 0;
}
