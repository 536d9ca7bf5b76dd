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

// Bad JSON is recorded as a non-fatal failure and an empty Receipt is returned, so the test goes
// on without dereferencing a failed result. The error text is read only when the expectation
// fails, which is also the only case in which there is an error to read.
Receipt Sale(std::string_view json = kReceipt) {
  auto r = ParseReceipt(json);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Receipt{};
}

// The document is moved out to the caller. Tests that hold a JsonNode reference across several
// lines keep the returned document in a named local; a bare Parse(...) lives only to the end of
// its full expression, which is enough for a single check.
JsonDocument Parse(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : JsonDocument();
}

// Wires an ExchangeCaller to a fake HTTP service and to lookups that need no network. GoogleTest
// builds a new fixture for each test, so registrations, DNS answers, recorded requests and the
// lookup counter start afresh every time.
class CallsTest : public testing::ExchangeEnvTest {
 protected:
  // Registers a service that lives on the fake. The order also ends up in the service's name:
  // order 1 appears as service-1 in error messages, and order 2 is the service-2 key in
  // exchangeData. The defaults give an active service with no code and a timeOut of 0.
  void Register(uint64_t order, std::string type, std::string path, uint64_t time_out = 0,
                std::optional<std::string> code = std::nullopt, std::string status = "ACTIVE") {
    // The path may carry a query of its own, as in b?z=1&a=first, which becomes part of the
    // registered URL.
    ReceiptExchange e = Service(order, std::move(type), fake_.Url(path));
    e.code = std::move(code);
    e.status = std::move(status);
    e.timeOut = time_out;
    Add(e);
  }

  // The paths the fake was called on, in order.
  std::vector<std::string> Calls() const {
    // SEND_ONLY requests of a processed receipt go out in the background, so their place in this
    // list is not fixed. Tests that compare the whole list use it only where the calls are made
    // one after another.
    std::vector<std::string> paths;
    for (const auto& r : fake_.Requests()) paths.push_back(r.path);
    return paths;
  }

