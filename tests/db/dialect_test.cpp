#include "db/dialect.h"

#include <gtest/gtest.h>

#include "core/platform.h"
#include "db/entities.h"
#include "db/statement_log.h"

namespace kvitra::db {
namespace {

DbSettings Server(std::string driver) {
  DbSettings s;
  s.Driver = std::move(driver);
  s.Host = "db.local";
  s.Port = 4000;
  s.Name = "pos db";
  s.User = "kv user@x";
  s.Pass = "p@ss w:o/r?d;x='y'\\z}{";
  return s;
}

TEST(Dialect, EachDriverGetsItsEngineWithEveryValueQuotedForItsBackend) {
  struct Case {
    std::string driver;
    Engine engine;
    std::string backend, connection;
  };
  const Case cases[] = {
      {"QMYSQL", Engine::kMySql, "mysql",
       R"(host='db.local' port=4000 db='pos db' user='kv user@x' )"
       R"(password='p@ss w:o/r?d;x=\'y\'\\z}{' charset=utf8mb4)"},
      {"QSQLSERVER", Engine::kSqlServer, "odbc",
       "DRIVER={FreeTDS};SERVER={db.local};PORT=4000;DATABASE={pos db};UID={kv user@x};"
       "PWD={p@ss w:o/r?d;x='y'\\z}}{};TDS_Version=7.4;ClientCharset=UTF-8;"},
      {"QPSQL", Engine::kPostgres, "postgresql",
       "postgresql://kv%20user%40x:p%40ss%20w%3Ao%2Fr%3Fd%3Bx%3D%27y%27%5Cz%7D%7B@db.local:4000/"
       "pos%20db?connect_timeout=10"},
  };
  for (const auto& c : cases) {
    auto d = DialectFor(Server(c.driver), "/w");
    ASSERT_TRUE(d) << c.driver;
    EXPECT_EQ(d->engine, c.engine);
    EXPECT_EQ(d->backend, c.backend);
    EXPECT_EQ(d->connection, c.connection);
  }
}

TEST(Dialect, SqliteIsTheNamedFileInTheWorkingFolderWithSharedCache) {
  DbSettings s;
  s.Driver = "QSQLITE";
  s.Name = "pos.db";
  auto d = DialectFor(s, "/var/pos dir");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->file, JoinPath("/var/pos dir", "pos.db"));
  EXPECT_EQ(d->connection, "db=\"" + d->file + "\" shared_cache=true");
}

TEST(SqlBuilder, SqlServerStatementsComeFromTheSameDescriptions) {
  SqlBuilder b(Engine::kSqlServer);
  // Texts compare exactly, not in the server's usual case-blind way.
  EXPECT_EQ(b.CreateTable(SchemaOf<CustomerEntity>().def()),
            "CREATE TABLE \"customer\" (\"tin\" nvarchar(255) COLLATE Latin1_General_100_BIN2,"
            "\"merchanttin\" nvarchar(255) COLLATE Latin1_General_100_BIN2,"
            "\"name\" nvarchar(256) COLLATE Latin1_General_100_BIN2,\"vatPayer\" bit,"
            "\"checksum\" nvarchar(max) COLLATE Latin1_General_100_BIN2,"
            "PRIMARY KEY (\"tin\",\"merchanttin\"),CONSTRAINT \"fk_customer_merchanttin\" "
            "FOREIGN KEY (\"merchanttin\") REFERENCES \"merchant\"(\"tin\"))");
  EXPECT_EQ(b.CreateTable(SchemaOf<SequenceEntity>().def()),
            "CREATE TABLE \"seq\" (\"id\" nvarchar(255) COLLATE Latin1_General_100_BIN2,"
            "\"value\" bigint,\"refreshtime\" bigint,PRIMARY KEY (\"id\"))");
  EXPECT_EQ(
      b.AlterColumn(SchemaOf<ReceiptEntity>().def(), SchemaOf<ReceiptEntity>().def().columns[1]),
      "ALTER TABLE \"receipt\" ALTER COLUMN \"merchanttin\" nvarchar(max) COLLATE "
      "Latin1_General_100_BIN2");
  const auto& bank = SchemaOf<BankAccountEntity>().def();
  EXPECT_EQ(b.ColumnDdl(bank.columns[0]), "\"id\" bigint IDENTITY(1,1)");
  const size_t generated[] = {1, 2};
  EXPECT_EQ(b.Insert(bank, generated, 1, true),
            "INSERT INTO \"bankaccount\" (\"merchanttin\",\"accountno\") OUTPUT INSERTED.\"id\" "
            "VALUES (:p1,:p2)");
  const size_t with_id[] = {0, 1};
  EXPECT_EQ(b.Insert(bank, with_id, 2, false),
            "SET IDENTITY_INSERT \"bankaccount\" ON; INSERT INTO \"bankaccount\" "
            "(\"id\",\"merchanttin\") VALUES (:p1,:p2),(:p3,:p4); SET IDENTITY_INSERT "
            "\"bankaccount\" OFF");
  const auto& config = SchemaOf<ConfigEntity>().def();
  const size_t all[] = {0, 1};
  EXPECT_EQ(b.Upsert(config, all),
            "MERGE INTO \"config\" WITH (HOLDLOCK) AS t USING (SELECT :p1 AS \"code\",:p2 AS "
            "\"data\") AS s ON t.\"code\"=s.\"code\" WHEN MATCHED THEN UPDATE SET "
            "t.\"data\"=s.\"data\" WHEN NOT MATCHED THEN INSERT (\"code\",\"data\") VALUES "
            "(s.\"code\",s.\"data\");");
  Query q("\"flag\" = ? AND \"sent\" = ?", {1, false});
  q.order_by = "\"createddate\"";
  q.limit = 100;
  q.offset = 200;
  q.for_update = true;
  EXPECT_EQ(b.Select(SchemaOf<SequenceEntity>().def(), q),
            "SELECT \"id\",\"value\",\"refreshtime\" FROM \"seq\" WITH (UPDLOCK, ROWLOCK) WHERE "
            "\"flag\" = :p1 AND \"sent\" = :p2 ORDER BY \"createddate\" OFFSET 200 ROWS FETCH "
            "NEXT 100 ROWS ONLY");
  EXPECT_EQ(
      b.AddColumn(SchemaOf<ReceiptEntity>().def(), SchemaOf<ReceiptEntity>().def().columns[8]),
      "ALTER TABLE \"receipt\" ADD \"errorMsg\" nvarchar(max) COLLATE Latin1_General_100_BIN2");
}

TEST(SqlBuilder, PlaceholdersInsideQuotesStayText) {
  EXPECT_EQ(NumberPlaceholders("a = ? AND b = '?' AND \"c?\" = ?", 3),
            "a = :p3 AND b = '?' AND \"c?\" = :p4");
}

TEST(DateTimes, StoredFormRoundTripsAndReadsOtherEnginesForms) {
  const TimePoint t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) +
                      std::chrono::hours(6) + std::chrono::nanoseconds(120000000);
  const std::string sqlite = SqlBuilder(Engine::kSqlite).FormatDateTime(t);
  EXPECT_NE(sqlite.find(".12"), std::string::npos);
  EXPECT_EQ(sqlite.find(".120"), std::string::npos);  // trailing fraction zeros dropped
  EXPECT_EQ(ParseDateTime(sqlite), t);
  EXPECT_EQ(ParseDateTime(SqlBuilder(Engine::kMySql).FormatDateTime(t)), t);
  EXPECT_EQ(ParseDateTime("2024-03-05 06:00:00.12+00"), t);
  EXPECT_EQ(ParseDateTime("2024-03-05T14:00:00.12+08:00"), t);
  EXPECT_FALSE(ParseDateTime("yesterday"));
}

