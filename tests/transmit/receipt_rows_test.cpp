// The statements that move stored rows between transmission states, on every engine.
#include "transmit/receipt_rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/engines.h"
#include "transmit/sent_marker.h"

namespace kvitra::transmit {
namespace {

using testing::EngineTest;

// Runs the statements that mark, page, delete, reject and restore receipt rows against a live
// table on each engine. The fixture opens the database and stores twelve rows whose flags and
// creation times cover the cases the queries must tell apart; the tests then read rows back by id
// to see what a statement changed. The first test is one long chain on the same rows, so its steps
// depend on the state the earlier ones left and cannot be reordered. The second makes the database
// itself refuse one row and checks what that costs the others.
[[maybe_unused]] ::testing::Environment* const kServers =
    ::testing::AddGlobalTestEnvironment(new testing::DbServersEnvironment);

const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

// The default creation time lies an hour before kNow, so a row counts as waiting unless its flag
// or a later time rules it out.
db::ReceiptEntity Row(std::string id, int32_t flag,
                      TimePoint created = kNow - std::chrono::hours(1)) {
  db::ReceiptEntity row;
  row.Id = std::move(id);
  row.MerchantTin = "000012345678";
  row.Data = "ZGF0YQ==";
  row.Checksum = "sum";
  row.Flag = flag;
  row.CreatedDate = created;
  return row;
}

class ReceiptRowsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto db = Open();
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    std::vector<db::ReceiptEntity> rows;
    for (int i = 0; i < 9; ++i) rows.push_back(Row(fmt::format("A{:02}", i), kSaleFlag));
    rows.push_back(Row("B00", kRejectedFlag));
    // One second past kNow, the nearest case that a query for rows waiting at kNow must leave out.
    rows.push_back(Row("C00", kSaleFlag, kNow + std::chrono::seconds(1)));
    rows.push_back(Row("R00", kReturnFlag));
    ASSERT_TRUE(db_->InsertBatch(rows));
  }

  // An unknown id fails the test but still gives back a default row, so the caller's own checks
  // can go on without reading an empty result.
  db::ReceiptEntity Get(const std::string& id) {
    auto row = db_->First<db::ReceiptEntity>(db::Query("\"id\" = ?", {id}));
    EXPECT_TRUE(row) << id;
    return row.value_or(db::ReceiptEntity{});
  }

  std::shared_ptr<db::Database> db_;
};

