#include "db/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "db/engines.h"
#include "support/process.h"

namespace kvitra::db {
namespace {

using testing::EngineTest;
using testing::TestEngine;

// The call runs during static initialisation, so the environment is registered before the tests
// start. Googletest takes ownership of the object; the variable exists only to make the call
// happen.
[[maybe_unused]] ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new testing::DbServersEnvironment);

// Holds the catalogue's answer in a form common to the engines: type is in lower case, key is
// "key" for a primary key column and empty otherwise, and default_value is empty when there is no
// default.
struct ColumnInfo {
  std::string name, type, key, default_value;
};

// The table's columns as the engine reports them, in declaration order.
std::vector<ColumnInfo> Columns(Database& db, const std::string& table) {
  std::string sql;
  switch (db.engine()) {
    case Engine::kSqlite:
      // SQLite's pk is 0 outside the primary key and otherwise the column's position in it, so a
      // key of two columns gives "1" and "2". That is why the result is later compared with "0"
      // and not with "1".
      sql =
          "SELECT name, type, CAST(pk AS text), COALESCE(dflt_value, '') FROM "
          "pragma_table_info(?) ORDER BY cid";
      break;
    case Engine::kPostgres:
      // Postgres reports the type without its length, so the length is appended in brackets. For a
      // type without one the concatenation is NULL, which COALESCE turns into an empty text.
      sql =
          "SELECT c.column_name, c.data_type || COALESCE('(' || c.character_maximum_length || "
          "')', ''), CASE WHEN EXISTS (SELECT 1 FROM "
          "information_schema.key_column_usage k JOIN information_schema.table_constraints tc "
          "ON tc.constraint_name = k.constraint_name AND tc.constraint_type = 'PRIMARY KEY' "
          "WHERE k.table_name = c.table_name AND k.column_name = c.column_name) THEN '1' ELSE "
          "'0' END, COALESCE(c.column_default, '') FROM information_schema.columns c WHERE "
          "c.table_schema = current_schema() AND c.table_name = ? ORDER BY c.ordinal_position";
      break;
    default:
      // Here column_type already includes the length, and column_key is PRI on each column of a
      // composite primary key.
      sql =
          "SELECT column_name, column_type, CASE WHEN column_key = 'PRI' THEN '1' ELSE '0' END, "
          "COALESCE(column_default, '') FROM information_schema.columns WHERE "
          "table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position";
  }
  // The three selects return the same four columns in the same order, which is what the 4 and the
  // reading of r[0] to r[3] below depend on.
  auto rows = db.Run([&](Session& s) {
    return s.QueryText(NumberPlaceholders(sql), {Value(table)}, 4, Location::current());
  });
  // ASSERT cannot be used in a function that returns a value. A failed query is therefore recorded
  // here and the caller gets an empty list.
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<ColumnInfo> out;
  if (rows)
    for (auto& r : *rows) {
      // SQLite gives the type back as it was spelled in the table's declaration, so case is
      // removed before comparing with kTables.
      std::string type = r[1];
      std::transform(type.begin(), type.end(), type.begin(), ::tolower);
      // MariaDB reports the word NULL as the default of a nullable column that has none, so that
      // word counts as no default.
      out.push_back({r[0], type, r[2] == "0" ? "" : "key", r[3] == "NULL" ? "" : r[3]});
    }
  return out;
}

// Searches by index name alone, without the table, so the name has to be unique in the database. A
// query that fails is recorded as a test failure and also gives false.
bool HasIndex(Database& db, const std::string& name) {
  std::string sql;
  switch (db.engine()) {
    case Engine::kSqlite:
      sql = "SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?";
      break;
    case Engine::kPostgres:
      sql = "SELECT indexname FROM pg_indexes WHERE indexname = ?";
      break;
    default:
      // The statistics table has one row for each column of an index; DISTINCT folds them into
      // one.
      sql =
          "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
          "table_schema = DATABASE() AND index_name = ?";
  }
  auto rows = db.Run([&](Session& s) {
    return s.QueryText(NumberPlaceholders(sql), {Value(name)}, 1, Location::current());
  });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows && !rows->empty();
}

// name:type (SQLite type), * marks a key column.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"config", {"*code:text", "data:text"}},
    {"districtcode", {"*code:text", "name:text"}},
    {"seq", {"*id:text", "value:integer", "refreshtime:integer"}},
    {"checkreceipt",
     {"*id:text", "receipt_id:text", "lottery_id:integer", "lottery:numeric",
      "check_date:datetime"}},
    {"merchant", {"*tin:text", "name:text", "vatPayer:numeric", "checksum:text"}},
    {"customer",
     {"*tin:text", "*merchanttin:text", "name:text", "vatPayer:numeric", "checksum:text"}},
    {"bankaccount",
     {"*id:integer", "merchanttin:text", "accountno:text", "accountname:text", "bankid:integer",
      "bankname:text", "bankcode:text", "iban:text"}},
    {"receiptexchange",
     {"*ordr:integer", "name:text", "code:text", "type:text", "exchangestatus:text",
      "exchangeurl:text", "timeout:integer", "createddate:datetime"}},
    {"product",
     {"*barcode:text", "barCodeType:text", "categoryCode:text", "name:text", "description:text",
      "measureUnit:text", "manufacturer:text", "country:text", "details:text"}},
    {"receipt",
     {"*id:text", "merchanttin:text", "data:text", "checksum:text", "sent:numeric",
      "tryNum:integer", "received:numeric", "flag:integer", "errorMsg:text", "createddate:datetime",
      "sentdate:datetime"}},
    {"retrykey",
     {"*retrykey:text", "receipt_id:text", "request_hash:text", "data:text", "checksum:text",
      "createddate:datetime"}},
};