  FakeExchangeService fake_{{"a", "b", "c", "pay", "slow", "emd"}};
  HttpClient client_{ExchangeClientOptions()};
  BackgroundSends background_{2, 16};
  std::map<std::string, std::vector<std::string>> dns_;  // the resolver's answers
  int ip_lookups_ = 0;
  // Must stay the last member: its initializer uses the members above it and its lambdas capture
  // this. Members are built in declaration order and destroyed in reverse, so the caller goes
  // before the background queue, the client and the fake it works with.
  ExchangeCaller caller_{{
      .registry = registry_,
      .settings = settings_,
      .client = client_,
      .background = background_,
      .ip_address = [this](std::string_view) -> Result<std::string> {
        // Counting here lets tests prove both that no lookup happens without an active service and
        // that one lookup serves all services of a receipt.
        ++ip_lookups_;
        return std::string("192.0.2.7");
      },
      .mac_address = [](std::string_view) -> Result<std::string> {
        return std::string("00:1a:2b:3c:4d:5e");
      },
      .resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
        auto it = dns_.find(host);
        // A host that the test has not put in dns_ is a failed lookup, so a government host needs
        // its entry before the call is made.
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
  // Compared with a second parse of the same text, since r itself is what the call could have
  // altered.
  EXPECT_EQ(r, Sale());
}

TEST_F(CallsTest, ServicesAreCalledInAscendingOrderAndInactiveOnesNever) {
  // Registered as 3, 2, 1 so that calling in order of registration would give c before a and fail
  // the comparison below.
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
  // The service changes the status, drops S2's count and invents items for S1.
  fake_.SetAnswer(
      "a",
      FakeAnswer::Json(
          R"({"type":"SEND_AND_RECEIVE","receipt":{"id":"R1","status":"PAYMENT","message":"ok",)"
          R"("receipts":[{"id":"S1","itemsCount":1,"items":[{"name":"other"}]},{"id":"S2"}]}})"));
  Receipt r = Sale();
  // The call overwrites r in place, so the original items have to be copied first to be compared
  // afterwards.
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
    // The count is the number of item entries, not the quantity: S2 has one item with qty 2 and is
    // still sent as 1. Raw() compares the number as it is written in the JSON.
    EXPECT_EQ(sub.Find("itemsCount")->Raw(), "1");
  }

  // Every field from the answer; the items as they were before.
  EXPECT_EQ(r.status, "PAYMENT");
  EXPECT_EQ(r.message, "ok");
  // An empty value here shows that the answer replaces the receipt as a whole; a field-by-field
  // merge would have kept the original merchantTin.
  EXPECT_EQ(r.merchantTin, "");  // left out by the answer
  ASSERT_EQ(r.receipts.size(), 2u);
  // S1's answer carried an invented item and S2's carried none, yet both get their original items
  // back. The itemsCount of 1 that came back for S1 is dropped as well, as it only stands in for
  // withheld items.
  EXPECT_EQ(r.receipts[0].items, before.receipts[0].items);
  EXPECT_EQ(r.receipts[0].itemsCount, std::nullopt);
  EXPECT_EQ(r.receipts[1].items, before.receipts[1].items);
}

TEST_F(CallsTest, HeadersAndQueryComeFromTheReceiptsEntryForTheService) {
  Register(1, "SEND_AND_RECEIVE", "a");
  Register(2, "SEND_ONLY", "b?z=1&a=first");
  // The first service's answer brings the entry the second one is shaped by.
  fake_.SetAnswer(
      "a", FakeAnswer::Json(R"({"receipt":{"id":"R1","receipts":[{"id":"S1"},{"id":"S2"}],)"
                            R"("exchangeData":{"service-2":{)"
                            R"("headers":{"x-api-key":["k1"],"Content-Type":["text/plain"]},)"
                            R"("queryParams":{"a":["second","with space"],"m":["&"]}}}}})"));
  Receipt r = Sale();
  // exchangeData is an optional and the parsed sale has none, so it must be filled before it is
  // dereferenced to add an entry.
  r.exchangeData.emplace();
  (*r.exchangeData)["service-1"].headers = {{{"X-First", {"yes"}}}};
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  // The second service is SEND_ONLY and is called in the background, so its request may not have
  // arrived when the call returns. Reading Last without this wait would be a race.
  ASSERT_TRUE(fake_.WaitForCount("b", 1));

  const auto first = fake_.Last("a");
  EXPECT_EQ(first.Header("X-First"), "yes");
  // The entry shapes the request but is not passed on: the receipt in the body has no
  // exchangeData.
  EXPECT_EQ(Parse(first.body).Root().Find("receipt")->Find("exchangeData"), nullptr);

  const auto second = fake_.Last("b");
  // The URL's own parameters and the entry's are merged and sorted by key. For key a, the URL's
  // value first comes before the entry's two values; the space is written as + and the ampersand
  // as %26, so it cannot split the query.
  EXPECT_EQ(second.query, "a=first&a=second&a=with+space&m=%26&z=1");
  // The entry asked for text/plain, but the JSON content type wins over it.
  EXPECT_EQ(second.Header("Content-Type"), "application/json; charset=UTF-8");
  // Names are compared byte for byte, so a header sent as X-Api-Key would not pass for x-api-key.
  bool exact_name = false;
  for (const auto& [name, value] : second.headers)
    exact_name |= name == "x-api-key" && value == "k1";
  EXPECT_TRUE(exact_name);
}

// One row of the answer table. The error is compared with the whole message, so a row has to spell
// out the prefix, the cause and the URL.
struct AnswerCase {
  std::string name;
  FakeAnswer answer;
  std::string error;  // empty: the answer's receipt replaces the one being processed
};

// Every failure of a service names it and its URL, whatever its status or answer.
TEST_F(CallsTest, AnswersOfSendAndReceive) {
  Register(1, "SEND_AND_RECEIVE", "a");
  const std::string url = fake_.Url("a");
  const std::string failed =
      "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: ";
  // Left open on purpose: the receipt object and the message around it are closed by each case.
  // The first row adds a status and then two braces, the second row adds just the two braces.
  const std::string receipt = R"("receipt":{"id":"R1","receipts":[{"id":"S1"},{"id":"S2"}])";
  // The rows show the precedence. A JSON answer with a receipt is accepted even with status 500,
  // while the same receipt sent as text fails with status 200. An answer in plain text reports its
  // status when that is an error, such as 404 Not Found, and otherwise that it is not JSON. The
  // huge answer is 300 << 20 bytes, or 300 MiB, against the 2 MiB limit named in the message.
  const std::vector<AnswerCase> cases = {
      {"500 with a receipt still counts",
       FakeAnswer::Json("{" + receipt + R"(,"status":"X"}})", 500), ""},
      {"200 plain text", FakeAnswer::Text(200, "{" + receipt + "}}"),
       failed + "exchange response is not JSON " + url},
      {"404 plain text", FakeAnswer::Text(404, "gone"), failed + "404 Not Found " + url},
      {"200 without receipt", FakeAnswer::Json(R"({"type":"x"})"),
       failed + "exchange response is not VALID " + url},
      {"200 malformed", FakeAnswer::Json("{"), failed + "unexpected end of JSON input " + url},
      {"200 garbage", FakeAnswer::Json("<html>"),
       failed + "invalid character '<' looking for beginning of value " + url},
      {"200 bad enumeration", FakeAnswer::Json(R"({"receipt":{"type":"b2c_receipt"}})"),
       failed +
           "receipt.type утга буруу байна. Зөвшөөрөгдөх утга: B2C_RECEIPT, B2B_RECEIPT, "
           "B2C_INVOICE, B2B_INVOICE " +
           url},
      {"200 oversized", FakeAnswer::Huge(300 << 20),
       failed + "POST \"" + url + "\": the exchange service's answer is larger than 2 MiB " + url},
      {"307 elsewhere", FakeAnswer::Redirect(307, fake_.Url("b")),
       failed + "POST \"" + url +
           "\": the exchange service answered 307 Temporary Redirect; redirects are not "
           "followed " +
           url},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetAnswer("a", c.answer);
    // A fresh receipt for each case, because an accepted answer replaces it and would carry over
    // into the next row.
    Receipt r = Sale();
    Status called = caller_.CallProcessExchangers(r);
    if (c.error.empty()) {
      ASSERT_TRUE(called) << called.error().message;
      EXPECT_EQ(r.status, "X");
    } else {
      ASSERT_FALSE(called);
      EXPECT_EQ(called.error().message, c.error);
    }
  }
  // The redirect row points at b, so a count of zero proves that the redirect was reported and not
  // followed.
  EXPECT_EQ(fake_.Count("b"), 0u);
}

// What Kvitra assigned before the call is its own: an answer that changes it fails the receipt
// with the service's name and changes nothing, whatever else it says.
TEST_F(CallsTest, AnAnswerThatChangesWhatKvitraAssignedIsRefused) {
  Register(1, "SEND_AND_RECEIVE", "a");
  Receipt sale = Sale();
  sale.posId = 1001;
  sale.version = "3.2.50";
  sale.date = JsonDate::FromTimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) +
                                      std::chrono::hours(12));
  // The answer starts as an exact echo of the sale. Each case then differs from it in a single
  // edit, so a refusal can only come from that edit.
  const std::string body = EncodeExchangeMessage({.type = "SEND_AND_RECEIVE",
                                                  .receipt = sale,
                                                  .payment = std::nullopt,
                                                  .ipAddress = "",
                                                  .macAddress = "",
                                                  .receiptId = {}});
  // One edit of the echoed answer: the text to find, its replacement, and the field path the error
  // must name. The lottery row adds a field the sale did not have, which also counts as a change.
  struct Forgery {
    std::string from, to, changed;
  } forgeries[] = {
      {R"("id":"R1")", R"("id":"R9")", "id"},
      {R"("id":"S2")", R"("id":"S9")", "receipts.id"},
      {R"("posId":1001)", R"("posId":7)", "posId"},
      {R"("version":"3.2.50")", R"("version":"9.9")", "version"},
      {"2026-03-04", "2026-03-05", "date"},
      {R"("id":"R1")", R"("id":"R1","lottery":"AA 00000001")", "lottery"},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.changed);
    std::string forged = body;
    const size_t at = forged.find(f.from);
    // Stops the test if the encoder no longer writes the expected text; string::replace would
    // throw std::out_of_range at npos.
    ASSERT_NE(at, std::string::npos) << forged;
    forged.replace(at, f.from.size(), f.to);
    fake_.SetAnswer("a", FakeAnswer::Json(forged));
    Receipt r = sale;
    Status called = caller_.CallProcessExchangers(r);
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().message,
              "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: exchange "
              "response changes what Kvitra assigned: " +
                  f.changed + " " + fake_.Url("a"));
    // Refusal is all or nothing: even the parts of the answer that match leave no trace, so the
    // receipt equals the sale in every compared field.
    EXPECT_EQ(r, sale);
  }
  // Amounts stay the service's to change.
  std::string discounted = body;
  // 16 is the length of the searched text, "totalAmount":30 with its quotes. Only the receipt's
  // own total is 30, as the sub-receipts and items have 10 and 20, so the search cannot hit one of
  // those.
  discounted.replace(discounted.find(R"("totalAmount":30)"), 16, R"("totalAmount":25)");
  fake_.SetAnswer("a", FakeAnswer::Json(discounted));
  Receipt r = sale;
  ASSERT_TRUE(caller_.CallProcessExchangers(r));
  EXPECT_EQ(r.totalAmount.ToString(), "25");
}

