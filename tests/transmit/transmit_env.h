// A registered terminal on SQLite with its HTTP API, against fake central and identity servers.
// Stored receipt rows are inserted directly; their data is opaque Base64 text.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "db/entities.h"
#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/http_test_client.h"
#include "support/key_material.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "transmit/receipt_rows.h"
#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/http_server.h"
#include "web/middleware.h"
#include "web/routes.h"

namespace kvitra::testing {

using namespace std::chrono_literals;

// One JsonReceipt (or check item) as the central server received it.
struct SentItem {
  // A text field missing from the JSON stays empty here, the same as one sent empty. Only keys can
  // tell the two apart.
  std::string id, merchantTin, macAddress, ipAddress, receipt, checksum;
  int64_t flag = 0, tryNum = 0;
  std::vector<std::string> keys;  // in the order sent
};

// Reading never fails: each field has a fallback, so a malformed item shows up as a wrong value in
// the test that compares it.
inline SentItem ReadItem(const JsonNode& n) {
  SentItem item;
  item.keys = n.Keys();
  auto text = [&](const char* key) {
    const JsonNode* v = n.Find(key);
    return v ? v->StringValue() : std::string();
  };
  auto number = [&](const char* key) -> int64_t {
    const JsonNode* v = n.Find(key);
    // A missing number gives 0 and one that is no int64 gives -1, so a badly typed flag is not
    // mistaken for an absent one.
    return v ? v->AsInt64(key).value_or(-1) : 0;
  };
  item.id = text("id");
  item.merchantTin = text("merchantTin");
  item.macAddress = text("macAddress");
  item.ipAddress = text("ipAddress");
  item.receipt = text("receipt");
  item.checksum = text("checksum");
  item.flag = number("flag");
  item.tryNum = number("tryNum");
  return item;
}

// The items of a JSON array body (a single object counts as one item).
inline std::vector<SentItem> Items(const std::string& body) {
  auto doc = ParseJson(body);
  EXPECT_TRUE(doc) << body;
  // EXPECT only records the failure and carries on, so this return keeps Root() from being used on
  // a failed parse.
  if (!doc) return {};
  if (doc->Root().IsObject()) return {ReadItem(doc->Root())};
  std::vector<SentItem> items;
  for (const JsonNode& n : doc->Root().Elements()) items.push_back(ReadItem(n));
  return items;
}

class TransmitTest : public ::testing::Test {
 protected:
  using FakeCentral = FakeCentralServer;

  void SetUp() override {
    transport_ = dir_.Write("transport.der", km_.transport_der);
    Start();
    Register();
  }
  void TearDown() override {
    server_.reset();
    state_.reset();
    log::SetLevel(log::Level::kInfo);
  }

  // Options the tests start the service with: short client limits, pages that cut batches.
  static web::AppOptions TestOptions() {
    web::AppOptions options;
    options.transmission_client.total_timeout = 1s;
    options.standard_client.total_timeout = 2s;
    options.transmission.page_rows = 70;
    return options;
  }

