// Setting a terminal up through the service's own HTTP API, against fake
// central and identity servers: the identity-server document, operators,
// registration with its refresh and merchants update, the terminal information
// and the condition.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/json_reader.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/silent_server.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using namespace std::chrono_literals;
using kvitra::testing::FakeAnswer;
using kvitra::testing::FakeCentralServer;
using kvitra::testing::HttpAnswer;
using kvitra::testing::HttpTestClient;
using kvitra::testing::IssuedKey;
using testing::Message;
using testing::TerminalAnswers;

// M1's customer has no vatPayer and M2 has neither vatPayer nor customers, so the information test
// can see the absent fields come back as false and an empty list.
constexpr const char* kMerchants =
    R"([{"tin":"M1","name":"Нэг","vatPayer":true,"customers":[{"tin":"C1","name":"c1"}]},)"
    R"({"tin":"M2","name":"Two"}])";

class SetupEndpointsTest : public testing::ServiceTest {
 protected:
  // The posNo checked in the terminal information comes from here, as does the pair M1 and C1 that
  // later tests look up to show the stored merchants are still readable.
  TerminalAnswers Answers() const override { return {.pos_no = "10001", .merchants = kMerchants}; }
};

TEST_F(SetupEndpointsTest, KeycloakDocument) {
  HttpAnswer a = Call("GET", "/rest/keycloak.json");
  EXPECT_EQ(a.status, 200);
  // The comparison is byte for byte, so the key order and the closing newline are part of what is
  // checked. Only the server address varies, as it is taken from the fake identity server.
  EXPECT_EQ(a.body, R"({"auth-server-url":")" + identity_.BaseUrl() +
                        R"(","confidential-port":0,"public-client":true,"realm":"kvitra",)"
                        R"("resource":"kvitra-pos","ssl-required":"external"})"
                        "\n");
}

