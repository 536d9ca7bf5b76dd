#include "receipt/bank_account.h"

namespace kvitra::receipt {

Result<db::BankAccountEntity> getBankAccount(db::Database& db, std::string_view merchantTin,
                                             std::string_view accountNo, std::string_view iban) {
  const bool by_number = iban.empty() || iban == "null";
  db::Query q(by_number ? "\"merchanttin\" = ? AND \"accountno\" = ?"
                        : "\"merchanttin\" = ? AND \"iban\" = ?",
              {merchantTin, by_number ? accountNo : iban});
  q.order_by = "\"id\" ASC";
  return db.First<db::BankAccountEntity>(q);
}

}  // namespace kvitra::receipt
