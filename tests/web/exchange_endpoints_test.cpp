// The exchange registry over HTTP, and exchange services taking part in a posted receipt.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/json_reader.h"
#include "support/fake_exchange_service.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using kvitra::testing::FakeAnswer;
using testing::HttpAnswer;
using testing::Message;

// Leaves out code and timeOut, which the answers then show as null and 0. The tests that use it
// post no receipt; its order, 5, is the number their paths refer to.
constexpr std::string_view kService =
    R"({"order":5,"name":"loyalty","type":"SEND_ONLY","status":"ACTIVE",)"
    R"("exchangeUrl":"http://127.0.0.1:9/x"})";

// The registry can be managed without a registration, so the tests directly on this fixture do not
// call Register.
class ExchangeEndpointsTest : public testing::ServiceTest {
 protected:
  HttpAnswer Exchanges(std::string_view method, std::string_view target, std::string body = {}) {
    return Call(method, target, std::move(body));
  }
};

// One exchange is followed through its whole life, and each step depends on the one before it: the
// second POST needs the stored row, and the DELETE needs the order set by the PUT.
TEST_F(ExchangeEndpointsTest, ListCreateUpdateRemove) {
  HttpAnswer a = Exchanges("GET", "/rest/exchanges");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");

  a = Exchanges("POST", "/rest/exchanges", std::string(kService));
  ASSERT_EQ(a.status, 200) << a.body;
  // The exchange as decoded, not as stored.
  EXPECT_EQ(a.body,
            R"({"order":5,"name":"loyalty","code":null,"type":"SEND_ONLY","status":"ACTIVE",)"
            R"("exchangeUrl":"http://127.0.0.1:9/x","timeOut":0})"
            "\n");

  a = Exchanges("GET", "/rest/exchanges");
  EXPECT_EQ(a.body,
            R"([{"order":5,"name":"loyalty","code":null,"type":"SEND_ONLY","status":"ACTIVE",)"
            R"("exchangeUrl":"http://127.0.0.1:9/x","timeOut":0}])"
            "\n");

  // The order identifies an exchange, so posting the same body again is refused as a duplicate.
  a = Exchanges("POST", "/rest/exchanges", std::string(kService));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Message(a), "Баримтын мэдээлэл солилцох сервисийн \"order\" давхацлаа.");

  // The path names the stored order, 5, and the body carries the new one, 7. The update therefore
  // also renumbers the exchange, and the removal below has to use 7.
  a = Exchanges("PUT", "/rest/exchanges/5",
                R"({"order":7,"name":"loyalty","code":"L","type":"PAYMENT","status":"INACTIVE",)"
                R"("exchangeUrl":"http://127.0.0.1:9/y","timeOut":250})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = Exchanges("GET", "/rest/exchanges");
  EXPECT_NE(a.body.find(R"("order":7,"name":"loyalty","code":"L","type":"PAYMENT")"),
            std::string::npos)
      << a.body;

  a = Exchanges("DELETE", "/rest/exchanges/7");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // The list is empty again, so the renumbering left no second row behind under 5.
  EXPECT_EQ(Exchanges("GET", "/rest/exchanges").body, "[]");
}

TEST_F(ExchangeEndpointsTest, UnreadableBodiesAndPathParameters) {
  struct Case {
    std::string method, target, body, message;
  };
  // An empty message means that only the status is checked. The long number has valid digits but
  // does not fit the integer type, so its text differs from the one for "abc" and "1.5".
  const std::vector<Case> cases = {
      {"POST", "/rest/exchanges", "", "EOF"},
      {"POST", "/rest/exchanges", R"({"order":"five"})", ""},
      {"PUT", "/rest/exchanges/abc", std::string(kService), "parsing \"abc\": invalid syntax"},
      {"PUT", "/rest/exchanges/abc", "not json", ""},  // the body is looked at first
      {"PUT", "/rest/exchanges/5", "", "EOF"},
      {"DELETE", "/rest/exchanges/1.5", "", "parsing \"1.5\": invalid syntax"},
      {"DELETE", "/rest/exchanges/99999999999999999999", "",
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpAnswer a = Exchanges(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(a), c.message);
    }
  }
  // Removing an order that has no row succeeds; a signed number is an integer too.
  EXPECT_EQ(Exchanges("DELETE", "/rest/exchanges/+5").status, 200);
}

