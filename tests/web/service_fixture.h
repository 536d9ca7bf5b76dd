// The service over HTTP on 127.0.0.1 with its shared state, against fake central and
// identity servers, on SQLite in a temporary working folder; registration through its own API.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/log.h"
#include "support/fake_central_server.h"
#include "support/fake_identity_server.h"
#include "support/http_test_client.h"
#include "support/key_material.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/http_server.h"
#include "web/middleware.h"
#include "web/origin_guard.h"
#include "web/routes.h"

namespace kvitra::web::testing {

// 14 December 2026 at noon UTC: day number 09839 in every zone the tests run in.
inline const TimePoint kDay =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(12);

using kvitra::testing::FakeCentralServer;
using kvitra::testing::HttpAnswer;
using kvitra::testing::HttpTestClient;
using kvitra::testing::IssuedKey;

// The "message" of a JSON answer, or the body in angle brackets when it has none.
inline std::string Message(const HttpAnswer& a) {
  auto doc = ParseJson(a.body);
  if (!doc || !doc->Root().Find("message")) return "<" + a.body + ">";
  return doc->Root().Find("message")->StringValue();
}

struct TerminalAnswers {
  std::string pos_no = "10000123";
  // The merchant's own customer row carries its VAT status for its own sub-receipts.
  std::string merchants = R"([{"tin":"12345678901","name":"Дэлгүүр","vatPayer":true,)"
                          R"("customers":[{"tin":"12345678901","name":"Дэлгүүр","vatPayer":true},)"
                          R"({"tin":"123456789012","name":"Түрээслэгч"}]}])";
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = dir_.Write("transport.der", km_.transport_der);
    Answer(Answers());
    Start();
  }

  void TearDown() override { log::SetLevel(log::Level::kInfo); }

  // What the terminal is told at registration; a test family may tell it other things.
  virtual TerminalAnswers Answers() const { return {}; }

  // What the central server answers to registration, refresh and the merchants update.
  void Answer(const TerminalAnswers& t) {
    central_.SetJson(FakeCentralServer::kCreate,
                     R"({"id":1001,"no":")" + t.pos_no + R"(","masterKey":)" +
                         kvitra::testing::KeyDataJson(km_.master) +
                         R"(,"username":"pos-user","password":"pos-secret",)"
                         R"("operatorName":"Оператор","operatorTIN":"7654321"})");
    central_.SetJson(FakeCentralServer::kGetConfig, ConfigAnswer(km_.working, t.pos_no));
    central_.SetJson(FakeCentralServer::kGetMerchants, t.merchants);
  }

  static std::string ConfigAnswer(const IssuedKey& working, std::string_view pos_no = "10001") {
    return R"({"posId":1001,"no":")" + std::string(pos_no) + R"(","workingKey":)" +
           kvitra::testing::KeyDataJson(working) +
           R"(,"lotteries":[{"id":1,"prefix":"AA","startIndex":1000000,"endIndex":1009999},)"
           R"({"id":2,"prefix":"BB","startIndex":2000000}],)"
           R"("paymentTypes":[{"code":"CASH","name":"Бэлэн"},{"code":"CARD","name":"Карт"}]})";
  }

  // A service process over the working folder (a restart keeps what it stored).
  void Start(AppOptions options = {}, std::string vesko = {}) {
    server_.reset();
    state_.reset();
    const std::string ini = dir_.Write(
        "kvitra.ini", "[General]\nveskoUrl=" + (vesko.empty() ? central_.BaseUrl() : vesko) +
                          "\nworkDir=" + dir_.str() + "\ntransportKeyFile=" + transport_ +
                          "\n[auth]\nurl=" + identity_.BaseUrl() + "\nrealm=" + identity_.Realm() +
                          "\nclientId=kvitra-pos\n" + db_section_);
    state_ = std::make_unique<AppState>(clock_, SettingsSource::ForFile(ini), dir_.str(), options);
    ServerOptions so;
    so.clock = &clock_;
    server_ = std::make_unique<HttpServer>(so);
    server_->Use(BodyDump(HandleErrorDump));
    server_->Use(OriginGuard(state_->settings, {.listen_host = "127.0.0.1"}));
    InitRoute(*server_, *state_);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }

  HttpAnswer Call(std::string_view method, std::string_view target, std::string body = {},
                  const kvitra::testing::HeaderList& headers = {}) {
    HttpTestClient client(server_->Port());
    kvitra::testing::HeaderList h = headers;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return client.Request(method, target, std::move(body), h);
  }
  HttpAnswer Create(std::string body, std::string token = "user-token") {
    return Call("POST", "/rest/create", std::move(body), {{"Authorization", token}});
  }

  // Registers and waits for the merchants update the refresh started.
  void Register() {
    HttpAnswer a = Create(R"({"operatorId": 7})");
    ASSERT_EQ(a.status, 200) << a.body;
    state_->tasks.Wait();
  }

  // The district of the sample sales, as a district update stores it.
  void StoreSampleDistrict() {
    auto db = state_->database.GetDatabase();
    ASSERT_TRUE(db);
    db::DistrictCodeEntity district{"3401", "Улаанбаатар, Баянгол"};
    ASSERT_TRUE((*db)->Insert(district));
  }

  // The settings' database; a test family may name another before SetUp.
  std::string db_section_ = "[db]\ndriver=QSQLITE\nhost=\nname=kvitra.db\n";
  kvitra::testing::FakeCentralServer central_;
  kvitra::testing::FakeIdentityServer identity_;
  kvitra::testing::TempDir dir_;
  kvitra::testing::KeyMaterial km_ = kvitra::testing::MakeKeyMaterial();
  std::string transport_;
  kvitra::testing::ManualClock clock_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace kvitra::web::testing
