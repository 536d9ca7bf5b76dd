// Calls to exchange services against fake services on 127.0.0.1: order, what each type is
// sent and what its answer does, per-service headers and query, payments, time limits, the
// government service check and return notices.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "exchange/exchange_calls.h"
#include "exchange/exchange_env.h"
#include "support/fake_exchange_service.h"
#include "support/log_capture.h"

namespace kvitra::exchange {
namespace {

using testing::FakeAnswer;
using testing::FakeExchangeService;
using testing::LogCapture;

// Two sub-receipts with ids, one item each, a cash line and two card lines.
constexpr std::string_view kReceipt =
    R"({"id":"R1","merchantTin":"12345678901","type":"B2C_RECEIPT","totalAmount":30,)"
    R"("receipts":[{"id":"S1","totalAmount":10,"taxType":"VAT_ABLE","merchantTin":"12345678901",)"
    R"("items":[{"name":"Талх","barCodeType":"UNDEFINED","qty":1,"totalAmount":10}]},)"
    R"({"id":"S2","totalAmount":20,"taxType":"VAT_FREE","merchantTin":"12345678901",)"
    R"("items":[{"name":"Сүү","barCodeType":"GS1","qty":2,"totalAmount":20}]}],)"
    R"("payments":[{"code":"CASH","paidAmount":10,"status":"PAID"},)"
    R"({"code":"CARD","exchangeCode":"BANK","paidAmount":15,"status":"PAY"},)"
    R"({"code":"CARD","exchangeCode":"BANK","paidAmount":5,"status":"PAID"},)"
    R"({"code":"CARD","exchangeCode":"OTHER","paidAmount":0,"status":"PAY"}]})";

Receipt Sale(std::string_view json = kReceipt) {
  auto r = ParseReceipt(json);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Receipt{};
}

JsonDocument Parse(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : JsonDocument();
}

class CallsTest : public testing::ExchangeEnvTest {
 protected:
  void Register(uint64_t order, std::string type, std::string path, uint64_t timeOut = 0,
                std::optional<std::string> code = std::nullopt, std::string status = "ACTIVE") {
    ReceiptExchange e = Service(order, std::move(type), fake_.Url(path));
    e.code = std::move(code);
    e.status = std::move(status);
    e.timeOut = timeOut;
    Add(e);
  }

  // The paths the fake was called on, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> paths;
    for (const auto& r : fake_.Requests()) paths.push_back(r.path);
    return paths;
  }

  FakeExchangeService fake_{{"a", "b", "c", "pay", "slow", "emd"}};
  HttpClient client_{ExchangeClientOptions()};
  BackgroundSends background_{2, 16};
  std::map<std::string, std::vector<std::string>> dns_;  // the resolver's answers
  int ip_lookups_ = 0;
  ExchangeCaller caller_{{
      .registry = registry_,
      .settings = settings_,
      .client = client_,
      .background = background_,
      .ipAddress = [this](std::string_view) -> Result<std::string> {
        ++ip_lookups_;
        return std::string("192.0.2.7");
      },
      .macAddress = [](std::string_view) -> Result<std::string> {
        return std::string("00:1a:2b:3c:4d:5e");
      },
      .resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
        auto it = dns_.find(host);
        if (it == dns_.end()) return Fail("no such host");
        return it->second;
      },
  }};
};

TEST_F(CallsTest, NoActiveServiceMeansNoLookupAndNoRequest) {
  Register(1, "SEND_AND_RECEIVE", "a", 0, std::nullopt, "INACTIVE");
  Receipt r = Sale();
  EXPECT_TRUE(caller_.CallProcessExchangers(r));
  EXPECT_EQ(ip_lookups_, 0);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(r, Sale());
}

TEST_F(CallsTest, ServicesAreCalledInAscendingOrderAndInactiveOnesNever) {
  Register(3, "SEND_AND_RECEIVE", "c");
  Register(2, "SEND_AND_RECEIVE", "b", 0, std::nullopt, "INACTIVE");
  Register(1, "SEND_AND_RECEIVE", "a");
  Receipt r = Sale();
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ip_lookups_, 1);  // once per receipt
}

