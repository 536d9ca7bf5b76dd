/*
 * Finds the bank account behind each sub-receipt of an invoice and copies its details into the
 * receipt. processBankAccount walks the sub-receipts in order and calls getBankAccount at most
 * twice for one: under its own merchant, then under the receipt's. The first account not found, or
 * the first database error, ends the walk, and the sub-receipts filled in before it keep their new
 * values.
 */
#include "receipt/bank_account.h"

#include <fmt/format.h>

#include "receipt/fault_paths.h"

namespace kvitra::receipt {
namespace {

std::string AccountNotRegistered(std::string_view account_no, std::string_view merchant_tin) {
  return fmt::format("'{}' банкны данс эсхүл iban мэдээлэл '{}' merchant дээр бүртгэлгүй байна.",
                     account_no, merchant_tin);
}

}  // namespace

Result<db::BankAccountEntity> getBankAccount(db::Database& db, std::string_view merchant_tin,
                                             std::string_view account_no, std::string_view iban) {
  const bool by_number = iban.empty() || iban == "null";
  db::Query q(by_number ? "\"merchanttin\" = ? AND \"accountno\" = ?"
                        : "\"merchanttin\" = ? AND \"iban\" = ?",
              {merchant_tin, by_number ? account_no : iban});
  q.order_by = "\"id\" ASC";
  return db.First<db::BankAccountEntity>(q);
}

Status processBankAccount(Receipt& receipt, db::DatabaseHolder& databases) {
  if (receipt.type != ReceiptType::kB2cInvoice && receipt.type != ReceiptType::kB2bInvoice)
    return {};
  std::shared_ptr<db::Database> db;
  for (size_t i = 0; i < receipt.receipts.size(); ++i) {
    SubReceipt& sub = receipt.receipts[i];
    sub.bankAccountId = 0;
    if (sub.bankAccountNo.empty()) continue;
    // Opened at the first sub-receipt that names an account, so an invoice that names none needs
    // no database; later ones reuse it.
    if (!db) {
      auto opened = databases.GetDatabase();
      if (!opened) return Fail(opened.error());
      db = std::move(*opened);
    }
    auto account = getBankAccount(*db, sub.merchantTin, sub.bankAccountNo, sub.iBan);
    // Only a missing row leads to the second lookup; a database error must not pass for an
    // unregistered account.
    if (!account && account.error().kind == ErrorKind::kNotFound)
      account = getBankAccount(*db, receipt.merchantTin, sub.bankAccountNo, sub.iBan);
    if (!account) {
      if (account.error().kind == ErrorKind::kNotFound)
        return Refuse("BANK_ACCOUNT_NOT_REGISTERED", SubReceiptPath(i, "bankAccountNo"),
                      AccountNotRegistered(sub.bankAccountNo, sub.merchantTin));
      return Fail(account.error());
    }
    sub.bankAccountId = account->Id;
    sub.iBan = std::move(account->IBan);
    sub.bankId = account->BankId;
    sub.bankCode = std::move(account->BankCode);
  }
  return {};
}

}  // namespace kvitra::receipt
