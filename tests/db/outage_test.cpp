// The service on PostgreSQL and MariaDB while the database server goes away: started while it is
// down, and stopped in the middle of a load. A failure of the database is the service's failure
// (503, plain words), never a verdict on a sale and never "not registered"; the stored
// registration is not overwritten; sales go on once the server is back, without a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/engines.h"
#include "support/receipt_answer.h"
#include "support/sample_receipts.h"
#include "web/service_fixture.h"

namespace kvitra {
namespace {

using testing::HttpAnswer;
using testing::ReceiptAnswer;
using testing::TestEngine;

class OutageTest : public web::testing::ServiceTest,
                   public ::testing::WithParamInterface<TestEngine> {
 protected:
  void SetUp() override {
    auto server = GetParam() == TestEngine::kPostgres ? testing::Postgres() : testing::MariaDb();
    ASSERT_TRUE(server) << server.error().message;
    server_db_ = *server;
    auto db = server_db_->NewDatabase();
    ASSERT_TRUE(db) << db.error().message;
    db_section_ = "[db]\ndriver=" + db->Driver + "\nhost=" + db->Host +
                  "\nport=" + std::to_string(db->Port) + "\nname=" + db->Name +
                  "\nuser=" + db->User + "\npass=" + db->Pass + "\n";
    web::testing::TerminalAnswers answers;
    answers.merchants = testing::SampleMerchantsJson();
    ServiceTest::SetUp();
    Answer(answers);
    clock_.Set(web::testing::kDay);
  }

  ReceiptAnswer Sale(std::string key = {}) {
    kvitra::testing::HeaderList headers;
    if (!key.empty()) headers.emplace_back("Idempotency-Key", std::move(key));
    return testing::ReadReceiptAnswer(
        Call("POST", "/rest/receipt", testing::TypicalSaleJson(), headers));
  }

  testing::DbServer* server_db_ = nullptr;
};

TEST_P(OutageTest, DatabaseGoneIsTheServicesFailureNeverAVerdict) {
  Register();
  StoreSampleDistrict();
  state_->config.GetConfig().With(
      [&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
  ASSERT_TRUE(state_->config.GetConfig().Write());
  ASSERT_EQ(Sale().status, 200);

  // Started while the server is down: not "not registered", and no second registration.
  ASSERT_TRUE(server_db_->Stop());
  Start();
  ReceiptAnswer down = Sale();
  testing::ExpectServiceFailure(down);
  EXPECT_EQ(down.receipt_status, "ERROR");
  EXPECT_TRUE(down.message.starts_with(kConfigUnreadableMessage)) << down.message;
  HttpAnswer health = Call("GET", "/rest/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find(std::string(kConfigUnreadableMessage) + "database unavailable"),
            std::string::npos)
      << health.body;
  EXPECT_EQ(health.body.find("not registered"), std::string::npos) << health.body;
  const size_t creates = central_.Count(testing::FakeCentralServer::kCreate);
  HttpAnswer again = Create(R"({"operatorId": 7})");
  EXPECT_EQ(again.status, 503) << again.body;
  EXPECT_NE(again.body.find("registering again would make"), std::string::npos) << again.body;
  EXPECT_EQ(central_.Count(testing::FakeCentralServer::kCreate), creates);

  ASSERT_TRUE(server_db_->Start());
  ASSERT_EQ(Sale().status, 200) << "no restart needed";

  // Stopped in the middle of a load: every sale is issued, or refused as the service's failure
  // (or told it may be stored), none refused as a fiscal verdict.
  std::atomic<bool> stop{false};
  std::vector<ReceiptAnswer> answers;
  std::thread load([&] {
    while (!stop) answers.push_back(Sale());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(server_db_->Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server_db_->Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  stop = true;
  load.join();
  answers.push_back(Sale());
  EXPECT_EQ(answers.back().status, 200) << answers.back().body;

  int refused = 0;
  for (const ReceiptAnswer& a : answers) {
    if (a.status == 200) continue;
    ++refused;
    testing::ExpectServiceFailure(a);
    EXPECT_TRUE(a.receipt_status == "ERROR" || a.receipt_status == "UNKNOWN") << a.body;
  }
  EXPECT_GT(refused, 0) << answers.size() << " sales, none met the outage";
  auto db = state_->database.GetDatabase();
  ASSERT_TRUE(db);
  auto rows = (*db)->Select<db::ReceiptEntity>();
  ASSERT_TRUE(rows) << rows.error().message;
  std::set<std::string> stored;
  for (const db::ReceiptEntity& r : *rows) stored.insert(r.Id);
  for (const ReceiptAnswer& a : answers) {
    if (a.status == 200) {
      EXPECT_TRUE(stored.contains(a.id)) << "issued, not stored: " << a.id;
    } else if (a.receipt_status == "ERROR" && !a.id.empty()) {
      EXPECT_FALSE(stored.contains(a.id)) << "refused, stored: " << a.id;
    }
  }

  // Keys that differ in letter case are two sales (MariaDB's usual collation made them one).
  ReceiptAnswer lower = Sale("Till7-Sale-0001");
  ReceiptAnswer upper = Sale("TILL7-SALE-0001");
  ASSERT_EQ(lower.status, 200) << lower.body;
  ASSERT_EQ(upper.status, 200) << upper.body;
  EXPECT_NE(lower.id, upper.id);
}

INSTANTIATE_TEST_SUITE_P(Servers, OutageTest,
                         ::testing::Values(TestEngine::kPostgres, TestEngine::kMariaDb),
                         testing::EngineName);

}  // namespace
}  // namespace kvitra
