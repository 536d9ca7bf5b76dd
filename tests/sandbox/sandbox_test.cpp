// The sandbox as a library: the identity and registration answers a terminal relies on, which
// token opens what, and what a restart on the same folder keeps.
#include "sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <set>

#include "core/file_bytes.h"
#include "core/json_reader.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"
#include "sandbox/sandbox_flags.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"

namespace kvitra::sandbox {
namespace {

using testing::HttpAnswer;
using testing::HttpTestClient;

// Runs the sandbox inside the test process and talks to its identity and central servers over
// HTTP. Control follows a terminal's own path: the demo operator's password buys a token, that
// token registers a terminal, and the credentials in the answer buy the terminal's token for the
// remaining calls. What must outlast a restart lives in the fixture's temporary folder, so opening
// a second sandbox in the same test continues from the first. The other tests cover refusals of
// malformed requests, cross-origin headers, unusable shop data and the command-line flags, the
// last without any server.
const std::string kShopData = std::string(KVITRA_SOURCE_DIR) + "/config/sandbox-shop.json";

class SandboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Sandbox> OpenSandbox(std::vector<std::string> console_origins = {}) {
    SandboxOptions o;
    if (!console_origins.empty()) o.console_origins = std::move(console_origins);
    o.folder = (dir_.path() / "state").string();
    o.central_port = 0;
    o.identity_port = 0;
    o.transport_key_file = (dir_.path() / "terminal" / "transport.der").string();
    o.shop_data_file = kShopData;
    auto box = Sandbox::Open(o, clock_);
    if (!box) ADD_FAILURE() << box.error().message;
    if (!box) return nullptr;
    if (auto started = (*box)->Start(); !started) ADD_FAILURE() << started.error().message;
    return std::move(*box);
  }

  // A token of the identity server, or "" after a refusal.
  std::string Token(Sandbox& box, const std::string& user, const std::string& password) {
    // The form is joined as it stands, without URL encoding, so the user and password must not
    // hold characters such as "&" or "+".
    HttpAnswer a = HttpTestClient(box.IdentityPort())
                       .Request("POST", "/realms/pos/protocol/openid-connect/token",
                                "client_id=kvitra&grant_type=password&password=" + password +
                                    "&username=" + user,
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    if (a.status != 200) return "";
    return Field(a.body, "access_token");
  }

  // Sends no body: the parameters of these endpoints travel in the query part of the target.
  static HttpAnswer Call(Sandbox& box, std::string_view method, std::string_view target,
                         const std::string& token) {
    return HttpTestClient(box.CentralPort())
        .Request(method, target, "", {{"Authorization", "Bearer " + token}});
  }

  // Gives a string's text without its quotes and any other value as raw JSON, so the number 1
  // gives "1" and a list keeps its exact spacing. Unreadable JSON and an absent key both give "".
  static std::string Field(const std::string& json, std::string_view key) {
    auto doc = ParseJson(json);
    if (!doc) return "";
    const JsonNode* n = doc->Root().Find(key);
    if (n == nullptr) return "";
    return n->IsString() ? n->StringValue() : std::string(n->Raw());
  }

  // The ranges of a configuration answer as "prefix start" texts.
  static std::vector<std::string> Ranges(const std::string& json) {
    // A range with prefix "AA" and startIndex 10000 becomes "AA 10000"; the order of the answer is
    // kept.
    std::vector<std::string> out;
    auto doc = ParseJson(json);
    if (!doc) return out;
    for (const JsonNode& r : doc->Root().Find("lotteries")->Elements())
      out.push_back(r.Find("prefix")->StringValue() + " " +
                    std::string(r.Find("startIndex")->Raw()));
    return out;
  }

  // Holds both the sandbox's state folder and the terminal's transport key file. Each test gets a
  // fresh fixture, so nothing carries over from one test to the next.
  testing::TempDir dir_;
  SystemClock clock_;
};

TEST_F(SandboxTest, RegistersATerminalAndKeepsItsSecretsAndRangesAcrossARestart) {
  auto box = OpenSandbox();
  ASSERT_TRUE(box);
  const DemoOperator demo = box->Operator();
  EXPECT_FALSE(demo.password.empty());
  EXPECT_EQ(Token(*box, demo.user, demo.password + "x"), "");
  const std::string operator_token = Token(*box, demo.user, demo.password);
  ASSERT_FALSE(operator_token.empty());

  EXPECT_EQ(Call(*box, "GET", "/api/operator/getUserOperators", operator_token).body,
            R"([{"id": 1, "name": "Демо оператор", "tin": "7654321"}])");
  EXPECT_EQ(
      Call(*box, "POST", "/api/pos/create?operatorId=2&version=3.2.50", operator_token).status,
      404);
  EXPECT_EQ(Call(*box, "POST", "/api/pos/create?operatorId=1&version=3.2.50", "forged").status,
            401);
  HttpAnswer created =
      Call(*box, "POST", "/api/pos/create?operatorId=1&version=3.2.50", operator_token);
  ASSERT_EQ(created.status, 200) << created.body;

  // The master key opens with the transport key written for the terminal.
  auto transport = ReadWholeFile((dir_.path() / "terminal" / "transport.der").string());
  ASSERT_TRUE(transport);
  auto doc = ParseJson(created.body);
  ASSERT_TRUE(doc);
  const JsonNode& master = *doc->Root().Find("masterKey");
  auto key = RsaPrivateKey::FromPkcs8(transport->data);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->BlockSize(), 128u) << "a 1024-bit key, as terminals are given";
  auto clear = key->DecryptBlocks(HexDecode(master.Find("key")->StringValue()).value());
  ASSERT_TRUE(clear) << clear.error().message;
  EXPECT_EQ(HashMd5(*clear), HexDecode(master.Find("hash")->StringValue()).value());