TEST_F(CallsTest, ItemsAreWithheldAndRestoredFromTheReceiptBeingProcessed) {
  Register(1, "SEND_AND_RECEIVE", "a");
  // The service changes the status, drops S2's count and invents items for S1; S9 is new.
  fake_.SetAnswer(
      "a",
      FakeAnswer::Json(
          R"({"type":"SEND_AND_RECEIVE","receipt":{"id":"R1","status":"PAYMENT","message":"ok",)"
          R"("receipts":[{"id":"S1","itemsCount":1,"items":[{"name":"other"}]},{"id":"S2"},)"
          R"({"id":"S9","itemsCount":4}]}})"));
  Receipt r = Sale();
  const Receipt before = r;
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;

  const auto request = fake_.Last("a");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
  JsonDocument sent = Parse(request.body);
  const JsonNode& root = sent.Root();
  EXPECT_EQ(root.Find("type")->StringValue(), "SEND_AND_RECEIVE");
  EXPECT_EQ(root.Find("ipAddress")->StringValue(), "192.0.2.7");
  EXPECT_EQ(root.Find("macAddress")->StringValue(), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(root.Find("payment"), nullptr);
  EXPECT_EQ(root.Find("receiptId"), nullptr);
  for (const JsonNode& sub : root.Find("receipt")->Find("receipts")->Elements()) {
    EXPECT_EQ(sub.Find("items"), nullptr);
    EXPECT_EQ(sub.Find("itemsCount")->Raw(), "1");
  }

  // Every field from the answer; the items as they were before.
  EXPECT_EQ(r.status, "PAYMENT");
  EXPECT_EQ(r.message, "ok");
  EXPECT_EQ(r.merchantTin, "");  // left out by the answer
  ASSERT_EQ(r.receipts.size(), 3u);
  EXPECT_EQ(r.receipts[0].items, before.receipts[0].items);
  EXPECT_EQ(r.receipts[0].itemsCount, std::nullopt);
  EXPECT_EQ(r.receipts[1].items, before.receipts[1].items);
  EXPECT_TRUE(r.receipts[2].items.empty());
  EXPECT_EQ(r.receipts[2].itemsCount, 4);
}

TEST_F(CallsTest, HeadersAndQueryComeFromTheReceiptsEntryForTheService) {
  Register(1, "SEND_AND_RECEIVE", "a");
  Register(2, "SEND_ONLY", "b?z=1&a=first");
  // The first service's answer brings the entry the second one is shaped by.
  fake_.SetAnswer(
      "a", FakeAnswer::Json(R"({"receipt":{"id":"R1","exchangeData":{"service-2":{)"
                            R"("headers":{"x-api-key":["k1"],"Content-Type":["text/plain"]},)"
                            R"("queryParams":{"a":["second","with space"],"m":["&"]}}}}})"));
  Receipt r = Sale();
  r.exchangeData.emplace();
  (*r.exchangeData)["service-1"].headers = {{{"X-First", {"yes"}}}};
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  ASSERT_TRUE(fake_.WaitForCount("b", 1));

  const auto first = fake_.Last("a");
  EXPECT_EQ(first.Header("X-First"), "yes");
  EXPECT_EQ(Parse(first.body).Root().Find("receipt")->Find("exchangeData"), nullptr);

  const auto second = fake_.Last("b");
  EXPECT_EQ(second.query, "a=first&a=second&a=with+space&m=%26&z=1");
  EXPECT_EQ(second.Header("Content-Type"), "application/json; charset=UTF-8");
  bool exact_name = false;
  for (const auto& [name, value] : second.headers)
    exact_name |= name == "x-api-key" && value == "k1";
  EXPECT_TRUE(exact_name);
}

struct AnswerCase {
  std::string name;
  FakeAnswer answer;
  std::string error;  // empty: the answer's receipt replaces the one being processed
};

TEST_F(CallsTest, AnswersOfSendAndReceive) {
  Register(1, "SEND_AND_RECEIVE", "a");
  const std::string url = fake_.Url("a");
  const std::string failed =
      "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: ";
  const std::vector<AnswerCase> cases = {
      {"500 with a receipt still counts", FakeAnswer::Json(R"({"receipt":{"id":"X"}})", 500), ""},
      {"200 plain text", FakeAnswer::Text(200, R"({"receipt":{"id":"X"}})"),
       "exchange response is not JSON"},
      {"404 plain text", FakeAnswer::Text(404, "gone"), failed + "404 Not Found " + url},
      {"200 without receipt", FakeAnswer::Json(R"({"type":"x"})"),
       "exchange response is not VALID"},
      {"200 malformed", FakeAnswer::Json("{"), "unexpected end of JSON input"},
      {"200 bad enumeration", FakeAnswer::Json(R"({"receipt":{"type":"b2c_receipt"}})"),
       "receipt.type утга буруу байна. Зөвшөөрөгдөх утга: B2C_RECEIPT, B2B_RECEIPT, B2C_INVOICE, "
       "B2B_INVOICE"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("a", c.answer);
    Receipt r = Sale();
    Status called = caller_.CallProcessExchangers(r);
    if (c.error.empty()) {
      ASSERT_TRUE(called) << called.error().message;
      EXPECT_EQ(r.id, "X");
    } else {
      ASSERT_FALSE(called);
      EXPECT_EQ(called.error().message, c.error);
    }
  }
}

TEST_F(CallsTest, FirstFailureStopsTheLaterServices) {
  Register(1, "SEND_AND_RECEIVE", "a");
  Register(2, "SEND_AND_RECEIVE", "b");
  fake_.SetAnswer("a", FakeAnswer::Text(500, "down"));
  Receipt r = Sale();
  EXPECT_FALSE(caller_.CallProcessExchangers(r));
  EXPECT_EQ(fake_.Count("b"), 0u);
}

TEST_F(CallsTest, PaymentServiceSettlesOnlyItsLinesToBePaid) {
  Register(1, "PAYMENT", "pay", 0, "BANK");
  fake_.SetAnswer("pay",
                  FakeAnswer::Json(R"({"payment":{"code":"CARD","exchangeCode":"BANK",)"
                                   R"("paidAmount":15,"status":"PAID","data":{"rrn":"9"}}})"));
  Receipt r = Sale();
  const Receipt before = r;
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;

  ASSERT_EQ(fake_.Count("pay"), 1u);
  JsonDocument sent = Parse(fake_.Last("pay").body);
  EXPECT_EQ(sent.Root().Find("type")->StringValue(), "PAYMENT");
  EXPECT_EQ(sent.Root().Find("receipt"), nullptr);
  EXPECT_EQ(sent.Root().Find("payment")->Find("paidAmount")->Raw(), "15");
  EXPECT_EQ(r.payments[1].status, PaymentStatus::kPaid);
  ASSERT_TRUE(r.payments[1].data);
  EXPECT_EQ(r.payments[1].data->count("rrn"), 1u);
  EXPECT_EQ(r.payments[0], before.payments[0]);
  EXPECT_EQ(r.payments[2], before.payments[2]);
  EXPECT_EQ(r.payments[3], before.payments[3]);
}

TEST_F(CallsTest, PaymentAnswerWithoutPaymentFailsAndKeepsTheLine) {
  Register(1, "PAYMENT", "pay", 0, "BANK");
  fake_.SetAnswer("pay", FakeAnswer::Json(R"({"type":"PAYMENT"})"));
  Receipt r = Sale();
  const Receipt before = r;
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_FALSE(called);
  EXPECT_NE(called.error().message.find("\"service-1\""), std::string::npos);
  EXPECT_NE(called.error().message.find("no payment"), std::string::npos);
  EXPECT_EQ(r.payments, before.payments);

  fake_.SetAnswer("pay", FakeAnswer::Text(402, "declined"));
  called = caller_.CallProcessExchangers(r);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message,
            "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: 402 Payment "
            "Required " +
                fake_.Url("pay"));
}

TEST_F(CallsTest, SilentServiceFailsTheReceiptAfterItsTimeOut) {
  Register(1, "SEND_AND_RECEIVE", "slow", 200);
  fake_.SetAnswer("slow", FakeAnswer::Json("{}").After(std::chrono::seconds(20)));
  Receipt r = Sale();
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message,
            "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: no answer "
            "within 200 ms " +
                fake_.Url("slow"));
}

