// End-to-end tests of stopping the service: a stop signal lets running requests answer, ends
// the background work and closes the database before the process exits with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "main/kvitra_binary.h"
#include "support/fake_central_server.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::BackgroundProcess;
using testing::FakeAnswer;
using testing::FakeCentralServer;
using testing::TempDir;

using testing::kBinary;

// The ini text for a program bound to loopback on the given port. The work folder is the test's
// own directory, where the tests then look for kvitra.db and its log.
std::string Settings(const TempDir& dir, int port, const std::string& central_url) {
  return "[General]\nworkDir = " + dir.str() + "\nveskoUrl = " + central_url +
         "\n[db]\ndriver = QSQLITE\nname = kvitra.db\n[http]\nhost = 127.0.0.1\nport = " +
         std::to_string(port) + "\n";
}

// The write-ahead log exists while the database is open and is folded back into the file
// when its last connection closes.
bool WaitForOpenDatabase(const TempDir& dir) {
  // 500 tries 20 ms apart, about 10 seconds in all; then false, so the caller can fail with the
  // program's output.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(dir.path() / "kvitra.db-wal")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ShutdownTest, SigtermAnswersTheRunningRequestThenClosesTheDatabase) {
  TempDir dir;
  FakeCentralServer central;
  std::promise<void> released;
  // A shared future can be copied into the handler below, which a plain future cannot.
  std::shared_future<void> release = released.get_future().share();
  central.SetHandler(std::string(FakeCentralServer::kUserOperators),
                     [release](const testing::RecordedRequest&) {
                       // Holds the central server's answer, and with it the client's request,
                       // until the test releases it. The limit lets the handler return even if
                       // that never happens.
                       release.wait_for(std::chrono::seconds(20));
                       return FakeAnswer::Json("[{\"id\":7}]");
                     });
  const int port = testing::FreePort();
  dir.Write("kvitra.ini", Settings(dir, port, central.BaseUrl()));
  BackgroundProcess service({kBinary}, dir.str());
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  // The database must be open before the signal; otherwise the missing log at the end would prove
  // nothing about closing it.
  ASSERT_TRUE(WaitForOpenDatabase(dir)) << service.Stdout();

  testing::HttpAnswer answer;
  // On a thread of its own, since the request blocks until the handler is released. The answer is
  // read only after the join.
  std::thread client([&] {
    answer = testing::HttpTestClient(uint16_t(port))
                 .Request("GET", "/rest/operators", {}, {{"Authorization", "Bearer t"}});
  });
  // Once the central server has the request, the signal is sure to fall while it is running.
  ASSERT_TRUE(central.WaitForCount(FakeCentralServer::kUserOperators, 1));
  service.Signal(SIGTERM);
  // Released only after the stop is announced, so the 200 comes from a program that is already
  // stopping.
  EXPECT_TRUE(service.WaitForOutput("Kvitra stopping: signal 15")) << service.Stdout();
  released.set_value();
  client.join();
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "[{\"id\":7}]");

  EXPECT_EQ(service.WaitForExit(), 0) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("Kvitra stopped"), std::string::npos) << service.Stdout();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kvitra.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "kvitra.db"));
}

TEST(ShutdownTest, InterruptFromTheConsoleStopsTheSameWay) {
  TempDir dir;
  const int port = testing::FreePort();
  // This test sends no request that needs a central server, so the URL names none of the test's
  // own.
  dir.Write("kvitra.ini", Settings(dir, port, "http://127.0.0.1:1/"));
  BackgroundProcess service({kBinary}, dir.str());
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  ASSERT_TRUE(WaitForOpenDatabase(dir)) << service.Stdout();
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitForExit(), 0) << service.Stdout() << service.Stderr();
  EXPECT_NE(service.Stdout().find("Kvitra stopping: signal 2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kvitra.db-wal"));
}

}  // namespace
}  // namespace kvitra
