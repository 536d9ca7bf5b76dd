// A printed receipt's QR text read back as the authority's scanner reads it: the envelope opened
// with the terminal's working key, each element of the content turned back into the text it
// packs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra::sandbox {

struct QrContent {
  uint64_t key_id = 0;
  std::string version;      // "3.2.50"
  std::string id;           // the receipt's id
  std::string totalAmount;  // decimal text, as the receipt writes it
  std::string totalVAT;     // empty when the receipt's VAT is zero
  std::string totalCityTax;
  std::string date;        // YYMMDDhhmmss, local time
  std::string issue_date;  // YYMMDD, only for receipts with a report month
  std::string type;        // "B2C_RECEIPT", ...
  std::string merchantTin;
  std::string customerTin;
  std::string consumerNo;
  std::string invoiceId;
  std::string inactiveId;
  std::string lottery;  // "AA 00000042"
};

// Fails with a reason when the text is not a QR text of this terminal's key or its content is
// not what a receipt's QR content holds.
Result<QrContent> ReadQrText(std::string_view text, uint64_t pos_id, std::string_view working_key);

}  // namespace kvitra::sandbox