// A suite name of its own lets these tests be instantiated for a different set of engines than the
// SQLite ones below.
class DatabaseTest : public EngineTest {};

TEST_P(DatabaseTest, EmptyDatabaseGetsEveryTableWithTheirColumnsKeysAndDefaults) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  for (const auto& [table, expected] : kTables) {
    SCOPED_TRACE(table);
    std::vector<std::string> got;
    for (const auto& c : Columns(**db, table)) {
      // kTables gives SQLite's type names, so types are compared on that engine only. Elsewhere
      // "*code:text" is cut to "*code" below, which leaves names, order and key marks to compare.
      std::string type = sqlite() ? ":" + c.type : "";
      got.push_back((c.key.empty() ? "" : "*") + c.name + type);
      // The number is searched for inside the text because engines may quote or cast a default.
      // The generated bank account id is left out of the check that follows, since Postgres can
      // show a sequence call as its default.
      if (c.name == "timeout") {
        EXPECT_NE(c.default_value.find("30000"), std::string::npos);
      } else if (!(table == "bankaccount" && c.name == "id")) {
        EXPECT_EQ(c.default_value, "");
      }
    }
    std::vector<std::string> want = expected;
    if (!sqlite())
      for (auto& w : want) w = w.substr(0, w.find(':'));
    // Comparing whole lists also catches a column that is extra or out of order.
    EXPECT_EQ(got, want);
  }
  if (sqlite()) {
    // The file itself, as the sqlite3 tool sees it.
    auto r = testing::RunProcess({"/usr/bin/sqlite3", dir_.str() + "/pos.db", ".schema customer"},
                                 dir_.str());
    EXPECT_NE(r.out.find("REFERENCES \"merchant\"(\"tin\")"), std::string::npos) << r.out;
    // WAL mode is recorded in the database file, so a separate process sees it as well.
    auto mode = testing::RunProcess(
        {"/usr/bin/sqlite3", dir_.str() + "/pos.db", "PRAGMA journal_mode"}, dir_.str());
    EXPECT_EQ(mode.out, "wal\n");
  }
}

