// Sample sales the end-to-end tests and the load benchmark post. They are valid for the terminal
// that SampleMerchantsJson registers; tests/web/receipt_endpoint_test.cpp posts them too, so a
// rule that would refuse them shows there first.
#pragma once

#include <string>

namespace kvitra::testing {

// The merchant 12345678901 (a VAT payer, also listed as its own customer so that its VAT status
// can be looked up like a tenant's) and its tenant 123456789012 (not a VAT payer).
inline std::string SampleMerchantsJson() {
  return R"([{"tin":"12345678901","name":"Дэлгүүр","vatPayer":true,"customers":[)"
         R"({"tin":"12345678901","name":"Дэлгүүр","vatPayer":true},)"
         R"({"tin":"123456789012","name":"Түрээслэгч","vatPayer":false}]}])";
}

// A typical consumer sale: two sub-receipts (the merchant's own goods with VAT and city tax, and
// a tenant's without VAT), five items, paid in cash and by card: 545 with 35 VAT and 10 city tax.
// It qualifies for a lottery number.
inline std::string TypicalSaleJson() {
  return R"({"branchNo":"007","districtCode":"3401","merchantTin":"12345678901","posNo":"T1",)"
         R"("type":"B2C_RECEIPT","totalAmount":545,"totalVAT":35,"totalCityTax":10,"receipts":[)"
         R"({"totalAmount":392,"taxType":"VAT_ABLE","merchantTin":"12345678901","totalVAT":35,)"
         R"("totalCityTax":7,"items":[)"
         R"({"name":"Талх","barCode":"4006381333931","barCodeType":"GS1",)"
         R"("classificationCode":"1234567","measureUnit":"ш","qty":1,"unitPrice":112,)"
         R"("totalAmount":112,"totalVAT":10,"totalCityTax":2},)"
         R"({"name":"Сүү","barCodeType":"UNDEFINED","classificationCode":"2211000",)"
         R"("measureUnit":"л","qty":2,"unitPrice":112,"totalAmount":224,"totalVAT":20,)"
         R"("totalCityTax":4},)"
         R"({"name":"Өндөг","barCodeType":"UNDEFINED","classificationCode":"2171000",)"
         R"("measureUnit":"ш","qty":1,"unitPrice":56,"totalAmount":56,"totalVAT":5,)"
         R"("totalCityTax":1}]},)"
         R"({"totalAmount":153,"taxType":"VAT_ABLE","merchantTin":"123456789012","totalVAT":0,)"
         R"("totalCityTax":3,"items":[)"
         R"({"name":"Ном","barCode":"9780306406157","barCodeType":"ISBN",)"
         R"("classificationCode":"4890000","measureUnit":"ш","qty":1,"unitPrice":102,)"
         R"("totalAmount":102,"totalVAT":0,"totalCityTax":2},)"
         R"({"name":"Үзэг","barCodeType":"UNDEFINED","classificationCode":"3290000",)"
         R"("measureUnit":"ш","qty":3,"unitPrice":17,"totalAmount":51,"totalVAT":0,)"
         R"("totalCityTax":1}]}],)"
         R"("payments":[{"code":"CASH","paidAmount":300,"status":"PAID"},)"
         R"({"code":"CARD","paidAmount":245,"status":"PAID"}]})";
}

}  // namespace kvitra::testing