  // A service over the working folder (a restart keeps what it stored).
  void Start(web::AppOptions options = TestOptions(), std::string vesko = {},
             std::string general = {}) {
    // The running service is taken down before the settings are rewritten and before a second
    // state is built over the same folder.
    server_.reset();
    state_.reset();
    // An empty vesko selects the fake central server. The text in general lands inside the
    // [General] section, so each line in it must end with a newline, or the [auth] heading would
    // be glued to its last line.
    const std::string ini = dir_.Write(
        "kvitra.ini", "[General]\nveskoUrl=" + (vesko.empty() ? central_.BaseUrl() : vesko) +
                          "\nworkDir=" + dir_.str() + "\ntransportKeyFile=" + transport_ + "\n" +
                          general + "[auth]\nurl=" + identity_.BaseUrl() +
                          "\nrealm=" + identity_.Realm() + "\nclientId=kvitra-pos\n" +
                          "[db]\ndriver=QSQLITE\nname=kvitra.db\n");
    state_ =
        std::make_unique<web::AppState>(clock_, SettingsSource::ForFile(ini), dir_.str(), options);
    web::ServerOptions so;
    so.clock = &clock_;
    server_ = std::make_unique<web::HttpServer>(so);
    server_->Use(web::BodyDump(web::HandleErrorDump));
    web::InitRoute(*server_, *state_);
    // Port 0 lets the system pick a free port, which Call then asks for through Port(). A failed
    // ASSERT leaves only Start, not the test that called it.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }

  // Keys and a configuration record as a registration leaves them.
  void Register() {
    ASSERT_TRUE(state_->keys.SetMasterKey(km_.master.id, km_.master.enced_key, km_.master.key_hash,
                                          km_.master.encedHash));
    ASSERT_TRUE(state_->keys.SetWorkingKey(km_.working.id, km_.working.enced_key,
                                           km_.working.key_hash, km_.working.encedHash));
    ConfigRecord& record = state_->config.GetConfig();
    record.With([](Config& c) {
      c.PosID = 1001;
      c.PosNo = "10001";
      c.Username = "pos-user";
      c.Password = "pos-secret";
    });
    ASSERT_TRUE(record.Write());
  }

  std::shared_ptr<db::Database> Db() {
    auto db = state_->database.GetDatabase();
    EXPECT_TRUE(db) << db.error().message;
    return *db;
  }

  // A stored row as the pipeline leaves it: pending, created a minute ago.
  db::ReceiptEntity Row(std::string id, int32_t flag = transmit::kSaleFlag) {
    db::ReceiptEntity row;
    row.Id = std::move(id);
    row.MerchantTin = "000012345678";
    // Built from row.Id, since id has already been moved from. The data differs for each id, and
    // the checksum is taken over the Base64 text, not over the bytes it encodes.
    row.Data = Base64Encode("receipt data of " + row.Id);
    row.Checksum = HashMD5Hex(row.Data);
    row.Flag = flag;
    // Ages follow the manual clock, not the real time.
    row.CreatedDate = clock_.Now() - 1min;
    return row;
  }
  void Insert(db::ReceiptEntity row) { ASSERT_TRUE(Db()->Insert(row)); }
  // `n` pending sale rows with ids <prefix>00000 upwards.
  void InsertPending(int n, std::string_view prefix = "A") {
    std::vector<db::ReceiptEntity> rows;
    // InsertPending(3) gives A00000, A00001 and A00002. The zero padding makes text order equal
    // number order up to 100,000 rows, which suits the sorting by id in AllRows.
    for (int i = 0; i < n; ++i) rows.push_back(Row(fmt::format("{}{:05}", prefix, i)));
    ASSERT_TRUE(Db()->InsertBatch(rows));
  }
  std::vector<db::ReceiptEntity> AllRows() {
    db::Query q;
    q.order_by = "\"id\"";
    auto rows = Db()->Select<db::ReceiptEntity>(q);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<db::ReceiptEntity>{});
  }
  std::optional<db::ReceiptEntity> Find(const std::string& id) {
    auto row = Db()->First<db::ReceiptEntity>(db::Query("\"id\" = ?", {id}));
    // A failed query also ends here, so an empty result does not prove that the row is absent.
    if (!row) return std::nullopt;
    return *row;
  }

  HttpAnswer Call(std::string_view method, std::string_view target, std::string body = {}) {
    HttpTestClient client(server_->Port());
    HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.Request(method, target, std::move(body), headers);
  }
  static std::string Message(const HttpAnswer& a) {
    auto doc = ParseJson(a.body);
    // An answer without a message comes back as its whole body in angle brackets, so a failed
    // comparison shows what was really sent.
    if (!doc || !doc->Root().Find("message")) return "<" + a.body + ">";
    return doc->Root().Find("message")->StringValue();
  }

  // Ids of every batch the central server received, batch by batch.
  std::vector<std::vector<std::string>> SentBatches(std::string_view path = FakeCentral::kReceipt) {
    std::vector<std::vector<std::string>> batches;
    // One request is one batch, so the outer size counts requests and the inner size counts
    // receipts.
    for (const RecordedRequest& r : central_.Requests(path)) {
      std::vector<std::string> ids;
      for (const SentItem& item : Items(r.body)) ids.push_back(item.id);
      batches.push_back(std::move(ids));
    }
    return batches;
  }

  // Members are destroyed in reverse order, so the fakes, the folder and the clock outlive the
  // state and server that use them. Keep server_ after state_.
  FakeCentralServer central_;
  FakeIdentityServer identity_;
  TempDir dir_;
  KeyMaterial km_ = MakeKeyMaterial();
  std::string transport_;
  ManualClock clock_;
  std::unique_ptr<web::AppState> state_;
  std::unique_ptr<web::HttpServer> server_;
};

}  // namespace kvitra::testing