// The first block turns a fresh database into an outdated one and closes it; the second Open has
// to bring it up to date without losing rows.
TEST_P(DatabaseTest, MissingColumnsAndIndexesAreAddedAndRowsKept) {
  {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(HasIndex(**db, "receipt_state"));
    // MariaDB index names belong to a table, so DROP INDEX must name it there; the other engines
    // take no table.
    ASSERT_TRUE((*db)->Exec(GetParam() == TestEngine::kMariaDb
                                ? "DROP INDEX \"receipt_state\" ON receipt"
                                : "DROP INDEX \"receipt_state\""));
    ASSERT_FALSE(HasIndex(**db, "receipt_state"));
    for (const char* col : {"errorMsg", "sentdate"})
      ASSERT_TRUE((*db)->Exec(std::string("ALTER TABLE receipt DROP COLUMN \"") + col + "\""));
    for (const char* id : {"r1", "r2", "r3"}) {
      // The rows are written while errorMsg and sentdate do not exist, so after the upgrade both
      // must read as having no value.
      ASSERT_TRUE((*db)->Exec("INSERT INTO receipt (\"id\", \"data\", \"flag\") VALUES (?, ?, ?)",
                              {id, "payload", 1}));
    }
    // SQLite is left out: it cannot alter a column's type and does not enforce a declared text
    // length.
    if (!sqlite()) {
      // A column narrower than described is widened.
      const std::string alter =
          GetParam() == TestEngine::kPostgres
              ? "ALTER TABLE districtcode ALTER COLUMN \"name\" TYPE varchar(8)"
              : "ALTER TABLE districtcode MODIFY COLUMN \"name\" varchar(8)";
      ASSERT_TRUE((*db)->Exec(alter));
    }
    // Eleven described columns less the two dropped ones.
    ASSERT_EQ(Columns(**db, "receipt").size(), 9u);
  }
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(HasIndex(**db, "receipt_state"));
  auto cols = Columns(**db, "receipt");
  // Added columns go to the end of the table. In a fresh table errorMsg stands at index 8, before
  // createddate; here nine columns remained, so it comes back at index 9 and sentdate at 10.
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[9].name, "errorMsg");
  EXPECT_EQ(cols[10].name, "sentdate");
  auto rows = (*db)->Select<ReceiptEntity>();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) {
    EXPECT_EQ(r.Data, "payload");
    EXPECT_EQ(r.Flag, 1);
    EXPECT_FALSE(r.ErrorMsg.has_value());
    EXPECT_FALSE(r.SentDate.has_value());
  }
  if (!sqlite()) {
    for (const auto& c : Columns(**db, "districtcode")) {
      if (c.name == "name") {
        // The column was cut to 8 characters above, so finding 256 shows that it was widened
        // again.
        EXPECT_NE(c.type.find("256"), std::string::npos) << c.type;
      }
    }
  }
}

