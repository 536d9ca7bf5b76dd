/*
 * Runs the receipt checks in a fixed order and returns the first failure, so later checks see only
 * what earlier ones accepted. One lookup is shared by the merchant and tax checks.
 */
#include "receipt/validation.h"

namespace kvitra::receipt {

Status ReceiptValidator::validateTINs(const Receipt& receipt, MerchantLookup& lookup) {
  if (Status s = checkMerchants(receipt, lookup); !s) return s;
  if (Status s = checkCustomerTIN(receipt); !s) return s;
  return checkConsumerNO(receipt);
}

Status ReceiptValidator::validateAfterExchange(Receipt& receipt, MerchantLookup& lookup) {
  if (Status s = validateTINs(receipt, lookup); !s) return s;
  if (Status s = validateItems(receipt); !s) return s;
  if (Status s = validateProducts(receipt); !s) return s;
  if (Status s = validateTotalAmounts(receipt); !s) return s;
  if (Status s = validateDistrictCode(receipt); !s) return s;
  if (Status s = validateTaxCalculation(receipt, lookup); !s) return s;
  if (Status s = ValidateBankAccounts(receipt); !s) return s;
  if (Status s = validateReportMonth(receipt); !s) return s;
  if (Status s = ValidateInvoiceIds(receipt); !s) return s;
  if (Status s = validateLocation(receipt); !s) return s;
  // The only step here that takes the receipt as non-const, so changes it makes come after the
  // other checks have passed.
  return validatePayments(receipt);
}

}  // namespace kvitra::receipt
