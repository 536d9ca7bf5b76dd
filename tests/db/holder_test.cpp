/*
 * Checks how DatabaseHolder turns a settings file into one shared database handle. The cases write
 * kvitra.ini through WriteIni into a TempDir, build a holder over it and judge the result of
 * GetDatabase. A successful open is kept and handed out again, while a failed one leaves the
 * holder free to try once more. The server cases also stop and start PostgreSQL around the calls,
 * so their order of steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/database.h"
#include "db/engines.h"
#include "support/process.h"

namespace kvitra::db {
namespace {

using testing::TempDir;
using testing::WriteIni;

DbSettings Sqlite(std::string name = "pos.db") {
  DbSettings s;
  s.Driver = "QSQLITE";
  s.Name = std::move(name);
  return s;
}

TEST(GetDatabase, UnknownDriversAreRefusedWithTheirName) {
  TempDir dir;
  // Driver names must match exactly: "qsqlite" is refused although "QSQLITE" opens. The empty name
  // yields a message that starts with the space before "driver".
  for (std::string driver : {"qsqlite", "", "sqlite3", "QPSQL7", "qmysql"}) {
    DbSettings s = Sqlite();
    s.Driver = driver;
    DatabaseHolder holder(SettingsSource::ForFile(WriteIni(dir, s, dir.str())));
    auto db = holder.GetDatabase();
    ASSERT_FALSE(db) << driver;
    EXPECT_EQ(db.error().message, driver + " driver is not supported");
  }
}

TEST(GetDatabase, ManyCallersGetOneHandleAndLaterSettingsChangesAreIgnored) {
  TempDir dir;
  const std::string ini = WriteIni(dir, Sqlite(), dir.str());
  DatabaseHolder holder(SettingsSource::ForFile(ini));
  std::vector<std::shared_ptr<Database>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The vector already has
    // its eight slots, so each thread writes its own without a lock.
    threads.emplace_back([&, i] {
      auto db = holder.GetDatabase();
      ASSERT_TRUE(db) << db.error().message;
      got[i] = *db;
    });
  }
  for (auto& t : threads) t.join();
  // Comparing shared pointers compares addresses, so this proves one Database object, not eight
  // equal ones.
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pos.db"));

  // Once the handle exists the settings are not read again.
  std::filesystem::remove(ini);
  auto again = holder.GetDatabase();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got.front());
}

TEST(GetDatabase, AFailedOpenIsNotKept) {
  TempDir dir;
  const std::string work = (dir.path() / "missing").string();
  DatabaseHolder holder(SettingsSource::ForFile(WriteIni(dir, Sqlite(), work)));
  // The work folder does not exist yet, so SQLite cannot create its file there. The same holder
  // must succeed once the folder is made.
  EXPECT_FALSE(holder.GetDatabase());
  std::filesystem::create_directory(work);
  auto db = holder.GetDatabase();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(work) / "pos.db"));
}

TEST(GetDatabase, AnUnreachableServerFailsAndRecoversWhenItComesBack) {
  auto server = testing::Postgres();
  ASSERT_TRUE(server) << server.error().message;
  auto settings = (*server)->NewDatabase();
  ASSERT_TRUE(settings) << settings.error().message;
  TempDir dir;
  DatabaseHolder holder(SettingsSource::ForFile(WriteIni(dir, *settings, dir.str())));

  ASSERT_TRUE((*server)->Stop());
  auto down = holder.GetDatabase();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("127.0.0.1"), std::string::npos) << down.error().message;

  ASSERT_TRUE((*server)->Start());
  auto up = holder.GetDatabase();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE((*up)->Count<ReceiptEntity>());

  // A restart while the handle is open: each pooled connection may fail once on the break, after
  // that every call succeeds again.
  ASSERT_TRUE((*server)->Stop());
  ASSERT_TRUE((*server)->Start());
  for (int i = 0; i < 16; ++i) (*up)->Count<ReceiptEntity>().IgnoreError();
  for (int i = 0; i < 16; ++i) {
    auto n = (*up)->Count<ReceiptEntity>();
    EXPECT_TRUE(n) << n.error().message;
  }
}

TEST(GetDatabase, SqlServerSettingsReachTheFreeTdsDriver) {
  // No SQL Server runs here: the driver must accept the connection string and fail to connect.
  DbSettings s;
  s.Driver = "QSQLSERVER";
  s.Host = "127.0.0.1";
  s.Port = testing::FreePort();
  // The space in the name, like the awkward user and password, tests quoting on the way to the
  // driver.
  s.Name = "pos db";
  s.User = testing::kAwkwardUser;
  s.Pass = testing::kAwkwardPassword;
  TempDir dir;
  DatabaseHolder holder(SettingsSource::ForFile(WriteIni(dir, s, dir.str())));
  auto db = holder.GetDatabase();
  ASSERT_FALSE(db);
  // The driver's own tag in the message shows that the failure came from FreeTDS and not from an
  // earlier check of the settings.
  EXPECT_NE(db.error().message.find("[FreeTDS]"), std::string::npos) << db.error().message;
}

}  // namespace
}  // namespace kvitra::db
