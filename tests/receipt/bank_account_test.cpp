// Bank accounts of invoices: by IBAN when one is given, else by account number, lowest id first.
#include "receipt/bank_account.h"

#include <gtest/gtest.h>

#include "config/terminal_env.h"

namespace kvitra::receipt {
namespace {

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
    for (auto& row : rows) ASSERT_TRUE(Db()->Insert(row));
  }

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
  EXPECT_EQ(Found("222", "500", "MN01"), "none");
  EXPECT_EQ(Found("333", "500", ""), "none");
  EXPECT_EQ(Found("111", "500", "NULL"), "none");  // only the lower-case text means no IBAN
}

}  // namespace
}  // namespace kvitra::receipt
