// The built program's files under a flood of large refused requests: the log keeps a line for
// each but grows by little, and the log and database files are private whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "main/kvitra_binary.h"
#include "support/http_test_client.h"
#include "support/sample_receipts.h"
#include "support/service_process.h"

namespace kvitra {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestClient;
using testing::ServiceProcess;

using testing::kBinary;

// What the program has written about itself: its daily files and its console output.
uintmax_t LoggedBytes(const std::string& dir) {
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && (name.ends_with(".log") || name.starts_with("kvitra-proc-")))
      bytes += e.file_size();
  }
  return bytes;
}

fs::perms ModeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

TEST(LogBoundsTest, RefusedBodiesGrowTheLogByLittleAndFilesArePrivate) {
  ServiceProcess service(kBinary, {.output_in_work_dir = true});
  const mode_t umask_before = umask(0);  // the program inherits it
  auto started = service.Start();
  umask(umask_before);
  ASSERT_TRUE(started) << service.Output();
  HttpTestClient client(service.Port());
  // Both of these are answered with an error and dumped: a receipt refused with its whole
  // document in the answer, and a path that does not exist.
  const std::string huge(4 << 20, 'x');
  std::string receipt = testing::TypicalSaleJson();
  receipt.insert(receipt.find("\"Талх\"") + 1, huge);
  const std::string& dir = service.WorkDir();
  ASSERT_EQ(client.Request("GET", "/nope").status, 404);  // today's file exists from here on
  const uintmax_t before = LoggedBytes(dir);
  // Twenty in all; a few receipts, since reading one costs more than the log it writes.
  for (int i = 0; i < 20; ++i) {
    const bool sale = i % 5 == 0;
    auto a = sale ? client.Request("POST", "/rest/receipt", receipt,
                                   {{"Content-Type", "application/json"}})
                  : client.Request("POST", "/nope", huge, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(a.status, sale ? 400 : 404);
  }
  const uintmax_t grown = LoggedBytes(dir) - before;
  EXPECT_LT(grown, uintmax_t{2} << 20);
  EXPECT_NE(service.Output().find("bytes in all]"), std::string::npos);

  for (const auto& e : fs::directory_iterator(fs::path(dir) / "logs")) {
    EXPECT_EQ(ModeOf(e.path()) &
                  ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
              fs::perms::none)
        << e.path();
  }
  for (std::string name : {"kvitra.db", "kvitra.db-wal", "kvitra.db-shm"})
    EXPECT_EQ(ModeOf(fs::path(dir) / name), fs::perms::owner_read | fs::perms::owner_write) << name;
}

}  // namespace
}  // namespace kvitra