TEST_F(CallsTest, FirstFailureStopsTheLaterServices) {
  Register(1, "SEND_AND_RECEIVE", "a");
  Register(2, "SEND_AND_RECEIVE", "b");
  fake_.SetAnswer("a", FakeAnswer::Text(500, "down"));
  Receipt r = Sale();
  EXPECT_FALSE(caller_.CallProcessExchangers(r));
  // The receipt fails at the first service, so the second must not be asked to act on a sale that
  // did not go through.
  EXPECT_EQ(fake_.Count("b"), 0u);
}

TEST_F(CallsTest, PaymentServiceSettlesOnlyItsLinesToBePaid) {
  // The code BANK selects payment lines by their exchangeCode. Of the four lines only the second
  // has that code and status PAY: the first is cash, the third is already PAID and the fourth
  // belongs to OTHER.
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
  // A payment service is sent the one line it settles and not the receipt around it.
  EXPECT_EQ(sent.Root().Find("receipt"), nullptr);
  EXPECT_EQ(sent.Root().Find("payment")->Find("paidAmount")->Raw(), "15");
  EXPECT_EQ(r.payments[1].status, PaymentStatus::kPaid);
  // Asserted, not merely expected, because the next line dereferences the optional.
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
  // The line must stay at PAY after a failure, so that a later attempt still finds it as unpaid.
  EXPECT_EQ(r.payments, before.payments);

  fake_.SetAnswer("pay", FakeAnswer::Text(402, "declined"));
  // The same receipt is used again. Its BANK line is still to be paid after the first failure, so
  // the service is called once more and now answers 402.
  called = caller_.CallProcessExchangers(r);
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message,
            "\"service-1\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. Алдаа: 402 Payment "
            "Required " +
                fake_.Url("pay"));
}

