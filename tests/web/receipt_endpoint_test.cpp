// Posting receipts to a registered service: the answer, the stored row, the QR text, the ids and
// lottery numbers, and the cases that end without storing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "db/entities.h"
#include "receipt/qr_data.h"
#include "receipt/stored_data.h"
#include "support/log_capture.h"
#include "support/sample_receipts.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using testing::HttpAnswer;
using testing::HttpTestClient;
using testing::Message;

using testing::kDay;
// The TIN is padded to 12 digits and the branch to 3: "0" + "12345678901" + "007".
constexpr std::string_view kIdPrefix = "012345678901007";  // 11-digit TIN, branch 7
// The end of the ids. It differs from the "T1" that the sale posts as posNo, so the ids do not
// take that field.
constexpr std::string_view kPosNo = "10000123";

// A consumer receipt of one merchant: 112 with 10 VAT and 2 city tax.
std::string SaleJson(std::string_view extra = "") {
  // The amounts agree at every level, 112 being 100 + 10 + 2, so that a test which changes one
  // figure causes exactly one fault. The extra text is pasted in front of "receipts" and must
  // therefore end with a comma. The total is posted as the text "112.00" and other amounts as
  // numbers, since both forms are read. The data object has unsorted keys and 1.50 on purpose, to
  // show how it is rewritten.
  return std::string(R"({"branchNo":"007","districtCode":"3401","merchantTin":"12345678901",)"
                     R"("posNo":"T1","type":"B2C_RECEIPT","totalAmount":"112.00",)"
                     R"("totalVAT":10,"totalCityTax":2,)") +
         std::string(extra) +
         R"("receipts":[{"totalAmount":112,"taxType":"VAT_ABLE","merchantTin":"12345678901",)"
         R"("totalVAT":10,"totalCityTax":2,"items":[{"name":"Талх","barCodeType":"UNDEFINED",)"
         R"("classificationCode":"1234567","measureUnit":"ш","qty":1,"unitPrice":112,)"
         R"("totalAmount":112,"totalVAT":10,"totalCityTax":2,"data":{"b":1.50,"a":[true,null]}}]}],)"
         R"("payments":[{"code":"CASH","paidAmount":112,"status":"PAID"}]})";
}

class ReceiptEndpointTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fixed time, so that the issue time inside the QR text can be compared exactly.
    clock_.Set(kDay);
    // Makes the sale's district code 3401 a known one; an unknown code is a fault that refuses the
    // receipt.
    StoreSampleDistrict();
  }

  // Registered, with a recent delivery so that lottery numbers are given.
  void RegisterForSales() {
    // Tests that need a registered service without a recent delivery call Register() alone and get
    // sales without lottery numbers.
    Register();
    state_->config.GetConfig().With(
        [&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
  }

  HttpAnswer Post(std::string body) { return Call("POST", "/rest/receipt", std::move(body)); }

  // Reads the rows straight from the database, so a test sees what was stored and not what the
  // answer claims. The order is not specified, and a failed query is reported and gives an empty
  // list.
  std::vector<db::ReceiptEntity> Rows() {
    auto db = state_->database.GetDatabase();
    EXPECT_TRUE(db);
    auto rows = (*db)->Select<db::ReceiptEntity>();
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<db::ReceiptEntity>{};
  }

  // The id expected for a running number: Id("00001") is "012345678901007" + "09839" + "00001" +
  // "10000123", 33 digits. A sale of SaleJson() takes two numbers, the receipt's and then its
  // sub-receipt's, so the next sale starts at 00002.
  static std::string Id(std::string_view running) {
    return std::string(kIdPrefix) + "09839" + std::string(running) + std::string(kPosNo);
  }
};

// A missing key gives a shared null node, so a check on it fails instead of following a null
// pointer. The reference otherwise points into the document: with a temporary document, copy the
// text out in the same expression.
const JsonNode& Field(const JsonDocument& doc, std::string_view key) {
  const JsonNode* n = doc.Root().Find(key);
  static const JsonNode k_null;
  return n ? *n : k_null;
}

TEST_F(ReceiptEndpointTest, StoredSaleWithIdsLotteryAndQrText) {
  RegisterForSales();
  HttpAnswer a = Post(SaleJson());
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = ParseJson(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Field(*answer, "status").StringValue(), "SUCCESS");
  EXPECT_EQ(Field(*answer, "id").StringValue(), Id("00000"));
  EXPECT_EQ(Field(*answer, "receipts").Elements().at(0).Find("id")->StringValue(), Id("00001"));
  EXPECT_EQ(Field(*answer, "posId").Raw(), "1001");
  EXPECT_EQ(Field(*answer, "version").StringValue(), "3.2.50");
  // Posted as the text "112.00", answered as the number 112.
  EXPECT_EQ(Field(*answer, "totalAmount").Raw(), "112");
  // The sale names no consumer, so nothing was sent to the direct endpoint.
  EXPECT_EQ(Field(*answer, "easy").Raw(), "false");
  EXPECT_EQ(answer->Root().Find("message"), nullptr);
  // Data objects come back with sorted keys and shortest numbers.
  EXPECT_NE(a.body.find(R"("data":{"a":[true,null],"b":1.5})"), std::string::npos) << a.body;
  const std::string lottery = Field(*answer, "lottery").StringValue();
  // Two letters, a space and eight digits. The length is asserted because the cuts below depend on
  // it.
  ASSERT_EQ(lottery.size(), 11u) << lottery;
  EXPECT_EQ(lottery.substr(0, 3), "AA ");
  EXPECT_TRUE(std::all_of(lottery.begin() + 3, lottery.end(), ::isdigit)) << lottery;

  // The QR text opens under the working key to exactly the receipt's facts.
  auto qr = receipt::OpenQrText(Field(*answer, "qrData").StringValue(), state_->keys);
  ASSERT_TRUE(qr) << qr.error().message;
  // A multiset, so that a tag written twice fails the comparison as well as a missing one.
  std::multiset<uint64_t> tags;
  for (const TLV& e : qr->elements) tags.insert(e.GetTag());
  EXPECT_EQ(tags, (std::multiset<uint64_t>{0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D}));
  // Follows the search result unchecked, so ask only for tags from the set above.
  auto element = [&](uint64_t tag) {
    return std::find_if(qr->elements.begin(), qr->elements.end(),
                        [&](const TLV& e) { return e.GetTag() == tag; })
        ->GetValue();
  };
  // The id has 33 digits, an odd count. With the "D" in front it makes 34 hex digits, which are 17
  // whole bytes.
  EXPECT_EQ(element(0x46), HexDecode("D" + Id("00000")).value());
  // The amount 112, padded to 0112 and packed two decimal digits to a byte.
  EXPECT_EQ(element(0x48), std::string("\x01\x12", 2));
  // The QR text carries local time, so the expected value goes through the same conversion.
  const CivilTime issued = ToLocal(kDay);
  // Decimal digits are decoded as if they were hex, one byte for each two digits: the minute 45
  // becomes the byte 0x45. The year keeps its last two digits.
  EXPECT_EQ(element(0x4B),
            HexDecode(fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", issued.year % 100, issued.month,
                                  issued.day, issued.hour, issued.minute, issued.second))
                .value());
  // The letters stay as text and the eight digits shrink to four bytes; the space is left out.
  EXPECT_EQ(element(0x47), "AA" + HexDecode(lottery.substr(3)).value());

  // One pending row whose data opens to the stored text: SUCCESS, no QR text.
  std::vector<db::ReceiptEntity> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const db::ReceiptEntity& row = rows[0];
  EXPECT_EQ(row.Id, Id("00000"));
  EXPECT_EQ(row.MerchantTin, "12345678901");
  EXPECT_EQ(row.Flag, 1);
  EXPECT_FALSE(row.Sent);
  EXPECT_EQ(row.TryNum, 0);
  EXPECT_FALSE(row.ErrorMsg);
  auto stored = receipt::OpenStoredData(row.Data, row.Checksum, state_->keys);
  ASSERT_TRUE(stored) << stored.error().message;
  // The checksum is taken over the opened text, not over the sealed data in the row.
  EXPECT_EQ(HashMD5Hex(*stored), row.Checksum);
  auto text = ParseJson(*stored);
  ASSERT_TRUE(text);
  EXPECT_EQ(Field(*text, "status").StringValue(), "SUCCESS");
  // The answer has a QR text but the stored text does not, while the lottery number is in both.
  EXPECT_EQ(text->Root().Find("qrData"), nullptr);
  EXPECT_EQ(Field(*text, "lottery").StringValue(), lottery);
}