TEST_P(ReceiptRowsTest, StatementsMoveRowsBetweenStates) {
  std::vector<std::string> ids;
  std::string after;
  // Each page starts after the last id of the one before. Ten rows are waiting, so the pages hold
  // 4, 4 and 2, and the short page ends the loop. The size test must come before back(), which an
  // empty page does not allow.
  while (true) {
    auto page = db_->Run([&](db::Session& s) { return ReadPage(s, WaitingRows(kNow), after, 4); });
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& row : *page) ids.push_back(row.Id);
    if (page->size() < 4) break;
    after = page->back().Id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"A00", "A01", "A02", "A03", "A04", "A05", "A06", "A07",
                                           "A08", "R00"}));

  // Two different times show which call last wrote a row's date.
  const TimePoint t1 = kNow + std::chrono::seconds(5), t2 = kNow + std::chrono::seconds(9);
  ASSERT_TRUE(db_->Transaction([&](db::Session& s) {
    return MarkBatchesSent(s, {{{"A00", "A01"}, t1}, {{"R00"}, t2}});
  }));
  // A00 already has one try at t1 from its batch; this second mark raises the count to 2 and moves
  // the date to t2.
  ASSERT_TRUE(db_->Run([&](db::Session& s) { return MarkRowSent(s, "A00", t2); }));
  // Marks the row sent without counting a try, which is why TryNum stays 0 below.
  ASSERT_TRUE(MarkSentAlone(*db_, "A02", t1));
  EXPECT_EQ(Get("A00").TryNum, 2);
  EXPECT_EQ(Get("A00").SentDate, t2);
  EXPECT_EQ(Get("A01").TryNum, 1);
  EXPECT_EQ(Get("A01").SentDate, t1);
  EXPECT_TRUE(Get("R00").Sent);
  EXPECT_EQ(Get("A02").TryNum, 0);
  EXPECT_TRUE(Get("A02").Sent);
  EXPECT_EQ(Get("A02").Data, "ZGF0YQ==");

  // A00, A01, A02 and R00 are sent by now; reading after A00 leaves three, in id order.
  auto sent = db_->Run([&](db::Session& s) { return ReadSentPage(s, "A00", 10); });
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 3u);
  EXPECT_EQ((*sent)[0].id, "A01");
  EXPECT_EQ((*sent)[0].tryNum, 1);
  EXPECT_EQ((*sent)[2].id, "R00");

  // The confirmation check's verdicts, and resends of rejected rows.
  // A row never sent is not deleted, whatever an answer says about it.
  ASSERT_TRUE(DeleteConfirmed(*db_, {"A00", "A01", "A03", "nobody"}));
  EXPECT_FALSE(db_->First<db::ReceiptEntity>(db::Query("\"id\" = ?", {"A01"})));
  EXPECT_FALSE(Get("A03").Sent);

  ASSERT_TRUE(MarkRejected(*db_, "A02", std::string("reason")));
  // A rejection without a reason must not wipe the one stored just before. R00 never had a reason,
  // so its own stays null.
  ASSERT_TRUE(MarkRejected(*db_, "A02", std::nullopt));
  ASSERT_TRUE(MarkRejected(*db_, "R00", std::nullopt));
  // A03 was never sent, so the verdict must leave its flag alone.
  ASSERT_TRUE(MarkRejected(*db_, "A03", std::string("never sent")));
  EXPECT_EQ(Get("A03").Flag, kSaleFlag);
  EXPECT_EQ(Get("A02").Flag, kRejectedFlag);
  EXPECT_EQ(Get("A02").ErrorMsg, "reason");
  EXPECT_EQ(Get("R00").ErrorMsg, std::nullopt);

  // B00 from the fixture, plus A02 and R00 rejected above.
  auto rejected = ReadRejected(*db_);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->size(), 3u);
  auto missing = FindRejected(*db_, "A03");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);

  // The result is the number of rows changed. Both rows held the rejected flag, yet R00 becomes a
  // return again and A02 a sale; a repeated call finds nothing to restore and gives 0. The stored
  // reason outlives the restore.
  EXPECT_EQ(RestoreKindFlag(*db_, "R00"), 1u);
  EXPECT_EQ(RestoreKindFlag(*db_, "A02"), 1u);
  EXPECT_EQ(RestoreKindFlag(*db_, "A02"), 0u) << "no longer rejected";
  EXPECT_EQ(Get("R00").Flag, kReturnFlag);
  EXPECT_EQ(Get("A02").Flag, kSaleFlag);
  EXPECT_EQ(Get("A02").ErrorMsg, "reason");
}

// A row the database refuses to mark fails the grouped transaction (PostgreSQL aborts the whole
// of it at the first failed statement); the marker then marks row by row, so only that row
// stays pending.
TEST_P(ReceiptRowsTest, ARowThatCannotBeMarkedKeepsNoOtherRowPending) {
  // A list, because PostgreSQL needs the function to exist before the trigger that calls it. The
  // triggers fire on updates, so they do not disturb the rows already inserted.
  std::vector<std::string> refuse;
  switch (GetParam()) {
    case testing::TestEngine::kSqlite:
      refuse = {
          "CREATE TRIGGER refuse_a03 BEFORE UPDATE ON receipt WHEN NEW.id = 'A03' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END"};
      break;
    case testing::TestEngine::kPostgres:
      refuse = {
          "CREATE FUNCTION refuse_a03() RETURNS trigger AS $$ BEGIN IF NEW.id = 'A03' THEN "
          "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
          "CREATE TRIGGER refuse_a03 BEFORE UPDATE ON receipt FOR EACH ROW "
          "EXECUTE FUNCTION refuse_a03()"};
      break;
    case testing::TestEngine::kMariaDb:
      refuse = {
          "CREATE TRIGGER refuse_a03 BEFORE UPDATE ON receipt FOR EACH ROW BEGIN "
          "IF NEW.id = 'A03' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
          "END IF; END"};
      break;
  }
  for (const std::string& sql : refuse) ASSERT_TRUE(db_->Exec(sql)) << sql;

  SentMarker marker(*db_);
  marker.Mark({{"A00", "A01"}, kNow});
  marker.Mark({{"A02", "A03", "A04"}, kNow});
  // A count of 1 for A02 and A04 also shows that the failed group left no extra try behind when
  // the rows were marked again. The marker is still alive here, so Mark must have written the rows
  // by the time it returned.
  for (const char* id : {"A00", "A01", "A02", "A04"}) {
    EXPECT_TRUE(Get(id).Sent) << id;
    EXPECT_EQ(Get(id).TryNum, 1) << id;
  }
  EXPECT_FALSE(Get("A03").Sent);
  EXPECT_FALSE(Get("A05").Sent) << "not in any batch";
}

INSTANTIATE_TEST_SUITE_P(Engines, ReceiptRowsTest, KVITRA_ALL_ENGINES);

}  // namespace
}  // namespace kvitra::transmit