TEST_F(ExchangeEndpointsTest, AddressOtherThanHttpIsRefusedWith400) {
  const std::string body = R"({"order":5,"name":"x","type":"SEND_ONLY","status":"ACTIVE",)"
                           R"("exchangeUrl":"file:///etc/passwd"})";
  const std::pair<std::string_view, std::string_view> saves[] = {{"POST", "/rest/exchanges"},
                                                                 {"PUT", "/rest/exchanges/5"}};
  // No exchange 5 exists here, yet the PUT gets the same address error as the POST.
  for (const auto& [method, target] : saves) {
    HttpAnswer a = Exchanges(method, target, body);
    EXPECT_EQ(a.status, 400) << method;
    EXPECT_EQ(Message(a),
              "Баримтын мэдээлэл солилцох сервисийн \"url\" http эсвэл https хаяг байх ёстой.");
  }
  // Neither request may leave anything stored behind its 400.
  EXPECT_EQ(Exchanges("GET", "/rest/exchanges").body, "[]");
}

TEST_F(ExchangeEndpointsTest, ForeignPageChangesNoService) {
  // There has to be a service to damage: with an empty registry, a PUT or DELETE that got through
  // could go unnoticed.
  ASSERT_EQ(Exchanges("POST", "/rest/exchanges", std::string(kService)).status, 200);
  const std::string listed = Exchanges("GET", "/rest/exchanges").body;
  // What a page on any site can send without a preflight.
  const kvitra::testing::HeaderList page = {{"Origin", "https://evil.example"},
                                            {"Sec-Fetch-Site", "cross-site"},
                                            {"Content-Type", "text/plain"}};
  // A readable exchange with a free order and an http address, so the 403 cannot come from the
  // body.
  const std::string theirs = R"({"order":6,"name":"x","type":"SEND_AND_RECEIVE","status":"ACTIVE",)"
                             R"("exchangeUrl":"http://evil.example/"})";
  // Uses the client directly so that the page's own headers go out with each request.
  testing::HttpTestClient browser(server_->Port());
  EXPECT_EQ(browser.Request("POST", "/rest/exchanges", theirs, page).status, 403);
  EXPECT_EQ(browser.Request("PUT", "/rest/exchanges/5", theirs, page).status, 403);
  EXPECT_EQ(browser.Request("DELETE", "/rest/exchanges/5", "", page).status, 403);
  // The whole list is compared as text, so an added, changed or removed service would each show
  // up.
  EXPECT_EQ(Exchanges("GET", "/rest/exchanges").body, listed);
}

// A consumer receipt of the registered merchant: 112 with 10 VAT and 2 city tax.
std::string RegisteredMerchantSaleJson() {
  // The amount is 100 plus 10 VAT plus 2 city tax. The same three totals stand on the receipt, its
  // one sub-receipt and its one item, and the payment covers the full 112, so a changed amount has
  // to be changed in all of them.
  return R"({"branchNo":"007","districtCode":"3401","merchantTin":"12345678901",)"
         R"("posNo":"T1","type":"B2C_RECEIPT","totalAmount":112,"totalVAT":10,"totalCityTax":2,)"
         R"("receipts":[{"totalAmount":112,"taxType":"VAT_ABLE","merchantTin":"12345678901",)"
         R"("totalVAT":10,"totalCityTax":2,"items":[{"name":"Талх","barCodeType":"UNDEFINED",)"
         R"("classificationCode":"1234567","measureUnit":"ш","qty":1,"unitPrice":112,)"
         R"("totalAmount":112,"totalVAT":10,"totalCityTax":2}]}],)"
         R"("payments":[{"code":"CASH","paidAmount":112,"status":"PAID"}]})";
}

class ReceiptExchangeTest : public ExchangeEndpointsTest {
 protected:
  void AddService(std::string_view path, uint64_t time_out) {
    HttpAnswer a = Exchanges(
        "POST", "/rest/exchanges",
        fmt::format(R"({{"order":1,"name":"loyalty","type":"SEND_AND_RECEIVE","status":"ACTIVE",)"
                    R"("exchangeUrl":"{}","timeOut":{}}})",
                    fake_.Url(std::string(path)), time_out));
    ASSERT_EQ(a.status, 200) << a.body;
  }