// The steps share one database and build on each other: the lookups and the update need the
// receipt inserted first, and the counts assume that no earlier step touched their tables.
TEST_P(DatabaseTest, RowsRoundTripThroughEveryOperation) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  Database& d = **db;

  // Values that would break a statement if they were spliced into its text.
  const std::string nasty = "O'Brien\"; DROP TABLE receipt; -- ? :p1 \\ Монгол";
  // The fraction of 123456 microseconds shows up an engine or a conversion that rounds to seconds
  // or milliseconds.
  const TimePoint created = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) +
                            std::chrono::hours(14) + std::chrono::microseconds(123456);
  ReceiptEntity r;
  r.Id = "id-1";
  r.MerchantTin = nasty;
  r.Data = std::string(100000, 'x');  // larger than MySQL's plain text type
  r.Sent = true;
  r.TryNum = -7;
  r.Flag = 3;
  r.CreatedDate = created;
  ASSERT_TRUE(d.Insert(r));
  // The same key a second time must give the one kDuplicate kind, however the engine words its own
  // error.
  auto again = d.Insert(r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kDuplicate) << again.error().message;

  // The text is used as a search argument too, so it must pass unchanged both into the row and
  // into the condition.
  auto got = d.First<ReceiptEntity>({"\"merchanttin\" = ?", {nasty}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Id, "id-1");
  EXPECT_EQ(got->Data.size(), 100000u);
  EXPECT_TRUE(got->Sent);
  EXPECT_FALSE(got->Received);
  EXPECT_EQ(got->TryNum, -7);
  EXPECT_EQ(got->CreatedDate, created);
  EXPECT_FALSE(got->ErrorMsg);
  EXPECT_FALSE(got->SentDate);

  r.ErrorMsg = "rejected";
  r.SentDate = created + std::chrono::hours(1);
  r.Sent = false;
  auto changed = d.Update(r);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 1u);
  got = d.First<ReceiptEntity>({"\"id\" = ?", {"id-1"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ErrorMsg, "rejected");
  EXPECT_EQ(got->SentDate, created + std::chrono::hours(1));
  EXPECT_FALSE(got->Sent);

  auto missing = d.First<ReceiptEntity>({"\"id\" = ?", {"nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message, "record not found");
  // A lookup that finds nothing is logged as a failed statement, arguments filled in.
  const auto entries = LogEntries();
  // Only the last entry is examined, so no other statement may run between the failed lookup and
  // the reading of the log.
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries.back().find("record not found"), std::string::npos);
  EXPECT_NE(entries.back().find("'nope'"), std::string::npos);

  // Upsert: insert, then update the same key.
  ConfigEntity c{"P101", "one"};
  ASSERT_TRUE(d.Upsert(c));
  c.Data = "two";
  ASSERT_TRUE(d.Upsert(c));
  auto configs = d.Select<ConfigEntity>();
  ASSERT_TRUE(configs);
  // One row means the second Upsert replaced the first instead of adding to it.
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ(configs->front().Data, "two");

  // Generated bank account ids; an explicit id is kept.
  BankAccountEntity a1, a2, a3;
  a1.AccountNo = "1";
  a2.Id = 500;
  a2.AccountNo = "2";
  a3.AccountNo = "3";
  // Too large for 32 bits but within a signed 64-bit integer, so a narrower column or binding
  // would lose it.
  a1.BankId = (uint64_t{1} << 62);
  // Insert writes the generated id back into the object passed to it, which is how a1.Id becomes
  // nonzero. After the explicit 500 the next generated id must be higher; a Postgres sequence does
  // not move on by itself when a row brings its own id.
  ASSERT_TRUE(d.Insert(a1));
  ASSERT_TRUE(d.Insert(a2));
  ASSERT_TRUE(d.Insert(a3));
  EXPECT_GT(a1.Id, 0u);
  EXPECT_EQ(a2.Id, 500u);
  EXPECT_GT(a3.Id, 500u);
  Query by_id;
  by_id.order_by = "\"id\"";
  auto accounts = d.Select<BankAccountEntity>(by_id);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_EQ(accounts->front().BankId, uint64_t{1} << 62);

  // A time-out of zero is stored as zero (the column's default is for rows written by other
  // programs), and a null code.
  ReceiptExchangeEntity ex;
  ex.Order = 1;
  ex.Name = "svc";
  ex.CreatedDate = created;
  ASSERT_TRUE(d.Insert(ex));
  auto exchanges = d.Select<ReceiptExchangeEntity>();
  ASSERT_TRUE(exchanges);
  ASSERT_EQ(exchanges->size(), 1u);
  EXPECT_EQ(exchanges->front().TimeOut, 0u);
  EXPECT_FALSE(exchanges->front().Code);

  // Two customers with one tin under different merchants.
  MerchantEntity m1{"m1", "M1", true, "c", {}};
  // Merchants go in before customers because the customer's merchanttin refers to a merchant's
  // tin.
  ASSERT_TRUE(d.Insert(m1));
  MerchantEntity m2{"m2", "M2", false, "c", {}};
  ASSERT_TRUE(d.Insert(m2));
  CustomerEntity cu1{"t1", "m1", "C", true, "x"}, cu2{"t1", "m2", "C", false, "y"};
  ASSERT_TRUE(d.Insert(cu1));
  ASSERT_TRUE(d.Insert(cu2));
  // The key is the pair of tin and merchanttin, so t1 may occur once under each merchant.
  auto count = d.Count<CustomerEntity>({"\"tin\" = ?", {"t1"}});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);

  // Batches larger than one statement, then paging and a conditional delete.
  std::vector<ProductEntity> products;
  // Padding to five digits makes text order equal number order, from "00000" to "02499"; the
  // paging and the range delete below depend on it.
  for (int i = 0; i < 2500; ++i)
    products.push_back({fmt::format("{:05}", i), "EAN", "c", "n", "d", "u", "m", "MN", ""});
  ASSERT_TRUE(d.InsertBatch(products));
  auto total = d.Count<ProductEntity>();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 2500u);
  Query page;
  page.order_by = "\"barcode\"";
  page.limit = 10;
  page.offset = 20;
  auto paged = d.Select<ProductEntity>(page);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 10u);
  // The first barcode is "00000", so skipping 20 rows leads to "00020".
  EXPECT_EQ(paged->front().BarCode, "00020");
  auto deleted = d.Delete<ProductEntity>({"\"barcode\" >= ?", {"01000"}});
  ASSERT_TRUE(deleted);
  // Barcodes "01000" to "02499" are 1500 rows.
  EXPECT_EQ(*deleted, 1500u);
}

