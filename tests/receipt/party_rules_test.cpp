// Receipt and tax types, the replaced receipt's id, the merchant and its tenants, and how the
// buyer is identified for each receipt type.
#include <gtest/gtest.h>

#include "receipt/validator_env.h"

namespace kvitra::receipt {
namespace {

using testing::RuleCase;
using testing::Sale;

class PartyRulesTest : public testing::ValidatorTest {
 protected:
  // Runs the field rules before the merchant and buyer rules and stops at the first failure, so a
  // case aimed at validateTINs must leave the fields valid. Each call makes its own lookup.
  Status Check(Receipt& r) {
    if (Status s = validator_->validateFields(r); !s) return s;
    MerchantLookup lookup = validator_->NewLookup();
    return validator_->validateTINs(r, lookup);
  }
};

// Sets type and buyer together, as a business receipt without a customerTin is refused before its
// format is looked at.
void B2b(Receipt& r, std::string tin) {
  r.type = ReceiptType::kB2bReceipt;
  r.customerTin = std::move(tin);
}

TEST_F(PartyRulesTest, FieldsAndParties) {
  // A word and a space may stand before the 11 to 14 digits, but a letter right after them or a
  // fifteenth digit is refused.
  const std::string tin_format =
      "receipt.customerTin талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{11,14}/";
  // The last four digits are optional only as a group, so 8 and 12 digits pass and 10 do not.
  const std::string consumer_format =
      "receipt.consumerNo талбарын утга буруу байна. /Шалгасан нөхцөл: [0-9]{8}([0-9]{4})?/";
  // The two inactiveId cases are decided by length: 33 letters pass and 32 digits do not. An empty
  // customerTin counts as absent, which is a fault on a business receipt and right on a consumer
  // one.
  const std::vector<RuleCase> cases = {
      {"valid sale", [](Receipt&) {}, ""},
      {"no type", [](Receipt& r) { r.type = ReceiptType::kUnset; },
       "receipt.type утга тодорхойлогдоогүй байна."},
      {"inactiveId of 33 letters", [](Receipt& r) { r.inactiveId = std::string(33, 'a'); }, ""},
      {"inactiveId of 32 digits", [](Receipt& r) { r.inactiveId = std::string(32, '1'); },
       "receipt.inactiveId талбарын утга нь 33 оронтой тоо бүхий тэмдэгт мөр байх ёстой."},
      {"no tax type", [](Receipt& r) { r.receipts[0].taxType = TaxType::kUnset; },
       "receipts.taxType утга тодорхойлогдоогүй байна."},
      {"unknown merchant", [](Receipt& r) { r.merchantTin = "99999999999"; },
       "Kvitra-н ААН-н жагсаалтанд '99999999999' ТТД бүртгэлгүй байна."},
      {"registered tenant", [](Receipt& r) { r.receipts[0].merchantTin = "23456789012"; }, ""},
      {"unknown tenant", [](Receipt& r) { r.receipts[0].merchantTin = "34567890123"; },
       "'12345678901' ТТД бүхий ААН-н түрээслэгчийн жагсаалтанд '34567890123' ТТД бүртгэлгүй "
       "байна."},
      {"unknown merchant before its tenants",
       [](Receipt& r) {
         // Both numbers are unknown, and only the merchant's message is expected: a tenant is
         // looked up under its merchant, so the merchant has to be known first.
         r.merchantTin = "99999999999";
         r.receipts[0].merchantTin = "34567890123";
       },
       "Kvitra-н ААН-н жагсаалтанд '99999999999' ТТД бүртгэлгүй байна."},
      {"B2B: word, space, 11 digits", [](Receipt& r) { B2b(r, "ТТД 12345678901"); }, ""},
      {"B2B: 14 digits", [](Receipt& r) { B2b(r, "12345678901234"); }, ""},
      {"B2B: no customer", [](Receipt& r) { r.type = ReceiptType::kB2bInvoice; },
       "receipt.customerTin талбарын утга хоосон байна"},
      {"B2B: empty customer", [](Receipt& r) { B2b(r, ""); },
       "receipt.customerTin талбарын утга хоосон байна"},
      {"B2B: 15 digits", [](Receipt& r) { B2b(r, "123456789012345"); }, tin_format},
      {"B2B: 11 digits and a letter", [](Receipt& r) { B2b(r, "12345678901a"); }, tin_format},
      {"B2C: empty customer", [](Receipt& r) { r.customerTin = ""; }, ""},
      {"B2C: a customer",
       [](Receipt& r) {
         // An invoice is used here to show that the ban on a buyer covers both consumer types, not
         // just B2C_RECEIPT.
         r.type = ReceiptType::kB2cInvoice;
         r.customerTin = "12345678901";
       },
       "Баримтын type талбарын утга B2C_RECEIPT, B2C_INVOICE үед receipt.customerTin талбарт "
       "утга дамжуулахгүй."},
      {"consumer of 8 digits", [](Receipt& r) { r.consumerNo = "12345678"; }, ""},
      {"consumer of 12 digits", [](Receipt& r) { r.consumerNo = "123456789012"; }, ""},
      {"empty consumer", [](Receipt& r) { r.consumerNo = ""; }, ""},
      {"consumer of 10 digits", [](Receipt& r) { r.consumerNo = "1234567890"; }, consumer_format},
      {"consumer on B2B",
       [](Receipt& r) {
         // The buyer is valid, which leaves the consumer number as the only fault.
         B2b(r, "12345678901");
         r.consumerNo = "12345678";
       },
       "Баримтын type талбарын утга B2B_RECEIPT, B2B_INVOICE үед receipt.consumerNo талбарт утга "
       "дамжуулахгүй."},
  };
  ExpectCases(cases, [&](Receipt& r) { return Check(r); });
}

// The validator changes the receipt it checks: an empty inactiveId becomes an absent one instead
// of failing the length rule.
TEST_F(PartyRulesTest, EmptyInactiveIdIsRemoved) {
  Receipt r = Sale();
  r.inactiveId = "";
  ASSERT_TRUE(validator_->validateFields(r));
  EXPECT_FALSE(r.inactiveId);
}

}  // namespace
}  // namespace kvitra::receipt