// A settlement whose connection closed after the service read it may have been paid: it fails,
// and is never sent a second time.
TEST_F(CallsTest, ASettlementCutOffAfterItWentOutIsNotRepeated) {
  Register(1, "PAYMENT", "pay", 0, "BANK");
  Receipt r = Sale();
  ASSERT_TRUE(caller_.CallProcessExchangers(r));  // leaves a connection for reuse
  ASSERT_EQ(fake_.Count("pay"), 1u);
  fake_.QueueAnswer("pay", FakeAnswer::Drop());
  // Starts from a fresh receipt so that the BANK line is again waiting to be paid and a second
  // request goes out.
  r = Sale();
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_FALSE(called);
  EXPECT_NE(called.error().message.find("\"service-1\""), std::string::npos);
  EXPECT_NE(called.error().message.find("it is not sent again"), std::string::npos)
      << called.error().message;
  // One request from the first call and one from the call that was cut off. A third would mean the
  // settlement had been repeated, which could charge the customer twice.
  EXPECT_EQ(fake_.Count("pay"), 2u);
  EXPECT_EQ(r.payments, Sale().payments);
}

TEST_F(CallsTest, SilentServiceFailsTheReceiptAfterItsTimeOut) {
  Register(1, "SEND_AND_RECEIVE", "slow", 200);
  // The answer is held back for 20 seconds against a limit of 200 ms, so the failure can only come
  // from the service's own timeOut.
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
  // Created before the calls, since the failure of a background send reaches the log and not the
  // returned status.
  LogCapture log;
  Register(1, "SEND_ONLY", "slow", 200);
  Register(2, "SEND_AND_RECEIVE", "a");
  fake_.SetAnswer("slow", FakeAnswer::Json("{}").After(std::chrono::seconds(20)));
  Receipt r = Sale();
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(fake_.Count("a"), 1u);  // not held up by the silent service
  ASSERT_TRUE(fake_.WaitForCount("slow", 1));
  // The request reaching the fake is not the end of the job: the failure is logged only once the
  // 200 ms have run out. The log is therefore checked after the queue has been drained.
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
  // The resolved address has to be in the list that the settings give for this host; that match is
  // what makes the service a government one.
  dns_["emd.test"] = {"127.0.0.1"};
  // Built with Service and not Register, because the URL needs this host name in place of the
  // fake's own. The port is the fake's, so a connection to the checked loopback address still
  // arrives there.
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
  // Each sub-receipt has only half of the reference: S1 has a number but a null receiptId, S2 has
  // a receiptId but an empty number. Neither counts as a prescription, and the halves are not
  // combined across sub-receipts.
  Receipt r =
      Sale(R"({"id":"R1","type":"B2C_RECEIPT","receipts":[{"id":"S1","taxType":"VAT_FREE",)"
           R"("data":{"receiptId":null,"receiptNumber":"P-1"}},)"
           R"({"id":"S2","taxType":"VAT_FREE","data":{"receiptId":7,"receiptNumber":""}}]})");
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(fake_.Count("emd"), 0u);
  // Skipping is not a failure: the call succeeds and the next service still gets the receipt.
  EXPECT_EQ(fake_.Count("a"), 1u);
  EXPECT_TRUE(log.Contains("ЭМД-н жорийн дугааргүй тул ситемд илгээхгүй"));
}