TEST_P(DatabaseTest, TransactionsCommitOrRollBackAsOneAndLockRows) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  Database& d = **db;
  SequenceEntity s{"a", 1, 0};
  ASSERT_TRUE(d.Insert(s));

  // The insert of b succeeds, and it is the returned failure that makes Transaction roll back. The
  // count stays at 1, and the callback's own message reaches the caller.
  auto failed = d.Transaction([](Session& tx) -> Status {
    SequenceEntity b{"b", 1, 0};
    if (auto st = tx.Insert(b); !st) return st;
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stop");
  EXPECT_EQ(*d.Count<SequenceEntity>(), 1u);

  // Read-modify-write under a row lock from several threads loses no increment.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto st = d.Transaction([](Session& tx) -> Status {
          Query q{"\"id\" = ?", {"a"}};
          // The lock lasts from this read to the commit. Without it two threads could both read 5
          // and both write 6, losing one increment.
          q.for_update = true;
          auto row = tx.First<SequenceEntity>(q);
          if (!row) return Fail(row.error());
          row->Value += 1;
          auto u = tx.Update(*row);
          if (!u) return Fail(u.error());
          return {};
        });
        EXPECT_TRUE(st) << st.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto row = d.First<SequenceEntity>({"\"id\" = ?", {"a"}});
  ASSERT_TRUE(row);
  // The row starts at 1 and four threads add 25 each, giving 101.
  EXPECT_EQ(row->Value, 101u);
}

// Keys that differ only in letter case are two keys on every engine, also in tables made before
// texts compared exactly.
// Statements are kept prepared on their connection and run again with new values, NULL or not;
// one that failed is prepared anew; a kept query holds no read of SQLite's log open.
TEST_P(DatabaseTest, KeptStatementsRunAgainWithNewValues) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  Database& d = **db;
  // Odd i leaves ErrorMsg without a value, even i gives "e0" or "e2", and Data grows by 100 bytes
  // a step from empty. A value or length left over from the previous run of a statement would
  // therefore show.
  auto row = [](std::string id, int i) {
    return ReceiptEntity{.Id = std::move(id),
                         .MerchantTin = "m",
                         .Data = std::string(size_t(i) * 100, 'x'),
                         .Checksum = "c",
                         .ErrorMsg = i % 2 ? std::optional<std::string>() : "e" + std::to_string(i),
                         .CreatedDate = TimePoint(std::chrono::seconds(1700000000 + i)),
                         .SentDate = std::nullopt};
  };
  // Each round sends the same statement texts with other ids, so from the second round on kept
  // statements are being reused.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      ReceiptEntity r = row(fmt::format("r{}-{}", round, i), i);
      ASSERT_TRUE(d.Insert(r));
    }
    for (int i = 0; i < 4; ++i) {
      auto got = d.First<ReceiptEntity>(Query("\"id\" = ?", {fmt::format("r{}-{}", round, i)}));
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->ErrorMsg.has_value(), i % 2 == 0);
      EXPECT_EQ(got->Data.size(), size_t(i) * 100);
    }
  }
  // The same insert again fails on its key; the statement still serves the next row.
  ReceiptEntity again = row("r0-0", 1);
  auto twice = d.Insert(again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::kDuplicate);
  again.Id = "r-new";
  EXPECT_TRUE(d.Insert(again));
  // Three rounds of four rows plus r-new make 13; the refused duplicate adds none. Comparing the
  // result itself also fails the check if the count returned an error.
  EXPECT_EQ(d.Count<ReceiptEntity>(), 13u);

  if (!sqlite()) return;
  // Another connection can empty the log: no kept query of ours still reads it.
  auto other = Open();
  ASSERT_TRUE(other) << other.error().message;
  auto checkpoint = (*other)->Run([](Session& s) {
    return s.QueryText("PRAGMA wal_checkpoint(TRUNCATE)", {}, 3, Location::current());
  });
  ASSERT_TRUE(checkpoint) << checkpoint.error().message;
  EXPECT_EQ(checkpoint->front().front(), "0") << "busy: a reader held the log";
}

