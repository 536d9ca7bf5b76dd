// The merchant's bank account an invoice names, from the accounts the central server sent.
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/database.h"
#include "db/entities.h"
#include "document/receipt.h"

namespace kvitra::receipt {

// The first account (lowest id) of the merchant with this IBAN; when the IBAN is empty or the
// text "null", the first with this account number. None found is ErrorKind::kNotFound.
Result<db::BankAccountEntity> getBankAccount(db::Database& db, std::string_view merchant_tin,
                                             std::string_view account_no, std::string_view iban);

// For invoices: each sub-receipt that names a bank account gets the account's id, IBAN, bank id
// and bank code, looked up under the sub-receipt's merchant and then under the receipt's own.
Status processBankAccount(Receipt& receipt, db::DatabaseHolder& databases);

}  // namespace kvitra::receipt