  const std::string terminal_token =
      Token(*box, Field(created.body, "username"), Field(created.body, "password"));
  ASSERT_FALSE(terminal_token.empty());
  // Each token opens its own endpoints only.
  EXPECT_EQ(Call(*box, "GET", "/api/pos/getConfig2?leftLottery=0", operator_token).status, 401);
  EXPECT_EQ(Call(*box, "GET", "/api/operator/getUserOperators", terminal_token).status, 401);
  EXPECT_EQ(Call(*box, "GET", "/api/pos/getMerchants", terminal_token).status, 200);

  HttpAnswer refresh = Call(*box, "GET", "/api/pos/getConfig2?leftLottery=0", terminal_token);
  ASSERT_EQ(refresh.status, 200);
  EXPECT_EQ(Field(refresh.body, "posId"), Field(created.body, "id"));
  EXPECT_EQ(Field(refresh.body, "paymentTypes"),
            R"([{"code":"CASH","name":"Бэлэн"},{"code":"CARD","name":"Карт"}])");
  std::vector<std::string> ranges = Ranges(refresh.body);
  EXPECT_EQ(ranges, (std::vector<std::string>{"AA 0", "AA 10000"}));
  // A terminal with more than a range left gets none.
  EXPECT_TRUE(
      Ranges(Call(*box, "GET", "/api/pos/getConfig2?leftLottery=15000", terminal_token).body)
          .empty());

  box.reset();
  box = OpenSandbox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Operator().user, demo.user);
  EXPECT_EQ(box->Operator().password, demo.password);
  auto again = ReadWholeFile((dir_.path() / "terminal" / "transport.der").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, transport->data);
  // Tokens issued before the restart still open; new ranges follow the old ones.
  HttpAnswer later = Call(*box, "GET", "/api/pos/getConfig2?leftLottery=9999", terminal_token);
  ASSERT_EQ(later.status, 200);
  EXPECT_EQ(Ranges(later.body), (std::vector<std::string>{"AA 20000", "AA 30000"}));
}

