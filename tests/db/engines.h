// Shared set-up of the database tests: the same cases run on SQLite and on throwaway
// PostgreSQL and MariaDB servers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/database.h"
#include "support/db_servers.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace kvitra::testing {

enum class TestEngine { kSqlite, kPostgres, kMariaDb };

inline std::string EngineName(const ::testing::TestParamInfo<TestEngine>& info) {
  switch (info.param) {
    case TestEngine::kSqlite:
      return "SQLite";
    case TestEngine::kPostgres:
      return "PostgreSQL";
    case TestEngine::kMariaDb:
      return "MariaDB";
  }
  return "unknown";
}

#define KVITRA_ALL_ENGINES                                    \
  ::testing::Values(::kvitra::testing::TestEngine::kSqlite,   \
                    ::kvitra::testing::TestEngine::kPostgres, \
                    ::kvitra::testing::TestEngine::kMariaDb), \
      ::kvitra::testing::EngineName

// Settings of a fresh, empty database on the engine (a new file in `dir` for SQLite).
inline Result<DbSettings> FreshDatabase(TestEngine e, const std::string& dir) {
  if (e == TestEngine::kSqlite) {
    DbSettings s;
    s.Driver = "QSQLITE";
    s.Name = "pos.db";
    (void)dir;
    return s;
  }
  auto server = e == TestEngine::kPostgres ? Postgres() : MariaDb();
  if (!server) return Fail(server.error());
  return (*server)->NewDatabase();
}

class EngineTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    auto s = FreshDatabase(GetParam(), dir_.str());
    ASSERT_TRUE(s) << s.error().message;
    settings_ = *s;
    // Statement log entries are collected instead of flooding the test output.
    options_.log.sink = [this](std::string_view entry) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(entry);
    };
  }
  std::vector<std::string> LogEntries() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  Result<std::shared_ptr<db::Database>> Open() {
    auto d = db::DialectFor(settings_, dir_.str());
    if (!d) return Fail(d.error());
    return db::Database::Open(*d, options_);
  }
  bool sqlite() const { return GetParam() == TestEngine::kSqlite; }

  TempDir dir_;
  DbSettings settings_;
  db::DatabaseOptions options_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A kvitra.ini in `dir` naming `db` as the database; returns its path.
inline std::string WriteIni(const TempDir& dir, const DbSettings& db, const std::string& work_dir) {
  return dir.Write("kvitra.ini", "[General]\nworkDir=" + work_dir + "\n[db]\ndriver=" + db.Driver +
                                     "\nhost=" + db.Host + "\nport=" + std::to_string(db.Port) +
                                     "\nname=" + db.Name + "\nuser=" + db.User +
                                     "\npass=" + db.Pass + "\n");
}

// Stops the servers when the test program ends.
class DbServersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { StopDbServers(); }
};

}  // namespace kvitra::testing