TEST_P(DatabaseTest, KeysCompareExactly) {
  // Leaves behind a table with a collation that ignores case, then closes it. Unless the next Open
  // converts it, the second key below would be refused as a duplicate of the first.
  if (GetParam() == TestEngine::kMariaDb) {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->Exec(
        "ALTER TABLE \"retrykey\" CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"));
  }
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  for (std::string key : {"Till7-Sale-0001", "TILL7-SALE-0001"}) {
    RetryKeyEntity row;
    row.Key = key;
    row.ReceiptId = "for " + key;
    ASSERT_TRUE((*db)->Insert(row)) << key;
  }
  // A second loop, so that both rows are present at each lookup and exactly one may match.
  for (std::string key : {"Till7-Sale-0001", "TILL7-SALE-0001"}) {
    auto rows = (*db)->Select<RetryKeyEntity>(Query("\"retrykey\" = ?", {key}));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u) << key;
    EXPECT_EQ(rows->front().ReceiptId, "for " + key);
  }
}

// SQLite commits without flushing on the connection and flushes the log afterwards; rows
// written from several threads at once are all there for the next opening.
class SqliteDatabaseTest : public EngineTest {};

TEST_P(SqliteDatabaseTest, FlushesTheLogOutsideTheConnection) {
  // Returns the connection's synchronous setting as text. A failed query gives "?", which matches
  // neither expected value and shows up in the failure message.
  auto synchronous = [](Database& d) {
    auto rows = d.Run([](Session& s) {
      return s.QueryText("SELECT CAST(synchronous AS text) FROM pragma_synchronous", {}, 1,
                         Location::current());
    });
    return rows && !rows->empty() ? rows->front().front() : std::string("?");
  };
  {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(synchronous(**db), "1");  // NORMAL: the flush follows the commit
    // Every way of writing returns only once its commit is flushed.
    Database& d = **db;
    SequenceEntity row{"w", 1, 0};
    // The order matters: Insert creates the row that the later calls change, and Delete comes last
    // so that "w" does not count among the rows at the end. The functions run in the loop below,
    // not while the list is built.
    const std::vector<std::pair<std::string, std::function<bool()>>> writes = {
        {"Insert", [&] { return d.Insert(row).has_value(); }},
        {"Update", [&] { return d.Update(row).has_value(); }},
        {"Upsert", [&] { return d.Upsert(row).has_value(); }},
        {"Exec", [&] { return d.Exec("UPDATE \"seq\" SET \"value\" = 2").has_value(); }},
        {"Transaction",
         [&] { return d.Transaction([&](Session& s) { return s.Upsert(row); }).has_value(); }},
        {"Run", [&] { return d.Run([&](Session& s) { return s.Upsert(row); }).has_value(); }},
        {"Delete",
         [&] { return d.Delete<SequenceEntity>(Where("\"id\" = ?", {"w"})).has_value(); }},
    };
    for (const auto& [name, write] : writes) {
      EXPECT_TRUE(write()) << name;
      EXPECT_EQ(d.UnflushedCommits(), 0u) << name;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          SequenceEntity row{fmt::format("r{}-{}", t, i), uint64_t(i), 0};
          // Odd rows go through Insert and even ones through Transaction, so both ways of
          // committing overlap between threads.
          Status stored = i % 2 ? (*db)->Insert(row)
                                : (*db)->Transaction([&](Session& s) { return s.Insert(row); });
          EXPECT_TRUE(stored) << stored.error().message;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Takes effect at the next Open, and the first handle is already closed by the end of its block.
  options_.share_log_flushes = false;
  auto reopened = Open();
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(synchronous(**reopened), "2");  // FULL: every commit flushes itself
  // Four threads stored 25 rows each under different ids, and "w" was deleted.
  EXPECT_EQ(*(*reopened)->Count<SequenceEntity>(), 100u);
}

// Reads outside transactions have connections of their own: they see every commit made so far
// while a transaction holds the writing connection, and cannot write.
TEST_P(SqliteDatabaseTest, ReadsDoNotWaitForTheWriter) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  Database& d = **db;
  SequenceEntity before{"before", 1, 0}, during{"during", 2, 0}, read{"read", 3, 0};
  ASSERT_TRUE(d.Insert(before));
  // Two signals fix the order: writing tells this thread that the row is inserted but not
  // committed, and release lets the transaction finish.
  std::promise<void> writing, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    Status done = d.Transaction([&](Session& s) -> Status {
      if (Status put = s.Insert(during); !put) return put;
      writing.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(done) << done.error().message;
  });
  writing.get_future().wait();
  auto reading = std::async(std::launch::async, [&] { return d.Select<SequenceEntity>(); });
  // The wait is bounded, so a read that blocks behind the writer gives false instead of hanging
  // the test.
  const bool prompt = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The writer is released and joined before the results are checked: an assertion that returned
  // earlier would destroy a running thread object, which ends the process.
  release.set_value();
  writer.join();
  EXPECT_TRUE(prompt) << "the read waited for the writer";
  auto seen = reading.get();
  ASSERT_TRUE(seen) << seen.error().message;
  // The read ran while "during" was uncommitted, so it sees one row. After the commit the count is
  // 2.
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().Id, "before");
  EXPECT_EQ(*d.Count<SequenceEntity>(), 2u);

  // The session given by Read must refuse to write, and the count afterwards shows that nothing
  // was stored.
  auto written = d.Read([&](Session& s) { return s.Insert(read); });
  EXPECT_FALSE(written);
  EXPECT_EQ(*d.Count<SequenceEntity>(), 2u);
}