// The sale the crash test and the load benchmark post: two sub-receipts, one of a tenant.
TEST_F(ReceiptEndpointTest, TypicalSaleOfTwoSubReceiptsIsStored) {
  testing::TerminalAnswers answers;
  answers.merchants = kvitra::testing::SampleMerchantsJson();
  Answer(answers);
  RegisterForSales();
  HttpAnswer a = Post(kvitra::testing::TypicalSaleJson());
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = ParseJson(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Field(*answer, "status").StringValue(), "SUCCESS");
  EXPECT_EQ(Field(*answer, "id").StringValue(), Id("00000"));
  const auto& subs = Field(*answer, "receipts").Elements();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].Find("id")->StringValue(), Id("00001"));
  // The tenant's TIN has 12 digits and needs no padding. Its running number is 00000 although the
  // receipt already took 00000 and 00001, because numbers run separately for each TIN.
  EXPECT_EQ(subs[1].Find("id")->StringValue(),
            "12345678901200709839"
            "00000" +
                std::string(kPosNo));
  EXPECT_EQ(Field(*answer, "lottery").StringValue().substr(0, 3), "AA ");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ReceiptEndpointTest, BeforeRegistrationNothingIsNumbered) {
  HttpAnswer a = Post(SaleJson());
  EXPECT_EQ(a.status, 400);
  auto answer = ParseJson(a.body);
  ASSERT_TRUE(answer) << a.body;
  EXPECT_EQ(Field(*answer, "status").StringValue(), "ERROR");
  EXPECT_EQ(Field(*answer, "message").StringValue(), "Kvitra is not configured");
  // The empty id shows that the refusal came before a number was taken.
  EXPECT_EQ(Field(*answer, "id").StringValue(), "");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ReceiptEndpointTest, BodiesThatCannotBeBound) {
  RegisterForSales();
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type":null})",
       "code=400, message=receipt.type утга тодорхойлогдоогүй байна., internal=receipt.type утга "
       "тодорхойлогдоогүй байна."},
      {R"({"receipts":[{"taxType":"VAT\u005fABLE"}]})",
       "code=400, message=receipts.taxType утга буруу байна. Зөвшөөрөгдөх утга: VAT_ABLE, "
       "VAT_FREE, VAT_ZERO, NOT_VAT, internal=receipts.taxType утга буруу байна. Зөвшөөрөгдөх "
       "утга: VAT_ABLE, VAT_FREE, VAT_ZERO, NOT_VAT"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Post(c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Message(a), c.message) << c.body;
    // The number 400 tells this body apart from a receipt answer, whose status is a text such as
    // "ERROR".
    EXPECT_EQ(ParseJson(a.body)->Root().Find("status")->Raw(), "400") << "an ErrorData body";
  }
  HttpAnswer wrong_type = Post(R"({"totalAmount":true})");
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(ParseJson(wrong_type.body)->Root().Find("status")->Raw(), "400");
  EXPECT_TRUE(Rows().empty());

  // The path exists for POST, so a GET is answered 405 and not 404.
  HttpAnswer get = Call("GET", "/rest/receipt");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Message(get), "Method Not Allowed");
}