TEST_F(CallsTest, SendOnlyRunsInTheBackgroundWithinItsTimeOut) {
  LogCapture log;
  Register(1, "SEND_ONLY", "slow", 200);
  Register(2, "SEND_AND_RECEIVE", "a");
  fake_.SetAnswer("slow", FakeAnswer::Json("{}").After(std::chrono::seconds(20)));
  Receipt r = Sale();
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(fake_.Count("a"), 1u);  // not held up by the silent service
  ASSERT_TRUE(fake_.WaitForCount("slow", 1));
  background_.Drain();
  // The log line writes the name's quotes escaped.
  EXPECT_TRUE(
      log.Contains("service-1\\\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. "
                   "Алдаа: no answer within 200 ms"));
  // The SEND_ONLY service got the withheld form too.
  EXPECT_EQ(Parse(fake_.Last("slow").body).Root().Find("type")->StringValue(), "SEND_ONLY");
}

// A sub-receipt that carries a prescription reference.
constexpr std::string_view kPrescription =
    R"({"id":"R1","type":"B2C_RECEIPT","receipts":[{"id":"S1","taxType":"VAT_FREE",)"
    R"("data":{"receiptId":7,"receiptNumber":"P-1"},)"
    R"("items":[{"name":"Эм","barCodeType":"UNDEFINED"}]}]})";