TEST_F(SetupEndpointsTest, OperatorsPassTheTokenOnAndTheAnswerBack) {
  log::SetLevel(log::Level::kDebug);
  kvitra::testing::LogCapture logs;
  // The uneven spaces, the Cyrillic text and the angle brackets are deliberate: parsing the answer
  // and writing it out again would likely change some of them, so equality shows the bytes are
  // passed on as received.
  const std::string body = "[ {\"id\": 7, \"name\": \"Оператор <1>\"} ]";
  central_.SetJson(FakeCentralServer::kUserOperators, body);
  // The "Bearer " prefix is matched with its case. A bare token gains it and a token that has it
  // stays as it is, while "bearer abc" counts as a bare token and is sent as "Bearer bearer abc".
  for (auto [sent, want] : {std::pair{"abc", "Bearer abc"},
                            {"Bearer abc", "Bearer abc"},
                            {"bearer abc", "Bearer bearer abc"}}) {
    HttpAnswer a = Call("GET", "/rest/operators", {}, {{"Authorization", sent}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, body);
    auto r = central_.Last(FakeCentralServer::kUserOperators);
    EXPECT_EQ(r.Header("Authorization"), want) << sent;
    EXPECT_EQ(r.method, "GET");
  }
  // Even at debug level the log may name the request and its address but must not hold the token.
  // All three tokens sent above contain "abc", so one search covers them.
  EXPECT_TRUE(logs.Contains("Operator request: GET " + central_.BaseUrl()));
  EXPECT_FALSE(logs.Contains("abc"));

  // A refusal by the central server reaches the caller as a 500, not as its own 401. The original
  // status appears only in the message, and the body "no" is not repeated there.
  central_.SetStatus(FakeCentralServer::kUserOperators, 401, "no");
  HttpAnswer refused = Call("GET", "/rest/operators", {}, {{"Authorization", "abc"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Message(refused), "Server Error: status=401, error=401 Unauthorized");
}

TEST_F(SetupEndpointsTest, RegistrationThenInformation) {
  HttpAnswer before = Call("GET", "/rest/info");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(Message(before), "Kvitra is not configured.");
  // An empty body and a null are treated like an object without fields: operatorId stays 0, which
  // is refused just like an explicit 0.
  for (const char* bad : {R"({"operatorId": 0})", "{}", "", "null"}) {
    HttpAnswer a = Create(bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(Message(a), "operatorId field is invalid") << bad;
  }
  // A body that is not an object is a type error of the binding.
  for (auto [body, got, offset] : {std::tuple{"[]", "array", 1},
                                   {R"( "x")", "string", 4},
                                   {"5", "number", 1},
                                   {"true", "bool", 4}}) {
    // The offset counts the bytes read once the type is known. A scalar is read whole, so a space
    // and the three bytes of "x" in quotes give 4, while an array is reported right after its
    // opening bracket, giving 1.
    HttpAnswer a = Create(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Message(a),
              fmt::format("code=400, message=Unmarshal type error: expected=Operator, got={}, "
                          "field=, offset={}, internal=cannot unmarshal {} into value of type "
                          "Operator",
                          got, offset, got))
        << body;
  }
  EXPECT_EQ(Create(R"({"operatorId": "x"})").status, 400);
  // All the bodies above must be refused before the central server is asked, so its count of
  // create requests is still zero.
  EXPECT_EQ(central_.Count(FakeCentralServer::kCreate), 0u);

  log::SetLevel(log::Level::kDebug);
  kvitra::testing::LogCapture logs;
  Register();
  auto create = central_.Last(FakeCentralServer::kCreate);
  EXPECT_EQ(create.method, "POST");
  // The operator travels in the query string together with the version, and the POST body stays
  // empty.
  EXPECT_EQ(create.query, "operatorId=7&version=3.2.50");
  EXPECT_EQ(create.Header("Authorization"), "Bearer user-token");
  EXPECT_EQ(create.body, "");
  // Registration goes on to a refresh by itself. That request carries the token issued by the
  // identity server, not the user's token that authorized the creation.
  auto refresh = central_.Last(FakeCentralServer::kGetConfig);
  // Nothing is stored yet, so the terminal reports 0 lotteries left. A refresh after registration
  // reports 20000 instead.
  EXPECT_EQ(refresh.query, "leftLottery=0");
  EXPECT_EQ(refresh.Header("Authorization"), "Bearer token-1");
  EXPECT_NE(identity_.FormBodies().at(0).find("username=pos-user"), std::string::npos);
  EXPECT_EQ(central_.Last(FakeCentralServer::kGetMerchants).Header("Authorization"),
            "Bearer token-1");
  // Debug logging is on during the whole registration, so neither the terminal's password nor the
  // user's token may show up in any captured line.
  EXPECT_FALSE(logs.Contains("pos-secret"));
  EXPECT_FALSE(logs.Contains("user-token"));

  // The refusal comes from the terminal's own state: the create count stays at 1, so the second
  // attempt never reaches the central server.
  HttpAnswer again = Create(R"({"operatorId": 7})");
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(Message(again), "Kvitra is already configured");
  EXPECT_EQ(central_.Count(FakeCentralServer::kCreate), 1u);

  // A restart reads everything back through the stored master and working keys.
  Start();
  HttpAnswer info = Call("GET", "/rest/info");
  ASSERT_EQ(info.status, 200) << info.body;
  auto doc = ParseJson(info.body);
  ASSERT_TRUE(doc);
  const JsonNode& root = doc->Root();
  // The keys are compared as a list, so their order in the answer matters as well as their names.
  EXPECT_EQ(root.Keys(),
            (std::vector<std::string>{"operatorName", "operatorTIN", "posId", "posNo", "version",
                                      "apiVersion", "lastSentDate", "leftLotteries", "appInfo",
                                      "paymentTypes", "merchants", "condition"}));
  // Raw compares the JSON text itself, which pins posId as a number, while posNo is read as a
  // string.
  EXPECT_EQ(root.Find("posId")->Raw(), "1001");
  EXPECT_EQ(root.Find("posNo")->StringValue(), "10001");
  EXPECT_EQ(root.Find("operatorName")->StringValue(), "Оператор");
  EXPECT_EQ(root.Find("operatorTIN")->StringValue(), "7654321");
  EXPECT_EQ(root.Find("version")->StringValue(), "3.2.50");
  EXPECT_EQ(root.Find("leftLotteries")->Raw(), "20000");
  EXPECT_EQ(root.Find("paymentTypes")->Raw(),
            R"([{"code":"CASH","name":"Бэлэн"},{"code":"CARD","name":"Карт"}])");
  // Compare with kMerchants: C1 gains "vatPayer":false, and M2 gains both "vatPayer":false and an
  // empty customers list.
  EXPECT_EQ(root.Find("merchants")->Raw(),
            R"([{"tin":"M1","name":"Нэг","vatPayer":true,"customers":[{"tin":"C1","name":"c1",)"
            R"("vatPayer":false}]},{"tin":"M2","name":"Two","vatPayer":false,"customers":[]}])");
  EXPECT_EQ(root.Find("condition")->Raw(), R"({"isMedicine":false})");
  const JsonNode* app = root.Find("appInfo");
  EXPECT_EQ(app->Keys(),
            (std::vector<std::string>{"applicationDir", "currentDir", "database", "database-host",
                                      "supported-databases", "workDir"}));
  EXPECT_EQ(app->Find("database")->StringValue(), "QSQLITE");
  EXPECT_EQ(app->Find("supported-databases")->Raw(),
            R"(["QSQLITE","QMYSQL","QSQLSERVER","QPSQL"])");
  EXPECT_EQ(app->Find("workDir")->StringValue(), dir_.str());
  EXPECT_TRUE(state_->merchants.FindCustomer("M1", "C1"));
}

TEST_F(SetupEndpointsTest, RefreshKeepsTheConditionUnderANewWorkingKey) {
  Register();
  HttpAnswer set = Call("POST", "/rest/condition", R"({"isMedicine": true})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "{\"isMedicine\":true}\n");
  // An empty body is an error here, unlike at registration where it reads as an object without
  // fields.
  EXPECT_EQ(Call("POST", "/rest/condition", "").status, 500);

  // A new process, the condition not yet read, and a refresh that brings
  // another key.
  Start();
  // The new working key has another id and other bytes but is issued under the same master key, so
  // the terminal can still unwrap it with the master key it stored at registration.
  IssuedKey next = kvitra::testing::IssueKey(43, std::string(32, '\x33'), km_.master_der);
  central_.SetJson(FakeCentralServer::kGetConfig, ConfigAnswer(next));
  ASSERT_TRUE(state_->setup.UpdateConfig());
  // The count sent is the 20000 lotteries stored by the registration's own refresh, read back
  // after the restart.
  EXPECT_EQ(central_.Last(FakeCentralServer::kGetConfig).query, "leftLottery=20000");
  // Background work started by the refresh has to end before the restart, since the checks below
  // rely on what it stored.
  state_->tasks.Wait();
  // The second restart drops whatever the refresh left in memory, so the answers below can only
  // come from data that is readable under the new key.
  Start();
  HttpAnswer info = Call("GET", "/rest/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("condition":{"isMedicine":true})"), std::string::npos);
  EXPECT_NE(info.body.find(R"("leftLotteries":40000)"),
            std::string::npos);                             // appended again
  EXPECT_TRUE(state_->merchants.FindCustomer("M1", "C1"));  // checksums under the new key
}

TEST_F(SetupEndpointsTest, ConditionPostedWhileARefreshWaitsIsKept) {
  Register();
  IssuedKey next = kvitra::testing::IssueKey(44, std::string(32, '\x44'), km_.master_der);
  // The 300 ms delay keeps the refresh waiting for its answer long enough for the condition to be
  // posted in between.
  central_.QueueAnswer(std::string(FakeCentralServer::kGetConfig),
                       FakeAnswer::Json(ConfigAnswer(next)).After(300ms));
  auto refresh = std::async(std::launch::async, [&] { return state_->setup.UpdateConfig(); });
  // The first request came from the registration and the second from this refresh. Waiting for the
  // second ensures that the condition is posted after the refresh has begun, not before it.
  ASSERT_TRUE(central_.WaitForCount(FakeCentralServer::kGetConfig, 2));
  EXPECT_EQ(Call("POST", "/rest/condition", R"({"isMedicine": true})").status, 200);
  ASSERT_TRUE(refresh.get());
  state_->tasks.Wait();

  // After the restart the condition must be found in the store, so a refresh that wrote back the
  // value it had read at its start would fail here.
  Start();
  HttpAnswer info = Call("GET", "/rest/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_NE(info.body.find(R"("condition":{"isMedicine":true})"), std::string::npos) << info.body;
}

// The body is read like a JSON stream onto the stored condition: the first value counts, null
// and absent keys leave the stored value alone.
TEST_F(SetupEndpointsTest, ConditionBodyIsDecodedOntoTheStoredCondition) {
  Register();
  // The steps share one stored condition and depend on their order. In the third, the key matches
  // without regard to case and sets false, and the null after it leaves that alone. The fourth
  // sets true from its first value and ignores the rest, even the stray bracket.
  const struct {
    std::string body;
    int status;
    std::string answer;  // the stored condition, or the error message
  } steps[] = {
      {R"({"isMedicine": true})", 200, R"({"isMedicine":true})"},
      {R"({"isMedicine": null})", 200, R"({"isMedicine":true})"},
      {R"({"ISMEDICINE": false, "isMedicine": null})", 200, R"({"isMedicine":false})"},
      {R"({"isMedicine": true} {"isMedicine": false} ])", 200, R"({"isMedicine":true})"},
      {"null", 200, R"({"isMedicine":true})"},
      {"", 500, "EOF"},
      {R"({"isMedicine": )", 500, "unexpected EOF"},
      {"[false]", 500, "cannot unmarshal array into value of type Condition"},
      {R"({"isMedicine": "no"})", 500,
       "cannot unmarshal string into field isMedicine of type bool"},
  };
  for (const auto& step : steps) {
    HttpAnswer a = Call("POST", "/rest/condition", step.body);
    EXPECT_EQ(a.status, step.status) << step.body;
    // A successful body ends in a newline and an error message does not, so one is added to the
    // message to compare both in the same way.
    EXPECT_EQ(a.status == 200 ? a.body : Message(a) + "\n", step.answer + "\n") << step.body;
  }
  // The last successful step left true, so finding true after a restart shows that the four
  // failing bodies did not change the stored condition.
  Start();
  EXPECT_NE(Call("GET", "/rest/info").body.find(R"("condition":{"isMedicine":true})"),
            std::string::npos);
}

TEST_F(SetupEndpointsTest, RefreshWithoutKeyOrPaymentTypesKeepsTheStoredKey) {
  HttpAnswer created = Create(R"({"operatorId": 7})", "Bearer user-token");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(central_.Last(FakeCentralServer::kCreate).Header("Authorization"), "Bearer user-token");
  // The registration's background work must finish first, so that it does not meet the answer that
  // is set next.
  state_->tasks.Wait();
  // The key has id 0 and text that is not hexadecimal, and paymentTypes is absent. The refresh
  // must still succeed, passing over the key instead of trying to decode it.
  central_.SetJson(FakeCentralServer::kGetConfig,
                   R"({"no":"","workingKey":{"id":0,"key":"zz"},"lotteries":[]})");
  ASSERT_TRUE(state_->setup.UpdateConfig());
  state_->tasks.Wait();
  Start();
  HttpAnswer info = Call("GET", "/rest/info");
  ASSERT_EQ(info.status, 200);
  // The plain fields do follow the answer: the number becomes empty and the payment types become
  // null. The lotteries are added to, so an empty list leaves 20000.
  EXPECT_NE(info.body.find(R"("posNo":"")"), std::string::npos);
  EXPECT_NE(info.body.find(R"("paymentTypes":null)"), std::string::npos);
  EXPECT_NE(info.body.find(R"("leftLotteries":20000)"), std::string::npos);
  // The merchants were stored under the earlier working key, so finding the customer after a
  // restart shows that key was kept.
  EXPECT_TRUE(state_->merchants.FindCustomer("M1", "C1"));
}

TEST_F(SetupEndpointsTest, ConcurrentRegistrationsReachTheServerOnce) {
  // The delayed answer holds the first registration open, so the other one arrives while it is
  // still unfinished.
  central_.QueueAnswer(
      std::string(FakeCentralServer::kCreate),
      FakeAnswer::Json(FakeCentralServer::DefaultBody(FakeCentralServer::kCreate)).After(300ms));
  auto first = std::async(std::launch::async, [&] { return Create(R"({"operatorId": 7})"); });
  auto second = std::async(std::launch::async, [&] { return Create(R"({"operatorId": 8})"); });
  // Either thread may get there first, so the two statuses are gathered without order and the
  // checks ask only for one 503 and a single create request.
  std::multiset<int> statuses = {first.get().status, second.get().status};
  state_->tasks.Wait();
  EXPECT_EQ(central_.Count(FakeCentralServer::kCreate), 1u);
  EXPECT_TRUE(statuses.contains(503)) << *statuses.begin() << " " << *statuses.rbegin();
}

// New keys would make the receipts stored under the earlier registration unreadable: while any
// wait for the central server, registering again is refused with what to do.
TEST_F(SetupEndpointsTest, NoNewRegistrationWhileStoredReceiptsWait) {
  Register();
  {
    // The inner block releases the database handle before the restart below.
    auto db = state_->database.GetDatabase();
    ASSERT_TRUE(db);
    db::ReceiptEntity waiting;
    waiting.Id = "waiting";
    waiting.Flag = 1;
    ASSERT_TRUE((*db)->Insert(waiting));
    // The stored configuration is gone (deleted by hand, say): the terminal reads as unregistered.
    ASSERT_TRUE((*db)->Delete<db::ConfigEntity>(db::Where("\"code\" = ?", {"P102"})));
  }
  Start();
  HttpAnswer again = Create(R"({"operatorId": 7})");
  EXPECT_EQ(again.status, 503) << again.body;
  // The message carries the number of waiting receipts, here the single one inserted above.
  EXPECT_EQ(Message(again), fmt::format(kReceiptsWaitingMessage, 1));
  // The one create request is the original registration's, so the refusal comes before the central
  // server is asked.
  EXPECT_EQ(central_.Count(FakeCentralServer::kCreate), 1u);
}

TEST_F(SetupEndpointsTest, CentralServerFailures) {
  struct Case {
    std::string_view path;
    FakeAnswer answer;
    // The star is for errors whose full wording the test does not pin down, such as "invalid
    // character*" for the HTML answer.
    std::string want;  // the error text, or its beginning when it ends in "*"
    // This is true where the failure comes after the create answer has been accepted as JSON: a
    // master key whose hash does not match, or a failing refresh.
    bool configured;   // the identity stays in memory
  };
  const std::vector<Case> cases = {
      {FakeCentralServer::kCreate, FakeAnswer::Text(403, "no"),
       "CreateConfig Server Error: status=403, error=403 Forbidden", false},
      {FakeCentralServer::kCreate, FakeAnswer::Text(500, "boom"),
       "CreateConfig Server Error: status=500, error=500 Internal Server Error", false},
      {FakeCentralServer::kCreate, FakeAnswer::Json("<html>"), "invalid character*", false},
      {FakeCentralServer::kCreate,
       FakeAnswer::Json(R"({"id":5,"masterKey":{"id":1,"key":"00","hash":"00","encedHash":"11"}})"),
       "key hash is not match", true},
      {FakeCentralServer::kGetConfig, FakeAnswer::Text(500, "boom"),
       "Server Error: status=500, error=500 Internal Server Error", true},
      {FakeCentralServer::kGetConfig, FakeAnswer::Json(R"({"lotteries": 5})"), "json: *", true},
  };
  for (const Case& c : cases) {
    central_.ResetAnswers();
    // A valid create answer is set first and the case's own answer second. A create case thus
    // replaces it, while a refresh case gets through the creation and fails only at the next
    // request.
    central_.SetJson(
        FakeCentralServer::kCreate,
        R"({"id":1001,"no":"T-1","masterKey":)" + kvitra::testing::KeyDataJson(km_.master) + "}");
    central_.SetAnswer(std::string(c.path), c.answer);
    // Each case needs a fresh start. An identity left by a failed registration lives only in
    // memory, so after the restart Create reaches the central server again instead of being
    // refused as already configured.
    Start();
    HttpAnswer a = Create(R"({"operatorId": 7})");
    EXPECT_EQ(a.status, 500) << c.want;
    const std::string text = Message(a);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // The terminal information shows whether an identity was kept: 200 with one, 503 without,
    // although the registration itself answered 500 in both.
    EXPECT_EQ(Call("GET", "/rest/info").status, c.configured ? 200 : 503) << c.want;
    state_->tasks.Wait();
  }
}

TEST_F(SetupEndpointsTest, SilentCentralServerTimesOutWhileOthersAreServed) {
  kvitra::testing::SilentServer silent;
  AppOptions options;
  // The short stall timeout is what ends the operator request, as no answer will come, and it
  // keeps the test brief.
  options.standard_client.stall_timeout = 1s;
  Start(options, silent.BaseUrl());
  auto pending = std::async(std::launch::async, [&] {
    return Call("GET", "/rest/operators", {}, {{"Authorization", "abc"}});
  });
  while (silent.Accepted() == 0) std::this_thread::sleep_for(5ms);
  // The connection has been accepted by now, so the operator request is under way while this one
  // is answered.
  EXPECT_EQ(Call("GET", "/rest/keycloak.json").status, 200);
  // Finding the first request still unfinished shows that the second was served alongside it, not
  // after it had timed out.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  HttpAnswer a = pending.get();
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(Message(a).find(silent.BaseUrl()), std::string::npos) << Message(a);
}

TEST_F(SetupEndpointsTest, BankAccountsOfOneMerchant) {
  Register();
  central_.SetJson(FakeCentralServer::kGetBankAccounts,
                   R"([{"tin":"M1","name":"x","bankAccounts":[{"id":4,"accountNo":"123",)"
                   R"("accountName":"Main","bankId":9,"bankName":"Bank","bankCode":"050000",)"
                   R"("iban":"MN12"}]},{"tin":"M2","bankAccounts":[]}])");
  ASSERT_TRUE(state_->reference.UpdateBankAccount());
  HttpAnswer a = Call("GET", "/rest/bankAccounts?tin=M1");
  EXPECT_EQ(a.status, 200);
  // The accounts are reshaped on the way: accountNo becomes bankAccountNo, iban becomes iBan, the
  // merchant's tin is put into each account and bankCode is left out.
  EXPECT_EQ(a.body, R"([{"id":4,"tin":"M1","bankAccountNo":"123","bankAccountName":"Main",)"
                    R"("bankId":9,"bankName":"Bank","iBan":"MN12"}])"
                    "\n");
  // A merchant with no accounts gives null, not an empty list, and so does a request without a
  // tin, which does not fall back to listing everyone's accounts.
  EXPECT_EQ(Call("GET", "/rest/bankAccounts?tin=M2").body, "null\n");
  EXPECT_EQ(Call("GET", "/rest/bankAccounts").body, "null\n");
}

}  // namespace
}  // namespace kvitra::web