TEST(StatementLog, EntriesInThePlainAndColouredForms) {
  using std::chrono::microseconds;
  EXPECT_EQ(StatementLog::FormatEntry(false, "a.cpp:7", std::nullopt, false, microseconds(1500), 2,
                                      "SELECT 1"),
            "a.cpp:7\n[1.500ms] [rows:2] SELECT 1");
  EXPECT_EQ(StatementLog::FormatEntry(false, "a.cpp:7", "record not found", true, microseconds(250),
                                      -1, "SELECT 1"),
            "a.cpp:7 record not found\n[0.250ms] [rows:-] SELECT 1");
  EXPECT_EQ(
      StatementLog::FormatEntry(true, "a.cpp:7", std::nullopt, false, microseconds(1500), 2, "S"),
      "\x1b[32ma.cpp:7\n\x1b[0m\x1b[33m[1.500ms] \x1b[34;1m[rows:2]\x1b[0m S");
  EXPECT_EQ(StatementLog::FormatEntry(true, "a.cpp:7", "SLOW SQL >= 200ms", false,
                                      microseconds(1500), 2, "S"),
            "\x1b[32ma.cpp:7 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[1.500ms] "
            "\x1b[33m[rows:2]\x1b[35m S\x1b[0m");
  EXPECT_EQ(
      StatementLog::FormatEntry(true, "a.cpp:7", "boom", true, microseconds(1500), 2, "S"),
      "\x1b[31;1ma.cpp:7 \x1b[35;1mboom\n\x1b[0m\x1b[33m[1.500ms] \x1b[34;1m[rows:2]\x1b[0m S");
}

TEST(StatementLog, ReleaseLogsFailedAndSlowStatementsDebugLogsAll) {
  using namespace std::chrono_literals;
  const auto here = std::source_location::current();
  auto sql = [] { return std::string("SELECT 1"); };
  for (std::string mode : {"Release", "Debug"}) {
    std::vector<std::string> lines;
    auto options = StatementLogOptions::ForBuildMode(mode);
    options.sink = [&](std::string_view e) { lines.emplace_back(e); };
    StatementLog log(options);
    log.Record(here, 1ms, 1, sql, std::nullopt);
    log.Record(here, 1ms, 0, sql, std::string("record not found"));
    log.Record(here, 250ms, 1, sql, std::nullopt);
    log.Record(here, 1s, 1, sql, std::nullopt);
    SCOPED_TRACE(mode);
    if (mode == "Release") {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_NE(lines[1].find("SLOW SQL >= 200ms"), std::string::npos);
    } else {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2].find("SLOW SQL"), std::string::npos);
      EXPECT_NE(lines[3].find("SLOW SQL >= 1s"), std::string::npos);
    }
    EXPECT_EQ(lines[0].substr(0, 2), "\r\n");
    EXPECT_EQ(lines[0][6], '/');  // \r\n2024/03/05 14:07:09 ...
    EXPECT_NE(lines[0].find("dialect_test.cpp:"), std::string::npos);
  }
}

TEST(StatementLog, ArgumentsAreFilledInForTheLogOnly) {
  EXPECT_EQ(ExplainSql("a=:p1 AND b=:p2 AND c=:p10", {Value("it's"), Value(7), Value()}),
            "a='it''s' AND b=7 AND c=:p10");
  // Cut at the limit with the whole text's size noted; within it, whole.
  EXPECT_EQ(ExplainSql("a=:p1 AND b=1", {Value(std::string(20, 'x'))}, 8),
            "a='xxxxx ... [cut: 32 bytes in all]");
  EXPECT_EQ(ExplainSql("a=:p1", {Value(1)}, 3), "a=1");
}

}  // namespace
}  // namespace kvitra::db