TEST_F(CallsTest, GovernmentServiceIsReachedOnlyAtTheCheckedAddress) {
  // The host name exists only in the check's resolver: the request must use the checked
  // address, not look the name up again.
  WriteSettings("EMD = emd.test=127.0.0.1, other.test=10.1.2.4|10.1.2.5");
  dns_["emd.test"] = {"127.0.0.1"};
  ReceiptExchange e =
      Service(1, "SEND_AND_RECEIVE", "http://emd.test:" + std::to_string(fake_.Port()) + "/emd");
  Add(e);
  Receipt r = Sale(kPrescription);
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  ASSERT_EQ(fake_.Count("emd"), 1u);
  // A government service gets the items.
  JsonDocument sent = Parse(fake_.Last("emd").body);
  const JsonNode& sub = sent.Root().Find("receipt")->Find("receipts")->Elements()[0];
  EXPECT_NE(sub.Find("items"), nullptr);
  EXPECT_EQ(sub.Find("itemsCount"), nullptr);
}

TEST_F(CallsTest, GovernmentServiceSkipsReceiptsWithoutPrescription) {
  LogCapture log;
  WriteSettings("EMD = emd.test=127.0.0.1");
  dns_["emd.test"] = {"127.0.0.1"};
  Add(Service(1, "SEND_AND_RECEIVE", "http://emd.test:" + std::to_string(fake_.Port()) + "/emd"));
  Register(2, "SEND_AND_RECEIVE", "a");
  Receipt r =
      Sale(R"({"id":"R1","type":"B2C_RECEIPT","receipts":[{"id":"S1","taxType":"VAT_FREE",)"
           R"("data":{"receiptId":null,"receiptNumber":"P-1"}},)"
           R"({"id":"S2","taxType":"VAT_FREE","data":{"receiptId":7,"receiptNumber":""}}]})");
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(fake_.Count("emd"), 0u);
  EXPECT_EQ(fake_.Count("a"), 1u);
  EXPECT_TRUE(log.Contains("ЭМД-н жорийн дугааргүй тул ситемд илгээхгүй"));
}

TEST_F(CallsTest, HostResolvingOutsideItsListIsAnOrdinaryService) {
  WriteSettings("EMD = localhost=10.1.2.3");
  dns_["localhost"] = {"127.0.0.1"};
  Add(Service(1, "SEND_AND_RECEIVE", "http://localhost:" + std::to_string(fake_.Port()) + "/emd"));
  Receipt r = Sale();  // no prescription: an ordinary service is called all the same
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  ASSERT_EQ(fake_.Count("emd"), 1u);
  JsonDocument sent = Parse(fake_.Last("emd").body);
  const JsonNode& sub = sent.Root().Find("receipt")->Find("receipts")->Elements()[0];
  EXPECT_EQ(sub.Find("items"), nullptr);
  EXPECT_EQ(sub.Find("itemsCount")->Raw(), "1");
}

TEST_F(CallsTest, ReturnNoticeGoesToEveryActiveServiceWhateverItsType) {
  LogCapture log;
  Register(1, "SEND_ONLY", "a");
  Register(2, "PAYMENT", "pay", 0, "BANK");
  Register(3, "SEND_AND_RECEIVE", "b");
  Register(4, "SEND_AND_RECEIVE", "c", 0, std::nullopt, "INACTIVE");
  fake_.SetAnswer("a", FakeAnswer::Text(503, "busy"));
  caller_.CallReturnProcessExchangers("ID33", JsonDate());

  EXPECT_EQ(Calls(), (std::vector<std::string>{"a", "pay", "b"}));
  for (const auto& request : fake_.Requests()) {
    EXPECT_EQ(request.body,
              R"({"type":"RETURN","ipAddress":"","macAddress":"","receiptId":"ID33"})");
    EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_TRUE(
      log.Contains("service-1\\\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. "
                   "Алдаа: ID33, 503 Service Unavailable " +
                   fake_.Url("a")));
}

TEST(GovServicesTest, TableFromSettings) {
  const GovServiceTable table = ParseGovServices(
      {{"EMD", "emd.example=10.1.2.3, api.emd.example = 10.1.2.4|10.1.2.5 ,bad, nohost=x"},
       {"V6", "v6.example=0:0::1"}});
  ASSERT_EQ(table.at("EMD").size(), 2u);
  EXPECT_EQ(table.at("EMD")[0].host, "emd.example");
  EXPECT_EQ(table.at("EMD")[1].addresses, (std::vector<std::string>{"10.1.2.4", "10.1.2.5"}));
  EXPECT_EQ(table.at("V6")[0].addresses, (std::vector<std::string>{"::1"}));
}

}  // namespace
}  // namespace kvitra::exchange
