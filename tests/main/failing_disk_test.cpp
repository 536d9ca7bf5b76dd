// The built program on a disk that fills up, and on one whose flushes fail: it stays up, refuses
// in plain words, reports DOWN, never stores (or sends) a receipt it answered ERROR, loses no
// receipt it answered SUCCESS, and takes sales again once the disk is sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/entities.h"
#include "main/kvitra_binary.h"
#include "support/http_test_client.h"
#include "support/receipt_answer.h"
#include "support/sample_receipts.h"
#include "support/service_process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::HttpAnswer;
using testing::HttpTestClient;
using testing::ServiceProcess;

using testing::kBinary;

using Posted = testing::ReceiptAnswer;

Posted PostKeyedSale(HttpTestClient& client, const std::string& key) {
  return testing::ReadReceiptAnswer(
      client.Request("POST", "/rest/receipt", testing::TypicalSaleJson(),
                     {{"Content-Type", "application/json"}, {"Idempotency-Key", key}}));
}

// The health report's status code and its reasons in one text.
std::pair<int, std::string> HealthOf(HttpTestClient& client) {
  HttpAnswer a = client.Request("GET", "/rest/health");
  return {a.status, a.body};
}

// Registered, with a recent delivery; stopped.
void PrepareDelivered(ServiceProcess& service) {
  ASSERT_TRUE(service.Start()) << service.Output();
  ASSERT_TRUE(service.Register()) << service.Output();
  service.Kill();
  ASSERT_TRUE(service.MarkDelivered());
}

std::set<std::string> StoredReceiptIds(ServiceProcess& service) {
  auto state = service.OpenState();
  auto db = state->database.GetDatabase();
  EXPECT_TRUE(db) << db.error().message;
  std::set<std::string> ids;
  if (!db) return ids;
  auto integrity = (*db)->Run([](db::Session& s) {
    return s.QueryText("PRAGMA integrity_check", {}, 1, db::Location::current());
  });
  EXPECT_TRUE(integrity && integrity->size() == 1 && integrity->front().front() == "ok");
  auto rows = (*db)->Select<db::ReceiptEntity>();
  EXPECT_TRUE(rows) << rows.error().message;
  if (rows)
    for (const db::ReceiptEntity& r : *rows) ids.insert(r.Id);
  return ids;
}

TEST(FailingDiskTest, FullDiskRefusesPlainlyAndSalesResumeOnceFreed) {
  auto disk = testing::SmallDisk::Mount(16 << 20);
  if (!disk) GTEST_SKIP() << disk.error().message;
  // Console output on the full disk too: a log line that cannot be written ends nothing.
  ServiceProcess service(kBinary, {.work_dir = (*disk)->path(), .output_in_work_dir = true});
  PrepareDelivered(service);
  ASSERT_TRUE(service.Start()) << service.Output();
  HttpTestClient client(service.Port());
  std::vector<Posted> answers;
  answers.push_back(PostKeyedSale(client, "before"));
  ASSERT_EQ(answers.back().status, 200) << answers.back().body;

  ASSERT_TRUE((*disk)->Fill());
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(PostKeyedSale(client, "full-" + std::to_string(i)));
    const Posted& p = answers.back();
    ASSERT_NE(p.status, 0) << "no answer: the program ended\n" << service.Output();
    if (p.status == 200) continue;  // the database log still had room
    testing::ExpectServiceFailure(p);
    EXPECT_EQ(p.receipt_status, "ERROR") << p.body;
    ++refused;
  }
  EXPECT_GT(refused, 0);
  auto [down, reasons] = HealthOf(client);
  EXPECT_EQ(down, 503) << reasons;
  EXPECT_NE(reasons.find("free in the working folder"), std::string::npos) << reasons;
  EXPECT_TRUE(service.Running());

  (*disk)->Free();
  answers.push_back(PostKeyedSale(client, "after"));
  EXPECT_EQ(answers.back().status, 200) << answers.back().body;
  auto [up, report] = HealthOf(client);
  EXPECT_EQ(up, 200) << report;
  service.Kill();

  const std::set<std::string> stored = StoredReceiptIds(service);
  for (const Posted& p : answers) {
    if (p.status == 200) {
      EXPECT_TRUE(stored.contains(p.id)) << "answered SUCCESS, not stored: " << p.id;
    } else if (!p.id.empty()) {
      EXPECT_FALSE(stored.contains(p.id)) << "answered ERROR, stored: " << p.id;
    }
  }
}