// A full disk fails the write that needed the space, in plain words for the caller; the
// statement goes to the statement log only, cut; the next write once there is room succeeds.
TEST_P(SqliteDatabaseTest, FullDiskFailsOneWriteInPlainWords) {
  auto db = Open();
  ASSERT_TRUE(db) << db.error().message;
  Database& d = **db;
  // No page more than the file has: as good as a full disk for SQLite.
  auto pages = d.Run([](Session& s) {
    return s.QueryText("SELECT CAST(page_count AS text) FROM pragma_page_count", {}, 1,
                       Location::current());
  });
  ASSERT_TRUE(pages && !pages->empty());
  ASSERT_TRUE(d.Run([&](Session& s) {
    return s.QueryText("PRAGMA max_page_count = " + pages->front().front(), {}, 1,
                       Location::current());
  }));
  std::vector<ProductEntity> products;
  // The names alone come to 200 times 200, or 40,000 bytes, more than the pages already in the
  // file have free.
  for (int i = 0; i < 200; ++i)
    products.push_back(
        {fmt::format("{:05}", i), "EAN", "c", std::string(200, 'n'), "", "", "", "", ""});
  Status full = d.InsertBatch(products);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::kUnavailable);
  EXPECT_EQ(full.error().message, "database unavailable: the disk is full");
  // The failure is kept after the call has returned and is cleared by the next successful write,
  // as the end of the test checks.
  ASSERT_TRUE(d.LastWriteFailure());
  EXPECT_EQ(d.LastWriteFailure()->message, full.error().message);

  // The text of the insert must be there but cut, with a closing note of its full size.
  const std::string entry = LogEntries().back();
  EXPECT_NE(entry.find("INSERT INTO"), std::string::npos);
  EXPECT_LT(entry.size(), 3 * kStatementLogBytes);
  EXPECT_NE(entry.find("bytes in all]"), std::string::npos);

  ASSERT_TRUE(d.Run([](Session& s) {
    return s.QueryText("PRAGMA max_page_count = 1000000", {}, 1, Location::current());
  }));
  // The same barcodes go in again, which works only if the failed batch left no row behind;
  // otherwise they would be duplicates.
  ASSERT_TRUE(d.InsertBatch(products));
  EXPECT_FALSE(d.LastWriteFailure());
}

// The database holds every receipt: its files are the owner's alone, whatever the umask, also
// when they were made wider before.
TEST_P(SqliteDatabaseTest, FilesAreOwnerOnly) {
  const std::string file = (dir_.path() / settings_.Name).string();
  // With a umask of 0 nothing is masked off, so the files get exactly the modes the code asks for.
  // The umask belongs to the whole process, so the old value is kept.
  const mode_t before = umask(0);
  {
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    SequenceEntity row{"a", 1, 0};
    ASSERT_TRUE((*db)->Insert(row));
    // The -wal and -shm files exist only while the database is in use, since SQLite removes them
    // when the last connection closes. They are therefore checked inside the block.
    for (std::string f : {file, file + "-wal", file + "-shm"})
      EXPECT_EQ(std::filesystem::status(f).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << f;
  }
  // Opens the file to group and others for reading; the next Open has to take that away again,
  // from 0644 back to 0600.
  chmod(file.c_str(), 0644);
  auto again = Open();
  // Put back before the assertion below, which can leave the test early.
  umask(before);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest, KVITRA_ALL_ENGINES);
INSTANTIATE_TEST_SUITE_P(Engines, SqliteDatabaseTest, ::testing::Values(TestEngine::kSqlite));

}  // namespace
}  // namespace kvitra::db