// The sandbox reads as strictly as the authority should, so a terminal's slip shows: each
// refusal names the keys at fault.
TEST_F(SandboxTest, RefusesRequestsThatStrayFromTheInterfaceNamingWhatIsWrong) {
  auto box = OpenSandbox();
  ASSERT_TRUE(box);
  const std::string operator_token = Token(*box, box->Operator().user, box->Operator().password);
  HttpAnswer created =
      Call(*box, "POST", "/api/pos/create?operatorId=1&version=3.2.50", operator_token);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string terminal_token =
      Token(*box, Field(created.body, "username"), Field(created.body, "password"));
  ASSERT_FALSE(terminal_token.empty());

  const std::string item =
      R"({"id":"1","merchantTin":"2","macAddress":"m","ipAddress":"i","receipt":"r",)"
      R"("checksum":"c","flag":1})";
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = item;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string json = "application/json; charset=UTF-8";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    bool identity;
    std::string target, content_type, body, message;  // message: a part of the refusal
  };
  const std::vector<Case> cases = {
      {"misspelled key", false, "/api/pos/receipt", json,
       "[" + replaced("\"flag\"", "\"Flag\"") + "]",
       R"(item 0: JsonReceipt: unknown keys "Flag"; missing keys "flag")"},
      {"missing key", false, "/api/pos/receipt", json,
       "[" + item + "," + replaced(R"("checksum":"c",)", "") + "]",
       R"(item 1: JsonReceipt: missing keys "checksum")"},
      {"unknown key", false, "/api/pos/receipt", json, "[" + replaced("}", R"(,"note":"x"})") + "]",
       R"(JsonReceipt: unknown keys "note")"},
      {"flag as text", false, "/api/pos/receipt/direct", json, replaced("1}", "\"1\"}"),
       "JsonReceipt.flag must be an integer, not string"},
      {"not JSON", false, "/api/pos/receipt", "text/plain", "[" + item + "]",
       "Content-Type must be application/json"},
      {"check without tryNum", false, "/api/pos/receipt/check", json, R"([{"id":"1"}])",
       R"(ReceiptCheckRequest: missing keys "tryNum")"},
      {"check with a misspelled key", false, "/api/pos/receipt/check", json,
       R"([{"id":"1","trynum":0}])", R"(unknown keys "trynum"; missing keys "tryNum")"},
      {"registration with a stray parameter", false,
       "/api/pos/create?operatorId=1&version=3.2.50&posNo=7", "", "",
       R"(registration query: unknown keys "posNo")"},
      {"token form with a secret", true, "/realms/pos/protocol/openid-connect/token", form,
       "client_id=kvitra&client_secret=s&grant_type=password&password=p&username=u",
       R"(token form: unknown keys "client_secret")"},
      {"token form without a client", true, "/realms/pos/protocol/openid-connect/token", form,
       "grant_type=password&password=p&username=u", R"(token form: missing keys "client_id")"},
      {"token form as JSON", true, "/realms/pos/protocol/openid-connect/token", json,
       R"({"grant_type":"password"})", "Content-Type must be application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeaderList headers{
        {"Authorization",
         "Bearer " + (c.target.starts_with("/api/pos/create") ? operator_token : terminal_token)}};
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    HttpAnswer a = HttpTestClient(c.identity ? box->IdentityPort() : box->CentralPort())
                       .Request("POST", c.target, c.body, headers);
    EXPECT_EQ(a.status, 400) << a.body;
    const std::string refusal = Field(a.body, c.identity ? "error_description" : "message");
    EXPECT_NE(refusal.find(c.message), std::string::npos) << a.body;
  }
  // The same item with its keys right is taken (and judged: its data does not open).
  HttpAnswer sound =
      HttpTestClient(box->CentralPort())
          .Request("POST", "/api/pos/receipt", "[" + item + "]",
                   {{"Authorization", "Bearer " + terminal_token}, {"Content-Type", json}});
  EXPECT_EQ(sound.status, 200) << sound.body;
}

