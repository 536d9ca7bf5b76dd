#include "support/service_process.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "support/http_test_client.h"
#include "support/sample_receipts.h"

namespace kvitra::testing {

ServiceProcess::ServiceProcess(std::string binary, ServiceOptions options)
    : binary_(std::move(binary)), options_(std::move(options)) {
  work_dir_ = options_.work_dir.empty() ? dir_.str() : options_.work_dir;
  dir_.Write("transport.der", keys_.transport_der);
  central_.SetJson(FakeCentralServer::kCreate,
                   R"({"id":1001,"no":"10000123","masterKey":)" + KeyDataJson(keys_.master) +
                       R"(,"username":"pos-user","password":"pos-secret",)"
                       R"("operatorName":"Оператор","operatorTIN":"7654321"})");
  central_.SetJson(
      FakeCentralServer::kGetConfig,
      R"({"posId":1001,"no":"10000123","workingKey":)" + KeyDataJson(keys_.working) +
          R"(,"lotteries":[{"id":1,"prefix":"AA","startIndex":1000000,"endIndex":1009999},)"
          R"({"id":2,"prefix":"BB","startIndex":2000000}],)"
          R"("paymentTypes":[{"code":"CASH","name":"Бэлэн"},{"code":"CARD","name":"Карт"}]})");
  central_.SetJson(FakeCentralServer::kGetMerchants, SampleMerchantsJson());
}

ServiceProcess::~ServiceProcess() { Kill(); }

std::string ServiceProcess::WriteSettings() {
  return dir_.Write(
      "kvitra.ini",
      fmt::format(
          "[General]\nveskoUrl={}\nworkDir={}\ntransportKeyFile={}\n"
          "[auth]\nurl={}\nrealm={}\nclientId=kvitra-pos\n"
          "[db]\n{}"
          "[http]\nhost=127.0.0.1\nport={}\n",
          central_.BaseUrl(), work_dir_, (dir_.path() / "transport.der").string(),
          identity_.BaseUrl(), identity_.Realm(),
          options_.db_section.empty() ? "driver=QSQLITE\nname=kvitra.db\n" : options_.db_section,
          port_));
}

Status ServiceProcess::Start() {
  Kill();
  // A fresh port each time: another program may have taken the last one meanwhile.
  port_ = static_cast<uint16_t>(FreePort());
  settings_path_ = WriteSettings();
  program_.emplace(std::vector<std::string>{binary_}, dir_.str(),
                   SpawnOptions{.env = options_.env,
                                .output_dir = options_.output_in_work_dir ? work_dir_ : ""});
  if (!program_->WaitForOutput("Kvitra bound address") || !WaitForPort(port_)) {
    return Fail("the program did not come up:\n" + Output());
  }
  return {};
}

void ServiceProcess::Kill() {
  if (!program_) return;
  // Must be read before the reset, which deletes the output files.
  last_output_ = program_->Stdout() + program_->Stderr();
  program_.reset();  // SIGKILL, then waits for it
}

bool ServiceProcess::Running() { return program_ && program_->Running(); }

std::string ServiceProcess::Output() const {
  return program_ ? program_->Stdout() + program_->Stderr() : last_output_;
}

Status ServiceProcess::Register() {
  HttpTestClient client(port_);
  HttpAnswer a =
      client.Request("POST", "/rest/create", R"({"operatorId":7})",
                     {{"Content-Type", "application/json"}, {"Authorization", "user-token"}});
  if (a.status != 200) return Fail(fmt::format("registration: {} {}{}", a.status, a.body, a.error));
  // The merchants arrive in a task of their own after the answer; receipts need them.
  auto state = OpenState();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto db = state->database.GetDatabase();
    if (!db) return Fail(db.error());
    auto merchants = (*db)->Count<db::MerchantEntity>();
    // A failed count is treated like zero merchants and tried again until the deadline, whereas
    // failing to get the database ends the wait at once.
    if (merchants && *merchants > 0) return {};
    if (std::chrono::steady_clock::now() > deadline) return Fail("no merchants after registration");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status ServiceProcess::MarkDelivered() {
  if (Running()) return Fail("the program is running");
  auto state = OpenState();
  // The district code of the sample sales, as the district update after a send pass brings it
  // (the pass at start may have brought it already).
  auto db = state->database.GetDatabase();
  if (!db) return Fail(db.error());
  // The code has to match districtCode in TypicalSaleJson; the upsert copes with a row that is
  // already there.
  db::DistrictCodeEntity district{"3401", "Улаанбаатар, Баянгол"};
  if (auto r = (*db)->Upsert(district); !r) return Fail(r.error());
  ConfigRecord& record = state->config.GetConfig();
  record.With([&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
  // With changes only the record held by this local state; without Write the change would be lost
  // on return.
  return record.Write();
}

std::unique_ptr<web::AppState> ServiceProcess::OpenState() {
  return std::make_unique<web::AppState>(clock_, SettingsSource::ForFile(settings_path_),
                                         dir_.str());
}

}  // namespace kvitra::testing