TEST_F(CallsTest, HostResolvingOutsideItsListIsAnOrdinaryService) {
  // The host is listed, but with an address other than the one the resolver gives, so the name
  // alone does not earn government treatment.
  WriteSettings("EMD = localhost=10.1.2.3");
  dns_["localhost"] = {"127.0.0.1"};
  Add(Service(1, "SEND_AND_RECEIVE", "http://localhost:" + std::to_string(fake_.Port()) + "/emd"));
  Receipt r = Sale();  // no prescription: an ordinary service is called all the same
  Status called = caller_.CallProcessExchangers(r);
  ASSERT_TRUE(called) << called.error().message;
  ASSERT_EQ(fake_.Count("emd"), 1u);
  JsonDocument sent = Parse(fake_.Last("emd").body);
  const JsonNode& sub = sent.Root().Find("receipt")->Find("receipts")->Elements()[0];
  // Being an ordinary service, it gets the count in place of the items, unlike a service whose
  // address matched.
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
  // There is no status to check: a failed notice is only logged. The first service answers 503 and
  // the other two active ones are still called, unlike the processing of a receipt, which stops at
  // the first failure.
  caller_.CallReturnProcessExchangers("ID33", JsonDate());

  // Read without any wait, so even the SEND_ONLY service must have been called before the method
  // returns.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"a", "pay", "b"}));
  for (const auto& request : fake_.Requests()) {
    // Compared as exact text, which also fixes the order of the fields and that both address
    // fields are sent as empty strings.
    EXPECT_EQ(request.body,
              R"({"type":"RETURN","ipAddress":"","macAddress":"","receiptId":"ID33"})");
    EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
  }
  // The receipt's id comes before the cause, so the log tells which return was not delivered.
  EXPECT_TRUE(
      log.Contains("service-1\\\" баримтын мэдээлэл солилцох сервист алдаа гарлаа. "
                   "Алдаа: ID33, 503 Service Unavailable " +
                   fake_.Url("a")));
}

TEST(GovServicesTest, TableFromSettings) {
  // Spaces around hosts and addresses are trimmed. Of the four EMD entries two are kept: bad has
  // no equals sign, and the x in nohost=x is not an IP address.
  const GovServiceTable table = ParseGovServices(
      {{"EMD", "emd.example=10.1.2.3, api.emd.example = 10.1.2.4|10.1.2.5 ,bad, nohost=x"},
       {"V6", "v6.example=0:0::1"}});
  ASSERT_EQ(table.at("EMD").size(), 2u);
  EXPECT_EQ(table.at("EMD")[0].host, "emd.example");
  EXPECT_EQ(table.at("EMD")[1].addresses, (std::vector<std::string>{"10.1.2.4", "10.1.2.5"}));
  // Addresses are kept in their canonical form, here 0:0::1 as ::1, so different spellings of one
  // address compare equal as strings.
  EXPECT_EQ(table.at("V6")[0].addresses, (std::vector<std::string>{"::1"}));
}

}  // namespace
}  // namespace kvitra::exchange