long ReadSyncCount(const std::string& file) {
  std::ifstream in(file);
  long n = 0;
  in >> n;
  return n;
}

// Waits for the start-up send pass and the work it starts to finish: no flush for a while.
void WaitUntilNoFlushes(ServiceProcess& service, const std::string& count_file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.Output().find("receipts sending process") == std::string::npos &&
         service.Output().find("schedule error") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  long last = -1;
  for (int quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
    const long now = ReadSyncCount(count_file);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// The flush of the database log fails at the first, then the second, ... flush a receipt makes:
// whatever the step, a receipt answered ERROR is neither stored nor sent after a restart on a
// sound disk, and health is DOWN while writes are stopped.
TEST(FailingDiskTest, FailedFlushAtEachStepOfAReceiptLeavesNoErrorStored) {
  testing::TempDir files;
  const std::string control = (files.path() / "fail-from").string();
  const std::string count = (files.path() / "count").string();
  ServiceProcess service(
      kBinary, {.env = testing::WithFlushInterposer({"KVITRA_SYNC_FAIL_PATH=*-wal",
                                                     "KVITRA_SYNC_FAIL_CONTROL=" + control,
                                                     "KVITRA_SYNC_COUNT_FILE=" + count})});
  PrepareDelivered(service);

  std::vector<Posted> errors;
  std::set<std::string> answered;  // ids the till was given as issued, or as perhaps stored
  bool issued = false;
  for (int step = 1; step <= 6 && !issued; ++step) {
    SCOPED_TRACE("flush " + std::to_string(step) + " of the receipt fails");
    std::filesystem::remove(control);
    ASSERT_TRUE(service.Start()) << service.Output();
    WaitUntilNoFlushes(service, count);
    const long before = ReadSyncCount(count);
    std::ofstream(control) << before + step;
    HttpTestClient client(service.Port());
    Posted p = PostKeyedSale(client, "step-" + std::to_string(step));
    ASSERT_NE(p.status, 0) << service.Output();
    if (p.status == 200) {
      EXPECT_EQ(p.receipt_status, "SUCCESS");
      answered.insert(p.id);
      // Every flush of the receipt came before the failing one.
      issued = ReadSyncCount(count) < before + step;
    } else {
      testing::ExpectServiceFailure(p);
      auto [status, reasons] = HealthOf(client);
      EXPECT_EQ(status, 503) << reasons;
      EXPECT_NE(reasons.find("takes no writes"), std::string::npos) << reasons;
      if (p.receipt_status == "ERROR") {
        errors.push_back(p);
      } else {
        // Storing was not confirmed: the till is told so, with the way to learn the outcome.
        EXPECT_EQ(p.receipt_status, "UNKNOWN") << p.body;
        answered.insert(p.id);
        EXPECT_NE(p.message.find("/rest/receipt/" + p.id), std::string::npos) << p.message;
      }
    }
    service.Kill();
  }
  EXPECT_TRUE(issued) << "no step was late enough for the receipt to be issued";
  ASSERT_FALSE(errors.empty());

  // On a sound disk again, every stored row (and so every row a send pass sends) is one the
  // till was told about as issued or as perhaps stored; none answered ERROR, whatever the step
  // (a receipt that failed at its first step has no id to ask about).
  std::filesystem::remove(control);
  const std::set<std::string> stored = StoredReceiptIds(service);
  for (const std::string& id : stored) EXPECT_TRUE(answered.contains(id)) << "stored: " << id;
  ASSERT_TRUE(service.Start()) << service.Output();
  HttpTestClient client(service.Port());
  EXPECT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  std::string sent;
  for (const auto& r : service.Central().Requests(testing::FakeCentralServer::kReceipt))
    sent += r.body;
  for (const Posted& e : errors) {
    if (e.id.empty()) continue;
    EXPECT_FALSE(stored.contains(e.id)) << "answered ERROR, stored: " << e.id;
    EXPECT_EQ(sent.find(e.id), std::string::npos) << "answered ERROR, sent: " << e.id;
  }
}

}  // namespace
}  // namespace kvitra
