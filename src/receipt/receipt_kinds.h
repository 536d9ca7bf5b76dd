// Groups of receipt and tax types that several rules share.
#pragma once

#include "document/enumerations.h"

namespace kvitra::receipt {

// Sold to a business customer, named by its taxpayer number.
inline bool IsB2b(ReceiptType type) {
  return type == ReceiptType::kB2bInvoice || type == ReceiptType::kB2bReceipt;
}

// To be paid later.
inline bool IsInvoice(ReceiptType type) {
  return type == ReceiptType::kB2cInvoice || type == ReceiptType::kB2bInvoice;
}

// Tax types that carry no VAT and need a tax product code on every item.
inline bool IsUntaxed(TaxType type) {
  return type == TaxType::kVatFree || type == TaxType::kVatZero || type == TaxType::kNotVat;
}

}  // namespace kvitra::receipt
