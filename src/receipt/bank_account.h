// The merchant's bank account an invoice names, from the accounts the central server sent.
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/database.h"
#include "db/entities.h"

namespace kvitra::receipt {

// The first account (lowest id) of the merchant with this IBAN; when the IBAN is empty or the
// text "null", the first with this account number. None found is ErrorKind::kNotFound.
Result<db::BankAccountEntity> getBankAccount(db::Database& db, std::string_view merchantTin,
                                             std::string_view accountNo, std::string_view iban);

}  // namespace kvitra::receipt