// The operator console signs in from the browser: only its own pages may read the token.
TEST_F(SandboxTest, AnswersTheConsolesTokenRequestsAcrossOrigins) {
  // The given origin replaces the default ones, so the list holds just this address.
  auto box = OpenSandbox({"http://127.0.0.1:8123"});
  ASSERT_TRUE(box);
  const std::string path = "/realms/pos/protocol/openid-connect/token";
  const std::string form =
      "client_id=kvitra&grant_type=password&password=" + box->Operator().password +
      "&username=" + box->Operator().user;
  // The refused origins differ from the allowed one in port, in scheme, or in host as well, so an
  // origin must match as a whole.
  for (auto [origin, allowed] :
       std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:8123", true},
                                                 {"http://127.0.0.1:8124", false},
                                                 {"https://127.0.0.1:8123", false},
                                                 {"http://evil.example", false}}) {
    SCOPED_TRACE(origin);
    HttpAnswer token =
        HttpTestClient(box->IdentityPort())
            .Request("POST", path, form,
                     {{"Origin", origin}, {"Content-Type", "application/x-www-form-urlencoded"}});
    // A foreign origin still gets 200. The browser does the blocking: without the allow header it
    // keeps the answer from the page.
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(token.Header("Access-Control-Allow-Origin"), allowed ? origin : "");
    // The answer depends on the Origin header, so caches must be told even when the origin is
    // refused; otherwise one origin's answer could be served to another.
    EXPECT_NE(token.Header("Vary").find("Origin"), std::string::npos);

    // The question a browser asks before the real request. It carries no credentials, and a
    // refused origin gets the same 204, just without the allow headers.
    HttpAnswer preflight = HttpTestClient(box->IdentityPort())
                               .Request("OPTIONS", path, "",
                                        {{"Origin", origin},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), allowed ? origin : "");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), allowed ? "Content-Type" : "");
  }
}

TEST_F(SandboxTest, RefusesToStartOnShopDataThatCannotServe) {
  SystemClock clock;
  for (auto [content, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "open "},
           {"{\"merchants\": []}", "\"operator\" must be an object"},
           {"{\"operator\": {\"id\": 1}, \"products\": {}}", "\"products\" must be a list"}}) {
    SandboxOptions o;
    o.folder = (dir_.path() / "state").string();
    o.shop_data_file = (dir_.path() / "shop.json").string();
    if (!content.empty()) dir_.Write("shop.json", content);
    auto box = Sandbox::Open(o, clock);
    ASSERT_FALSE(box) << content;
    EXPECT_NE(box.error().message.find(message), std::string::npos) << box.error().message;
  }
}

TEST(SandboxFlagsTest, ReadsEachFlagAndNamesTheFirstBadOne) {
  auto defaults = ParseFlags({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->central_port, 9090);
  EXPECT_EQ(defaults->identity_port, 9091);
  EXPECT_EQ(defaults->reject_total_suffix, ".13");
  EXPECT_EQ(defaults->shop_data_file, "sandbox/shop.json");
  EXPECT_EQ(defaults->console_origins,
            (std::vector<std::string>{"http://127.0.0.1:8080", "http://localhost:8080"}));

  auto set = ParseFlags({"--folder", "box", "--central-port", "0", "--reject-total-suffix", "",
                         "--token-lifetime", "60", "--console-origin", "http://127.0.0.1:1",
                         "--console-origin", "http://[::1]:1"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->central_port, 0);
  EXPECT_EQ(set->reject_total_suffix, "");
  EXPECT_EQ(set->token_lifetime, std::chrono::seconds(60));
  EXPECT_EQ(set->shop_data_file, "box/shop.json");
  EXPECT_EQ(set->console_origins,
            (std::vector<std::string>{"http://127.0.0.1:1", "http://[::1]:1"}));

  for (auto [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--port", "1"}, "unknown flag \"--port\""},
           {{"--realm"}, "--realm needs a value"},
           {{"--identity-port", "70000"}, "--identity-port wants a number from 0 to 65535"},
           {{"--token-lifetime", "0"}, "--token-lifetime must be at least 1 second"}}) {
    auto bad = ParseFlags(args);
    ASSERT_FALSE(bad) << message;
    EXPECT_NE(bad.error().message.find(message), std::string::npos) << bad.error().message;
  }
}

}  // namespace
}  // namespace kvitra::sandbox