  kvitra::testing::FakeExchangeService fake_{{"echo", "silent"}};
};

TEST_F(ReceiptExchangeTest, ServiceSeesTheNumberedReceiptWithoutItems) {
  Register();
  StoreSampleDistrict();
  AddService("echo", 0);
  HttpAnswer a = Call("POST", "/rest/receipt", RegisteredMerchantSaleJson());
  ASSERT_EQ(a.status, 200) << a.body;

  // The receipt's answer is already back, so the service's request has been recorded and can be
  // read without waiting.
  auto sent = ParseJson(fake_.Last("echo").body);
  ASSERT_TRUE(sent);
  const JsonNode& receipt = *sent->Root().Find("receipt");
  // The posted JSON has no id, so finding one of full length here shows that numbering happens
  // before the services are asked.
  EXPECT_EQ(receipt.Find("id")->StringValue().size(), 33u);  // ids come first
  const JsonNode& sub = receipt.Find("receipts")->Elements().at(0);
  // The service gets the number of items in place of the items themselves.
  EXPECT_EQ(sub.Find("items"), nullptr);
  EXPECT_EQ(sub.Find("itemsCount")->Raw(), "1");

  auto answer = ParseJson(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Root().Find("status")->StringValue(), "SUCCESS");
  // The items are dropped only from what the service sees; the poster's answer still has its one
  // item.
  EXPECT_EQ(answer->Root().Find("receipts")->Elements().at(0).Find("items")->Elements().size(), 1u);
}

TEST_F(ReceiptExchangeTest, SilentServiceFailsTheReceiptWhileOtherRequestsAreServed) {
  Register();
  AddService("silent", 2000);
  // The answer would take 30 seconds against a limit of 2000 ms, so the limit is sure to end the
  // wait.
  fake_.SetAnswer("silent", FakeAnswer::Json("{}").After(std::chrono::seconds(30)));
  // Posted from a second thread, because the call blocks until the limit runs out. If an ASSERT
  // ends the test early, the future's destructor still waits for that thread.
  auto posted = std::async(std::launch::async, [&] {
    return Call("POST", "/rest/receipt", RegisteredMerchantSaleJson());
  });
  // Only once the service holds the request is the receipt known to be waiting; listing earlier
  // would prove nothing.
  ASSERT_TRUE(fake_.WaitForCount("silent", 1));
  EXPECT_EQ(Exchanges("GET", "/rest/exchanges").status, 200);
  // A wait of zero just asks for the state. "timeout" means the receipt is still open, so the
  // listing was served beside it and not after it. This has to happen within the 2000 ms limit.
  EXPECT_EQ(posted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  HttpAnswer a = posted.get();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Message(a),
            "\"loyalty\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: no answer within "
            "2000 ms " +
                fake_.Url("silent"));
}

TEST_F(ReceiptExchangeTest, StoredReturnIsToldToTheServices) {
  Register();
  AddService("echo", 0);
  // The parts have 15, 5, 5 and 8 characters, which makes 33, the length expected of a new id
  // above. The first part repeats the merchant number of the sample sale with a leading zero,
  // followed by its branch 007.
  const std::string id =
      "012345678901007"
      "09839"
      "00001"
      "10000123";
  HttpAnswer a =
      Call("DELETE", "/rest/receipt", R"({"id":")" + id + R"(","date":"2026-12-14 09:30:00"})");
  ASSERT_EQ(a.status, 200) << a.body;

  // Exactly one call: the service hears of the return once, although the test posted no sale
  // before it.
  ASSERT_EQ(fake_.Count("echo"), 1u);
  auto sent = ParseJson(fake_.Last("echo").body);
  ASSERT_TRUE(sent);
  // A return has its own shape: a type and the receipt's id at the top level, where a sale carries
  // a whole "receipt" object.
  EXPECT_EQ(sent->Root().Find("type")->StringValue(), "RETURN");
  EXPECT_EQ(sent->Root().Find("receiptId")->StringValue(), id);
}

}  // namespace
}  // namespace kvitra::web