// A consumer receipt goes to the direct endpoint inside the request that stores it; a refusal
// is logged and leaves the stored row for the next send pass.
TEST_F(ReceiptEndpointTest, AConsumerReceiptIsSentAtOnce) {
  using kvitra::testing::FakeCentralServer;
  RegisterForSales();
  // The consumer number is what makes the service send this receipt directly; the same sale
  // without it waits for a pass.
  HttpAnswer a = Post(SaleJson(R"("consumerNo":"10203040",)"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = ParseJson(a.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Field(*answer, "easy").Raw(), "true");
  auto sent = central_.Requests(FakeCentralServer::kDirect);
  ASSERT_EQ(sent.size(), 1u);
  // The body sent has to carry the id under which the receipt was stored.
  EXPECT_NE(sent[0].body.find(R"("id":")" + Id("00000") + "\""), std::string::npos) << sent[0].body;
  ASSERT_EQ(Rows().size(), 1u);
  // Marked as sent within the request, so the row is not left for the next pass.
  EXPECT_TRUE(Rows()[0].Sent);

  central_.SetJson(FakeCentralServer::kDirect, R"({"message":"ТТД буруу"})", 400);
  kvitra::testing::LogCapture log;
  a = Post(SaleJson(R"("consumerNo":"10203040",)"));
  ASSERT_EQ(a.status, 200) << a.body;
  answer = ParseJson(a.body);
  ASSERT_TRUE(answer);
  // The refusal shows only in `easy`; the sale itself stays valid and is answered 200 with
  // SUCCESS.
  EXPECT_EQ(Field(*answer, "easy").Raw(), "false");
  EXPECT_EQ(Field(*answer, "status").StringValue(), "SUCCESS");
  // The first sale used 00000 and 00001, so the second receipt is 00002.
  EXPECT_TRUE(log.Contains("Send Easy error: ТТД буруу , " + Id("00002")));
  std::vector<db::ReceiptEntity> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Picks the second receipt's row by its id, as the order of the rows is not given.
  EXPECT_FALSE((rows[0].Id == Id("00002") ? rows[0] : rows[1]).Sent);
}

// A till's answer does not wait on a crawling identity server: with a valid token the consumer
// receipt goes out while a refresh is stuck fetching a new one; without one it is answered
// within the transmission limit, `easy` false, and its row waits for the next send pass.
TEST_F(ReceiptEndpointTest, AConsumerReceiptIsAnsweredInTimeWhileTheIdentityServerCrawls) {
  using kvitra::testing::FakeAnswer;
  AppOptions options;
  // The two limits are set well apart, 1 second for a transmission and 3 for a token request, so
  // that the time an answer takes shows which of them ended the wait.
  options.transmission_client.total_timeout = std::chrono::seconds(1);
  options.standard_client.limits.token.time = std::chrono::seconds(3);
  Start(options);
  RegisterForSales();
  // Counted before the refresh starts, because registering has already asked for tokens.
  const std::size_t tokens = identity_.TokenRequests();
  // The answer trickles in slowly, so the connection stays busy but the token does not arrive
  // before the token limit.
  identity_.SetAnswer(identity_.TokenPath(),
                      FakeAnswer::Json(R"({"access_token":"late","expires_in":300})")
                          .Dribble(std::chrono::milliseconds(200)));
  auto refresh = std::async(std::launch::async, [&] { return state_->setup.UpdateConfig(); });
  // Makes sure the refresh is already stuck in its token request when the first sale is posted;
  // otherwise the sale could go out before there was anything to wait for.
  ASSERT_TRUE(identity_.WaitForCount(identity_.TokenPath(), tokens + 1));

  // Time is measured on the real steady clock, not on the test's own clock, which moves only when
  // told to. A failed ASSERT leaves just this lambda, and the test goes on.
  auto post = [&](std::string_view easy, std::chrono::milliseconds within) {
    const auto start = std::chrono::steady_clock::now();
    HttpAnswer a = Post(SaleJson(R"("consumerNo":"10203040",)"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, within);
    ASSERT_EQ(a.status, 200) << a.body;
    auto answer = ParseJson(a.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Field(*answer, "status").StringValue(), "SUCCESS");
    EXPECT_EQ(Field(*answer, "easy").Raw(), easy);
  };
  // Below the 1 second transmission limit: the valid token is used without waiting for the
  // refresh.
  post("true", std::chrono::milliseconds(800));
  clock_.Advance(std::chrono::minutes(5));  // the token has expired
  // 2.5 seconds leaves room for the 1 second transmission limit but lies below the 3 seconds of
  // the token limit, so waiting for the token to fail would be noticed.
  post("false", std::chrono::milliseconds(2500));

  std::vector<db::ReceiptEntity> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Exactly one of the two went out, whichever row comes first.
  EXPECT_NE(rows[0].Sent, rows[1].Sent);
  EXPECT_FALSE(refresh.get());  // its own token request ended at the token limit
}

TEST_F(ReceiptEndpointTest, OutcomesWithoutStoring) {
  RegisterForSales();
  // A payment that is still going on is answered numbered but neither drawn nor stored.
  HttpAnswer payment = Post(SaleJson(R"("status":"PAYMENT",)"));
  ASSERT_EQ(payment.status, 200) << payment.body;
  auto answer = ParseJson(payment.body);
  EXPECT_EQ(Field(*answer, "status").StringValue(), "PAYMENT");
  // A number is drawn for the answer even though no row will hold it.
  EXPECT_EQ(Field(*answer, "id").StringValue(), Id("00000"));
  EXPECT_EQ(Field(*answer, "posId").Raw(), "1001");
  EXPECT_EQ(answer->Root().Find("lottery"), nullptr);
  EXPECT_EQ(answer->Root().Find("qrData"), nullptr);

  // A 32-character id cannot be packed into the QR text: the drawn number is used up.
  const std::string short_id(32, '1');
  // With "D" in front, 32 digits make 33 hex digits, which do not fill whole bytes; ids of 33
  // digits make 34.
  HttpAnswer bad_id = Post(SaleJson(R"("id":")" + short_id + R"(",)"));
  EXPECT_EQ(bad_id.status, 400);
  auto failed = ParseJson(bad_id.body);
  EXPECT_EQ(Field(*failed, "status").StringValue(), "ERROR");
  EXPECT_FALSE(Field(*failed, "message").StringValue().empty());
  // The failure comes after the lottery number was drawn, so the answer must not show a number
  // that belongs to no receipt.
  EXPECT_EQ(failed->Root().Find("lottery"), nullptr);
  EXPECT_EQ(failed->Root().Find("qrData"), nullptr);

  // The same posted id twice: the second fails at storing.
  const std::string id = Id("77777");
  ASSERT_EQ(Post(SaleJson(R"("id":")" + id + R"(",)")).status, 200);
  HttpAnswer again = Post(SaleJson(R"("id":")" + id + R"(",)"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Field(*ParseJson(again.body), "status").StringValue(), "ERROR");
  // The message names the id, which tells a till that this very receipt is already stored.
  EXPECT_EQ(Message(again), "receipt " + id + " is already stored");

  std::vector<db::ReceiptEntity> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, id);
  // The numbers the refused receipts drew are used up, but no check row records them.
  auto db = state_->database.GetDatabase();
  ASSERT_TRUE(db);
  auto checks = (*db)->Select<db::CheckReceiptEntity>();
  ASSERT_TRUE(checks);
  // One check row for the one stored receipt: the payment, the unpackable id and the repeated id
  // left none behind.
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ(checks->front().ReceiptId, id);
}

// A number already on a stored receipt's check row (a range handed out twice) is never given
// again: the receipt gets the next one, and the earlier receipt's row stays.
TEST_F(ReceiptEndpointTest, ANumberOnAStoredReceiptIsNeverGivenAgain) {
  RegisterForSales();
  ASSERT_EQ(Post(SaleJson()).status, 200);  // makes a range active
  // A copy of the range as it stands after the first sale; later sales do not change it.
  const Lottery range = state_->config.GetConfig().Get().Lotteries->front();
  ASSERT_TRUE(range.Active);
  // Works out the number that is due next, the way positions are mapped: start at Index and skip
  // positions whose value falls outside the range size.
  int64_t position = range.Index;
  while (LotteryPositionValue(range, position) >= kLotteryRangeSize) ++position;
  // The number as it is printed: prefix AA, value 5 and StartIndex 100 give "AA 00000105".
  const std::string taken = fmt::format("{} {:08d}", range.Prefix,
                                        LotteryPositionValue(range, position) + range.StartIndex);
  auto db = state_->database.GetDatabase();
  ASSERT_TRUE(db);
  // Occupies that number for another receipt. The id has to come from CheckReceiptId(), since the
  // service can find the clash only under the same key.
  db::CheckReceiptEntity earlier{.Id = receipt::CheckReceiptId(taken),
                                 .ReceiptId = "earlier",
                                 .LotteryID = range.Id,
                                 .LotteryStatus = true,
                                 .Date = clock_.Now()};
  ASSERT_TRUE((*db)->Insert(earlier));

  HttpAnswer a = Post(SaleJson());
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string lottery = Field(*ParseJson(a.body), "lottery").StringValue();
  EXPECT_FALSE(lottery.empty());
  EXPECT_NE(lottery, taken);
  // Giving the number out again could also have overwritten the planted row, so its receipt is
  // checked and not just its presence.
  auto kept = (*db)->First<db::CheckReceiptEntity>(db::Query("\"id\" = ?", {earlier.Id}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ReceiptId, "earlier");
  // The number given instead has a check row of its own.
  EXPECT_TRUE((*db)->First<db::CheckReceiptEntity>(
      db::Query("\"id\" = ?", {receipt::CheckReceiptId(lottery)})));
}

// The body with its first `from` replaced.
std::string Replaced(std::string body, std::string_view from, std::string_view to) {
  // If the text is not found the test fails. Otherwise a case whose pattern no longer fits the
  // sale would silently post the unchanged sale.
  const size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? body : body.replace(at, from.size(), to);
}
std::string SaleWith(std::string_view from, std::string_view to) {
  return Replaced(SaleJson(), from, to);
}
// The sale with every amount of 112 (the receipt's, the sub-receipt's, the item's and the
// payment's) replaced, and the item's price and quantity.
std::string SaleOf(std::string_view amount, std::string_view unit_price, std::string_view qty) {
  // The order matters. The price is replaced first, because its ":112" would otherwise be taken
  // for one of the three plain amounts: the sub-receipt's, the item's and the payment's. The loop
  // finds the next one only because the previous is gone, so the new amount must not itself begin
  // with 112.
  std::string body =
      SaleWith(R"("totalAmount":"112.00")", R"("totalAmount":")" + std::string(amount) + "\"");
  body = Replaced(body, R"("qty":1,"unitPrice":112)",
                  fmt::format(R"("qty":{},"unitPrice":{})", qty, unit_price));
  for (int i = 0; i < 3; ++i) body = Replaced(body, ":112", ":" + std::string(amount));
  return body;
}

// A text member of an answer, "<absent>" when it has none.
std::string TextOf(const HttpAnswer& a, std::string_view key) {
  // The marker keeps a missing member apart from one that is present but empty.
  auto answer = ParseJson(a.body);
  const JsonNode* node = answer ? answer->Root().Find(key) : nullptr;
  return node ? node->StringValue() : "<absent>";
}

// The message of an answer that refuses a receipt: a 400 with status "ERROR" and no lottery
// number.
std::string Refusal(const HttpAnswer& a, std::string_view name) {
  EXPECT_EQ(a.status, 400) << name;
  auto answer = ParseJson(a.body);
  EXPECT_TRUE(answer) << name;
  // Stops here for a body that is not JSON; the empty text returned then fails the caller's
  // comparison too.
  if (!answer) return "";
  EXPECT_EQ(Field(*answer, "status").StringValue(), "ERROR") << name;
  EXPECT_EQ(answer->Root().Find("lottery"), nullptr) << name;
  return Field(*answer, "message").StringValue();
}

// Each case changes the valid sale in one place, apart from the last, which has two faults. The
// answer has to give the message, a fixed code and a JSON Pointer to the value at fault.
TEST_F(ReceiptEndpointTest, FaultyReceiptsAnswerTheirFirstFaultAndAreNotStored) {
  RegisterForSales();
  // The weighted digits 400638133393 sum to 89, so the check digit must be 1 to reach 90. The 2 at
  // the end makes the code wrong.
  const std::string bad_gs1 = R"("barCodeType":"GS1","barCode":"4006381333932")";
  const std::string gs1_message = "'Талх' бүтээгдэхүүний barCode GS1 нөхцөлийг хангасангүй.";
  struct Case {
    std::string name;
    std::string body;
    std::string message;
    std::string code;
    std::string path;
  };
  // Replacements hit the first match, so "totalVAT":10 alone changes the receipt's own figure, 11
  // against a sum of 10. The item's VAT is reached through the "data" that follows it there and
  // nowhere else. In the last case both the bar code and the payment code are wrong and only the
  // bar code is answered: items are checked before payments.
  const std::vector<Case> cases = {
      {"a customer on a consumer receipt", SaleJson(R"("customerTin":"12345678901",)"),
       "Баримтын type талбарын утга B2C_RECEIPT, B2C_INVOICE үед receipt.customerTin талбарт "
       "утга дамжуулахгүй.",
       "CUSTOMER_TIN_NOT_ALLOWED", "/customerTin"},
      {"a wrong check digit", SaleWith(R"("barCodeType":"UNDEFINED")", bad_gs1), gs1_message,
       "ITEM_BAR_CODE_GS1_INVALID", "/receipts/0/items/0/barCode"},
      {"receipt VAT apart from its sub-receipts", SaleWith(R"("totalVAT":10)", R"("totalVAT":11)"),
       "Баримтын totalVAT талбарын утга receipts талбарын totalVAT талбаруудын нийлбэртэй "
       "таарсангүй. Шалгуур дүн: 10",
       "TOTAL_VAT_MISMATCH", "/totalVAT"},
      {"an item's VAT off by a cent",
       SaleWith(R"("totalAmount":112,"totalVAT":10,"totalCityTax":2,"data")",
                R"("totalAmount":112,"totalVAT":10.01,"totalCityTax":2,"data")"),
       "",  // names the sub-receipt by the id it was given
       "ITEM_VAT_MISMATCH", "/receipts/0/items/0/totalVAT"},
      {"an unknown district", SaleWith(R"("districtCode":"3401")", R"("districtCode":"3409")"),
       "receipt.districtCode талбарын утга нэгдсэн системийн өгөгдөлтэй таарсангүй. Шалгах "
       "хаяг: " +
           central_.BaseUrl() + "api/info/check/getBranchInfo",
       "DISTRICT_CODE_UNKNOWN", "/districtCode"},
      {"an unknown payment code", SaleWith(R"("code":"CASH")", R"("code":"BANK")"),
       "payment.code талбарын утга буруу байна. Зөвшөөрөгдөх утга: CASH, CARD",
       "PAYMENT_CODE_INVALID", "/payments/0/code"},
      {"fewer stock codes than the quantity",
       SaleWith(R"("data":{"b":1.50,"a":[true,null]})", R"("data":{"stockQR":[]})"),
       "receipt.items.qty талбарын бүхэл хэсэг (1) нь data.stockQR талбарын элементийн тоотой "
       "(0) таарсангүй.",
       "STOCK_QR_COUNT_MISMATCH", "/receipts/0/items/0/qty"},
      {"a stock code that is no text",
       SaleWith(R"("data":{"b":1.50,"a":[true,null]})", R"("data":{"stockQR":[7]})"),
       "receipt.items.data.stockQR[0] талбарын утга тэмдэгт мөр байх ёстой.", "STOCK_QR_NOT_TEXT",
       "/receipts/0/items/0/data/stockQR/0"},
      {"no district code", SaleWith(R"("districtCode":"3401")", R"("districtCode":"")"),
       "receipt.districtCode талбарын утга хоосон байна.", "DISTRICT_CODE_MISSING",
       "/districtCode"},
      {"two faults",
       Replaced(SaleWith(R"("code":"CASH")", R"("code":"BANK")"), R"("barCodeType":"UNDEFINED")",
                bad_gs1),
       gs1_message, "ITEM_BAR_CODE_GS1_INVALID", "/receipts/0/items/0/barCode"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Post(c.body);
    const std::string message = Refusal(a, c.name);
    // An empty message means that the text holds a generated id; code and path are still compared.
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(TextOf(a, "code"), c.code) << c.name;
    EXPECT_EQ(TextOf(a, "path"), c.path) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
}

// Bodies that do not read are answered with ErrorData carrying the fault's code and, where one
// value is at fault, its JSON Pointer; failures of no rule carry a code too.
TEST_F(ReceiptEndpointTest, ErrorAnswersCarryCodeAndPath) {
  RegisterForSales();
  // A path is expected only where one value is to blame. Broken JSON and a wrong media type
  // concern the whole body and have none. Indexes count from 0, so the fault in the second
  // sub-receipt's first item is /receipts/1/items/0/name.
  const struct {
    std::string name;
    std::string body;
    std::string content_type;
    std::string code;
    std::string path;
  } cases[] = {
      {"malformed JSON", R"({"type":)", "application/json", "BODY_SYNTAX", "<absent>"},
      {"a wrong JSON type", R"({"receipts":[{},{"items":[{"name":5}]}]})", "application/json",
       "BODY_TYPE", "/receipts/1/items/0/name"},
      {"an amount that does not read", R"({"payments":[{"paidAmount":"1,5"}]})", "application/json",
       "BODY_VALUE", "/payments/0/paidAmount"},
      {"a null receipt type", R"({"type":null})", "application/json", "RECEIPT_TYPE_MISSING",
       "/type"},
      {"a bar code type of another name", R"({"receipts":[{"items":[{},{"barCodeType":"EAN"}]}]})",
       "application/json", "BAR_CODE_TYPE_INVALID", "/receipts/0/items/1/barCodeType"},
      {"a payment status in lower case", R"({"payments":[{"status":"paid"}]})", "application/json",
       "PAYMENT_STATUS_INVALID", "/payments/0/status"},
      {"plain text", "type=B2C", "text/plain", "UNSUPPORTED_MEDIA_TYPE", "<absent>"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = Call("POST", "/rest/receipt", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(TextOf(a, "code"), c.code) << c.name << ": " << a.body;
    EXPECT_EQ(TextOf(a, "path"), c.path) << c.name << ": " << a.body;
  }
  // 33 digits is the length of a real id, but no receipt is stored under this one.
  const HttpAnswer not_found = Call("GET", "/rest/receipt/" + std::string(33, '9'));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(TextOf(not_found, "code"), "NOT_FOUND");
}

// Sums and taxes too wide to be written down are refused with what could not be computed
// (sub-receipts are named by the id they were given).
TEST_F(ReceiptEndpointTest, AmountsTooWideToComputeAreRefused) {
  RegisterForSales();
  const std::string_view why =
      " cannot be computed: decimal result has more than 4096 significant digits";
  // The first case keeps price times quantity right, 9e99994 x 100000 = 9e99999, so the taxes are
  // what fails. The other two add 0.99e-100000 to 112: the exact sum would need digits from the
  // hundreds down to beyond the 100000th decimal place, far over 4096.
  const struct {
    std::string name;
    std::string body;
    std::string what;
  } cases[] = {
      {"taxes of a huge amount", SaleOf("9e99999", "9e99994", "100000"),
       "The taxes of 'Талх' in sub-receipt '"},
      {"items too far apart to add up",
       SaleWith(R"("items":[)",
                R"("items":[{"name":"Давс","barCodeType":"UNDEFINED","classificationCode":)"
                R"("1234567","measureUnit":"ш","qty":1,"unitPrice":0.99e-100000,)"
                R"("totalAmount":0.99e-100000,"totalVAT":0,"totalCityTax":0},)"),
       "The sum of the items of sub-receipt '"},
      {"payments too far apart to add up",
       SaleWith(R"("paidAmount":112,"status":"PAID"})",
                R"("paidAmount":112,"status":"PAID"},)"
                R"({"code":"CASH","paidAmount":0.99e-100000,"status":"PAID"})"),
       "The sum of payment.paidAmount"},
  };
  for (const auto& c : cases) {
    // Start and end are compared apart, because the generated id of a sub-receipt may stand
    // between them.
    const std::string message = Refusal(Post(c.body), c.name);
    EXPECT_TRUE(message.starts_with(c.what)) << c.name << ": " << message;
    EXPECT_TRUE(message.ends_with(why)) << c.name << ": " << message;
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ReceiptEndpointTest, WithoutLotteryNumbersTheSaleIsStillIssued) {
  Register();  // no delivery yet: the 72-hour rule refuses numbers
  HttpAnswer a = Post(SaleJson());
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer = ParseJson(a.body);
  EXPECT_EQ(Field(*answer, "status").StringValue(), "SUCCESS");
  EXPECT_EQ(answer->Root().Find("lottery"), nullptr);
  // The message says why there is no number, although the status is SUCCESS.
  EXPECT_FALSE(Field(*answer, "message").StringValue().empty());
  // The QR text does not depend on a lottery number and is still made.
  EXPECT_FALSE(Field(*answer, "qrData").StringValue().empty());
  EXPECT_EQ(Rows().size(), 1u);
}

// 32 clients post 4 sales each at the same time, 128 in all. Each sale yields three values that
// must be unique: 384 entries in the list and as many in the set.
TEST_F(ReceiptEndpointTest, ConcurrentSalesNeverShareAnIdOrALotteryNumber) {
  RegisterForSales();
  constexpr int k_clients = 32;
  constexpr int k_each = 4;
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int c = 0; c < k_clients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      // A connection of its own per client, so the requests really overlap instead of queuing
      // behind one another.
      HttpTestClient client(server_->Port());
      std::vector<std::string> seen;
      for (int i = 0; i < k_each; ++i) {
        HttpAnswer a = client.Request("POST", "/rest/receipt", SaleJson(),
                                      {{"Content-Type", "application/json"}});
        auto doc = ParseJson(a.body);
        if (a.status != 200 || !doc) {
          // Failures are only noted on the client's thread and checked by the test thread once the
          // results are collected.
          seen.push_back("failed: " + a.body + a.error);
          continue;
        }
        // The word in front keeps the three kinds of value apart in the common set.
        seen.push_back("id " + Field(*doc, "id").StringValue());
        seen.push_back("sub " +
                       doc->Root().Find("receipts")->Elements()[0].Find("id")->StringValue());
        seen.push_back("lottery " + Field(*doc, "lottery").StringValue());
      }
      return seen;
    }));
  }
  std::set<std::string> all;
  size_t total = 0;
  for (auto& c : clients) {
    for (std::string& s : c.get()) {
      EXPECT_FALSE(s.starts_with("failed")) << s;
      all.insert(std::move(s));
      ++total;
    }
  }
  // The set drops repeats, so it is smaller than the total as soon as one value came twice.
  EXPECT_EQ(all.size(), total) << "an id or a lottery number was given twice";
  EXPECT_EQ(Rows().size(), size_t{k_clients * k_each});
}

}  // namespace
}  // namespace kvitra::web
