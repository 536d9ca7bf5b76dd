// The service program and the sandbox program together, as a newcomer runs them: registration
// with the demo operator, receipts, send passes, a confirmation, a rejection after the stored
// data was tampered with, and a restart of both that keeps keys and lottery ranges.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/json_reader.h"
#include "crypto/encoding.h"
#include "db/database.h"
#include "db/dialect.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::BackgroundProcess;
using testing::HttpAnswer;
using testing::HttpTestClient;

const std::string kSourceDir = KVITRA_SOURCE_DIR;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A field of a JSON object: a string's text, else the value as written; "" when absent.
std::string Field(const JsonNode& obj, std::string_view key) {
  const JsonNode* n = obj.Find(key);
  if (n == nullptr) return "";
  return n->IsString() ? n->StringValue() : std::string(n->Raw());
}

class RoadTest : public ::testing::Test {
 protected:
  void StartSandbox(std::vector<std::string> flags = {}) {
    sandbox_.reset();
    std::vector<std::string> args{KVITRA_SANDBOX_BINARY,
                                  "--folder",
                                  (dir_.path() / "sandbox").string(),
                                  "--central-port",
                                  "0",
                                  "--identity-port",
                                  "0",
                                  "--transport-key-file",
                                  (dir_.path() / "shop" / "transport.der").string(),
                                  "--shop-data",
                                  kSourceDir + "/config/sandbox-shop.json"};
    args.insert(args.end(), flags.begin(), flags.end());
    sandbox_.emplace(args, dir_.str());
    ASSERT_TRUE(sandbox_->WaitForOutput("Sandbox ready")) << sandbox_->Stderr();
    const std::string out = sandbox_->Stdout();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(central server: +http://127.0.0.1:(\d+)/)")));
    central_port_ = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(identity server: +(http://\S+))")));
    identity_url_ = m[1];
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(user (\S+) password (\S+))")));
    user_ = m[1];
    password_ = m[2];
  }

  // The service on the shop's folder, against the running sandbox.
  void StartService() {
    service_.reset();
    service_port_ = static_cast<uint16_t>(testing::FreePort());
    dir_.Write("shop/kvitra.ini",
               fmt::format("[General]\nveskoUrl=http://127.0.0.1:{}/\nworkDir={}\n"
                           "transportKeyFile=transport.der\n"
                           "[auth]\nurl={}\nrealm=pos\nclientId=kvitra\n"
                           "[db]\ndriver=QSQLITE\nname=kvitra.db\n"
                           "[http]\nhost=127.0.0.1\nport={}\n",
                           central_port_, Shop(), identity_url_, service_port_));
    service_.emplace(std::vector<std::string>{KVITRA_BINARY}, Shop());
    ASSERT_TRUE(service_->WaitForOutput("Kvitra bound address") &&
                testing::WaitForPort(service_port_))
        << service_->Stdout() << service_->Stderr();
  }

  std::string Shop() const { return (dir_.path() / "shop").string(); }

  HttpAnswer Service(std::string_view method, std::string_view target, std::string body = {},
                     testing::HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return HttpTestClient(service_port_).Request(method, target, std::move(body), headers);
  }

  // Posts the sample sale until the district codes of the last pass have arrived (they are
  // stored by a task of their own after the pass answers).
  JsonDocument PostSale(std::string sale) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      HttpAnswer a = Service("POST", "/rest/receipt", sale);
      auto doc = ParseJson(a.body);
      EXPECT_TRUE(doc) << a.body;
      if (!doc) return JsonDocument();
      if (a.status == 200 ||
          Field(doc->Root(), "message").find("districtCode") == std::string::npos ||
          std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(a.status, 200) << a.body;
        return std::move(*doc);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // What a scanning app reads from the sale's QR text, as the sandbox decodes it on its own.
  void ExpectQrTextReadsAs(const JsonNode& sale) {
    HttpAnswer a =
        HttpTestClient(central_port_).Request("POST", "/sandbox/qr", Field(sale, "qrData"));
    ASSERT_EQ(a.status, 200) << a.body;
    auto qr = ParseJson(a.body);
    ASSERT_TRUE(qr) << a.body;
    for (const char* key :
         {"id", "totalAmount", "totalVAT", "totalCityTax", "merchantTin", "lottery", "type"})
      EXPECT_EQ(Field(qr->Root(), key), Field(sale, key)) << key;
    EXPECT_EQ(Field(qr->Root(), "version"), "3.2.50");
  }

  // Each verdict the sandbox gave a receipt, in turn: "flag verdict".
  std::vector<std::string> VerdictHistory(const std::string& id) {
    std::vector<std::string> out;
    auto doc = ParseJson(HttpTestClient(central_port_).Get("/sandbox/receipts").body);
    if (!doc) return out;
    for (const JsonNode& r : doc->Root().Elements()) {
      if (Field(r, "id") != id) continue;
      for (const JsonNode& v : r.Find("verdicts")->Elements())
        out.push_back(Field(v, "flag") + " " + Field(v, "verdict"));
    }
    return out;
  }

  // What the sandbox received: id -> verdict and reason.
  std::map<std::string, std::pair<std::string, std::string>> SandboxVerdicts() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    HttpAnswer a = HttpTestClient(central_port_).Get("/sandbox/receipts");
    EXPECT_EQ(a.status, 200);
    auto doc = ParseJson(a.body);
    if (!doc) return out;
    for (const JsonNode& r : doc->Root().Elements())
      out[Field(r, "id")] = {Field(r, "verdict"), Field(r, "reason")};
    return out;
  }

  std::shared_ptr<db::Database> OpenShopDatabase() {
    auto dialect = db::DialectFor(DbSettings{.Driver = "QSQLITE",
                                             .Host = {},
                                             .Port = 0,
                                             .Name = "kvitra.db",
                                             .User = {},
                                             .Pass = {},
                                             .Options = {}},
                                  Shop());
    EXPECT_TRUE(dialect);
    if (!dialect) return nullptr;
    auto db = db::Database::Open(*dialect);
    EXPECT_TRUE(db) << db.error().message;
    return db ? *db : nullptr;
  }

  // Flips one byte of the ciphertext in the stored row, as a hand editing the database would.
  void TamperStoredData(const std::string& id) {
    auto db = OpenShopDatabase();
    ASSERT_TRUE(db);
    auto row = db->First<db::ReceiptEntity>(db::Query("\"id\" = ?", {id}));
    ASSERT_TRUE(row) << row.error().message;
    std::string bytes = Base64Decode(row->Data).value();
    bytes.back() ^= 0x20;
    row->Data = Base64Encode(bytes);
    ASSERT_TRUE(db->Update(*row));
  }

  testing::TempDir dir_;
  std::optional<BackgroundProcess> sandbox_;
  std::optional<BackgroundProcess> service_;
  uint16_t central_port_ = 0;
  uint16_t service_port_ = 0;
  std::string identity_url_, user_, password_;
};

TEST_F(RoadTest, ReceiptsGoFromTheTillThroughTheServiceToTheSandboxAndBack) {
  const std::string sale = ReadText(kSourceDir + "/config/sample-receipt.json");
  ASSERT_FALSE(sale.empty());
  StartSandbox();
  StartService();

  // Registration with the demo operator's token, as a set-up client does it.
  HttpAnswer token =
      HttpTestClient(
          static_cast<uint16_t>(std::stoi(identity_url_.substr(identity_url_.rfind(':') + 1))))
          .Request(
              "POST", "/realms/pos/protocol/openid-connect/token",
              "client_id=kvitra&grant_type=password&password=" + password_ + "&username=" + user_,
              {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string bearer = "Bearer " + Field(ParseJson(token.body)->Root(), "access_token");
  EXPECT_NE(
      Service("GET", "/rest/operators", {}, {{"Authorization", bearer}}).body.find(R"("id": 1)"),
      std::string::npos);
  HttpAnswer created =
      Service("POST", "/rest/create", R"({"operatorId":1})", {{"Authorization", bearer}});
  ASSERT_EQ(created.status, 200) << created.body;
  // A first pass brings the district codes and opens the lottery.
  ASSERT_EQ(Service("GET", "/rest/sendData").status, 200);

  JsonDocument a = PostSale(sale);
  JsonDocument b = PostSale(sale);
  std::set<std::string> lotteries = {Field(a.Root(), "lottery"), Field(b.Root(), "lottery")};
  EXPECT_EQ(Field(a.Root(), "status"), "SUCCESS");
  EXPECT_FALSE(Field(a.Root(), "qrData").empty());
  EXPECT_EQ(lotteries.size(), 2u);
  EXPECT_FALSE(lotteries.contains(""));
  ExpectQrTextReadsAs(a.Root());
  const std::string id_a = Field(a.Root(), "id"), id_b = Field(b.Root(), "id");
  // A sale of 10.13, which the sandbox rejects on purpose.
  JsonDocument r = PostSale(ReadText(kSourceDir + "/config/sample-receipt-rejected.json"));
  EXPECT_EQ(Field(r.Root(), "status"), "SUCCESS");
  const std::string id_r = Field(r.Root(), "id");

  // A consumer sale asked to go at once reaches the sandbox's direct endpoint before the answer.
  std::string easy_sale = sale;
  easy_sale.insert(easy_sale.find('{') + 1, R"("easy": true, )");
  JsonDocument c = PostSale(easy_sale);
  EXPECT_EQ(Field(c.Root(), "easy"), "true");
  EXPECT_EQ(SandboxVerdicts()[Field(c.Root(), "id")].first, "confirmed");

  // Both programs stop; the second sale's stored data is changed meanwhile.
  service_.reset();
  sandbox_.reset();
  TamperStoredData(id_b);
  StartSandbox();
  StartService();

  ASSERT_EQ(Service("GET", "/rest/sendData").status, 200);  // sends the three
  auto verdicts = SandboxVerdicts();
  EXPECT_EQ(verdicts[id_a].first, "confirmed");
  EXPECT_EQ(verdicts[id_b].first, "rejected");
  EXPECT_NE(verdicts[id_b].second.find("checksum mismatch"), std::string::npos)
      << verdicts[id_b].second;
  EXPECT_EQ(verdicts[id_r].first, "rejected");
  EXPECT_NE(verdicts[id_r].second.find("ends in .13"), std::string::npos) << verdicts[id_r].second;

  ASSERT_EQ(Service("GET", "/rest/sendData").status, 200);  // learns the verdicts
  HttpAnswer invalid = Service("GET", "/rest/receipt/invalid/list");
  auto list = ParseJson(invalid.body);
  ASSERT_TRUE(list) << invalid.body;
  std::map<std::string, std::string> listed;
  for (const JsonNode& row : list->Root().Elements())
    listed[Field(row, "id")] = Field(row, "errorMsg");
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{id_b, verdicts[id_b].second},
                                                        {id_r, verdicts[id_r].second}}));

  // The restarted pair still works together: keys open, and the lottery goes on without repeats.
  JsonDocument d = PostSale(sale);
  EXPECT_EQ(Field(d.Root(), "status"), "SUCCESS");
  EXPECT_TRUE(lotteries.insert(Field(d.Root(), "lottery")).second);
  ExpectQrTextReadsAs(d.Root());

  // The rule that rejected the sale of 10.13 is lifted: the operator resends it, the sandbox
  // confirms it and keeps both verdicts, and the next pass learns that and deletes the row.
  StartSandbox({"--reject-total-suffix", ""});
  StartService();
  HttpAnswer resent = Service("GET", "/rest/receipt/invalid/send/" + id_r);
  EXPECT_EQ(resent.status, 200) << resent.body;
  EXPECT_EQ(VerdictHistory(id_r), (std::vector<std::string>{"1 rejected", "3 confirmed"}));
  // Two passes at the least (the restart makes one of its own): the last sale is sent, then
  // confirmed and deleted with the resent one.
  ASSERT_EQ(Service("GET", "/rest/sendData").status, 200);
  ASSERT_EQ(Service("GET", "/rest/sendData").status, 200);

  // The confirmed rows are gone; the tampered one stays rejected.
  service_.reset();
  auto db = OpenShopDatabase();
  ASSERT_TRUE(db);
  auto rows = db->Select<db::ReceiptEntity>();
  ASSERT_TRUE(rows);
  std::set<std::string> left;
  for (const auto& r : *rows) left.insert(r.Id);
  EXPECT_EQ(left, (std::set<std::string>{id_b}));
}

}  // namespace
}  // namespace kvitra
