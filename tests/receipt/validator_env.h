// A validator over a registered terminal on SQLite: one merchant that is a VAT payer with its
// own customer row, a tenant that is not, one district code, two payment types, and a valid
// consumer sale to start each case from.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/condition.h"
#include "config/merchants.h"
#include "document/receipt_reader.h"
#include "receipt/receipt_env.h"
#include "receipt/validation.h"

namespace kvitra::testing {

inline constexpr std::string_view kMerchantTin = "12345678901";
inline constexpr std::string_view kTenantTin = "23456789012";  // not a VAT payer

// A change to the valid sale and the message it must give ("" for none).
struct RuleCase {
  std::string name;
  std::function<void(Receipt&)> change;
  std::string message;
};

// A consumer sale of 112 with 10 VAT and 2 city tax, paid in cash, that passes every rule.
inline Receipt Sale() {
  auto r = ParseReceipt(
      R"({"districtCode":"3401","merchantTin":"12345678901","type":"B2C_RECEIPT",)"
      R"("totalAmount":112,"totalVAT":10,"totalCityTax":2,)"
      R"("receipts":[{"id":"S1","totalAmount":112,"taxType":"VAT_ABLE",)"
      R"("merchantTin":"12345678901","totalVAT":10,"totalCityTax":2,)"
      R"("items":[{"name":"Талх","barCodeType":"UNDEFINED","classificationCode":"1234567",)"
      R"("measureUnit":"ш","qty":1,"unitPrice":112,"totalAmount":112,"totalVAT":10,)"
      R"("totalCityTax":2}]}],)"
      R"("payments":[{"code":"CASH","paidAmount":112,"status":"PAID"}]})");
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

// A data object written as JSON.
inline DataObject Data(std::string_view json) {
  auto r = ParseReceipt(R"({"data":)" + std::string(json) + "}");
  EXPECT_TRUE(r && r->data) << json;
  return r && r->data ? *r->data : DataObject{};
}
inline ReceiptData SubData(std::string_view json) { return ReceiptData(Data(json)); }

inline Decimal Dec(std::string_view text) { return *Decimal::Parse(text); }
inline Item& FirstItem(Receipt& r) { return r.receipts[0].items[0]; }

inline std::string MessageOf(const Status& s) { return s ? "" : s.error().message; }

class ValidatorTest : public ReceiptEnvTest {
 protected:
  void SetUp() override {
    ReceiptEnvTest::SetUp();
    merchants_ = std::make_unique<MerchantStore>(*database_, *keys_, http_);
    central_.SetJson(FakeCentralServer::kGetMerchants,
                     R"([{"tin":"12345678901","name":"Дэлгүүр","vatPayer":true,"customers":[)"
                     R"({"tin":"12345678901","name":"Дэлгүүр","vatPayer":true},)"
                     R"({"tin":"23456789012","name":"Түрээслэгч","vatPayer":false}]}])");
    merchants_->updateMerchants("token", central_.BaseUrl());
    ASSERT_TRUE(merchants_->FindCustomer(kMerchantTin, kTenantTin));
    condition_ = std::make_unique<ConditionStore>(*rows_, *keys_);
    db::DistrictCodeEntity district{"3401", "Улаанбаатар, Баянгол"};
    ASSERT_TRUE(Db()->Insert(district));
    config_->GetConfig().With([](Config& c) {
      c.PaymentTypes = std::vector<PaymentType>{{"CASH", "Бэлэн"}, {"PAYMENT_CARD", "Карт"}};
    });
    validator_ = MakeValidator(Settings());
  }

  std::unique_ptr<receipt::ReceiptValidator> MakeValidator(SettingsSource settings) {
    return std::make_unique<receipt::ReceiptValidator>(
        receipt::ReceiptValidator::Deps{.clock = clock_,
                                        .settings = std::move(settings),
                                        .config = *config_,
                                        .database = *database_,
                                        .merchants = *merchants_,
                                        .condition = *condition_});
  }

  // Runs `check` on the sale changed by each case.
  void ExpectCases(const std::vector<RuleCase>& cases,
                   const std::function<Status(Receipt&)>& check) {
    for (const RuleCase& c : cases) {
      Receipt r = Sale();
      c.change(r);
      EXPECT_EQ(MessageOf(check(r)), c.message) << c.name;
    }
  }

  std::unique_ptr<MerchantStore> merchants_;
  std::unique_ptr<ConditionStore> condition_;
  std::unique_ptr<receipt::ReceiptValidator> validator_;
};

}  // namespace kvitra::testing
