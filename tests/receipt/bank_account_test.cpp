// Bank accounts of invoices: by IBAN when one is given, else by account number, lowest id first.
#include "receipt/bank_account.h"

#include <gtest/gtest.h>

#include "config/terminal_env.h"

namespace kvitra::receipt {
namespace {

// The first two rows share merchant "111" and number "500", and the first and third share "MN01",
// so a lookup can match two rows and the lower id must win.
class BankAccountTest : public testing::TerminalEnvTest {
 protected:
  void SetUp() override {
    TerminalEnvTest::SetUp();
    std::vector<db::BankAccountEntity> rows = {
        {0, "111", "500", "first", 1, "Bank A", "050000", "MN01"},
        {0, "111", "500", "second", 2, "Bank B", "150000", "MN02"},
        {0, "111", "600", "third", 3, "Bank C", "320000", "MN01"},
        {0, "222", "500", "other merchant", 4, "Bank D", "040000", "MN04"},
    };
    // The ids come from the insertion order: the third and fourth rows are expected later as ids 3
    // and 4, so reordering the rows breaks those checks.
    for (auto& row : rows) ASSERT_TRUE(Db()->Insert(row));
  }

  // Returns the account name of the row found. Errors other than kNotFound come back as their
  // message, so a database failure can't pass for "none".
  std::string Found(std::string_view tin, std::string_view no, std::string_view iban) {
    auto row = getBankAccount(*Db(), tin, no, iban);
    if (!row) return row.error().kind == ErrorKind::kNotFound ? "none" : row.error().message;
    return row->AccountName;
  }
};

TEST_F(BankAccountTest, ByIbanWhenGivenElseByAccountNumber) {
  EXPECT_EQ(Found("111", "500", ""), "first");
  EXPECT_EQ(Found("111", "500", "null"), "first");
  EXPECT_EQ(Found("111", "999", "MN02"), "second");  // the number is not compared then
  EXPECT_EQ(Found("111", "", "MN01"), "first");
  EXPECT_EQ(Found("222", "500", ""), "other merchant");
  // An IBAN is still looked up within the merchant: "MN01" belongs only to rows of "111".
  EXPECT_EQ(Found("222", "500", "MN01"), "none");
  EXPECT_EQ(Found("333", "500", ""), "none");
  EXPECT_EQ(Found("111", "500", "NULL"), "none");  // only the lower-case text means no IBAN
}

SubReceipt Sub(std::string tin, std::string account_no, std::string iban = "") {
  SubReceipt s;
  s.merchantTin = std::move(tin);
  s.bankAccountNo = std::move(account_no);
  s.iBan = std::move(iban);
  s.bankAccountId = 99;  // whatever was posted is replaced
  return s;
}

TEST_F(BankAccountTest, InvoiceAccountsFromTheSubReceiptsMerchantOrTheIssuer) {
  Receipt r;
  r.type = ReceiptType::kB2bInvoice;
  r.merchantTin = "111";
  // "999" has no accounts, so "600" is found under issuer "111" as row 3; "222" finds its own row
  // 4; the last names no account and its posted id 99 becomes 0.
  r.receipts = {Sub("999", "600"), Sub("222", "500", "null"), Sub("222", "")};
  ASSERT_TRUE(processBankAccount(r, *database_));
  const SubReceipt& tenant = r.receipts[0];  // found only under the issuer
  EXPECT_EQ(tenant.bankAccountId, 3u);
  EXPECT_EQ(tenant.iBan, "MN01");
  EXPECT_EQ(tenant.bankId, 3u);
  EXPECT_EQ(tenant.bankCode, "320000");
  EXPECT_EQ(tenant.bankAccountNo, "600");
  EXPECT_EQ(r.receipts[1].bankAccountId, 4u);
  EXPECT_EQ(r.receipts[1].iBan, "MN04");
  EXPECT_EQ(r.receipts[2].bankAccountId, 0u);

  // Neither "999" nor the issuer has "777". The message names the sub-receipt's merchant, not the
  // issuer tried after it.
  r.receipts = {Sub("999", "777")};
  auto missing = processBankAccount(r, *database_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "'777' банкны данс эсхүл iban мэдээлэл '999' merchant дээр бүртгэлгүй байна.");

  r.type = ReceiptType::kB2bReceipt;  // not an invoice: nothing looked up or changed
  r.receipts = {Sub("999", "777")};
  ASSERT_TRUE(processBankAccount(r, *database_));
  EXPECT_EQ(r.receipts[0].bankAccountId, 99u);
}

}  // namespace
}  // namespace kvitra::receipt
