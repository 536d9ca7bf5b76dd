// Reading receipt documents from JSON (and from XML and form bodies converted to the same
// node form).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "document/receipt.h"

namespace kvitra {

// Reads a document onto `receipt`. Keys match without regard to letter case, unknown keys are
// ignored, absent keys leave their field as it is, and null gives the empty value (an absent
// optional, a null list). A value of the wrong JSON type is a kType error naming the dotted
// field path; an enumeration, decimal or date that cannot be read is a kOther error with its
// own message. The first error ends the reading.
JsonResult<void> ReadReceipt(const JsonNode& node, Receipt& receipt);
JsonResult<void> ReadReceiptReturn(const JsonNode& node, ReceiptReturn& receipt_return);
// One payment line on its own, as payment exchange services answer it.
JsonResult<void> ReadPayment(const JsonNode& node, Payment& payment);

// Parses a whole JSON text into a new document.
JsonResult<Receipt> ParseReceipt(std::string_view json);

// A "location" value: an array of LocationInfo objects, a null element giving an absent record.
JsonResult<std::vector<std::optional<LocationInfo>>> ReadLocations(const JsonNode& node);

}  // namespace kvitra
