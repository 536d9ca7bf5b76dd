// The terminal condition: its row, its cache and its two bytes.
#include "config/condition.h"

#include <gtest/gtest.h>

#include "config/keyed_rows.h"
#include "support/log_capture.h"

namespace kvitra {
namespace {

class ConditionTest : public testing::KeyedRowsTest {
 protected:
  std::unique_ptr<ConditionStore> NewStore() {
    return std::make_unique<ConditionStore>(rows_, *keys_);
  }
};

TEST_F(ConditionTest, NeverSetIsFalseAndAskedAgainEachTime) {
  testing::LogCapture logs;
  auto store = NewStore();
  EXPECT_FALSE(store->GetCondition().IsMedicine);
  EXPECT_EQ(getPosConditionHex(*store), "0000");
  int misses = 0;
  for (const auto& line : logs.Lines())
    misses +=
        line.find("Could not read condition config from DB: record not found") != std::string::npos;
  EXPECT_EQ(misses, 2);
  // Written later (by another store, as after the API call), it is found by the
  // next call.
  ASSERT_TRUE(NewStore()->WriteCondition({true}));
  EXPECT_TRUE(store->GetCondition().IsMedicine);
}

TEST_F(ConditionTest, SurvivesRestartUnderTheCurrentKey) {
  auto store = NewStore();
  ASSERT_TRUE(store->WriteCondition({true}));
  EXPECT_EQ(OpenRow("P103"), R"({"isMedicine":true})");
  auto restarted = NewStore();
  EXPECT_TRUE(restarted->GetCondition().IsMedicine);
  EXPECT_EQ(getPosCondition(*restarted), std::string("\x80\x00", 2));
  EXPECT_EQ(getPosConditionHex(*restarted), "8000");

  // The refresh rewrites it after a new working key: same value under the new
  // key.
  ReplaceWorkingKey(500, std::string(32, '\x33'));
  ASSERT_TRUE(restarted->RewriteCondition());
  EXPECT_EQ(OpenRow("P103"), R"({"isMedicine":true})");
  EXPECT_TRUE(NewStore()->GetCondition().IsMedicine);

  // The cache follows what is written.
  ASSERT_TRUE(restarted->WriteCondition({false}));
  EXPECT_EQ(getPosConditionHex(*restarted), "0000");
}

TEST_F(ConditionTest, RewriteTakesTheValueCurrentThen) {
  // A refresh reads the condition under the old working key, replaces the key
  // and rewrites the condition; the operator sets it in between.
  struct Case {
    const char* name;
    bool stored_before;  // false stored under the old key, or no row
    bool set_before_key_change;
  } cases[] = {
      {"never set, set before the key change", false, true},
      {"never set, set after the key change", false, false},
      {"stored, set before the key change", true, true},
      {"stored, set after the key change", true, false},
  };
  uint64_t next_key = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows_.Erase("P103");
    if (c.stored_before) {
      ASSERT_TRUE(NewStore()->WriteCondition({false}));
    }
    auto store = NewStore();
    auto set_by_operator = [&] {
      Condition condition = store->GetCondition();
      condition.IsMedicine = true;
      ASSERT_TRUE(store->WriteCondition(condition));
    };

    store->GetCondition();
    if (c.set_before_key_change) set_by_operator();
    ++next_key;
    ReplaceWorkingKey(next_key, std::string(32, static_cast<char>(next_key)));
    if (!c.set_before_key_change) set_by_operator();
    ASSERT_TRUE(store->RewriteCondition());

    EXPECT_EQ(OpenRow("P103"), R"({"isMedicine":true})");
    EXPECT_TRUE(store->GetCondition().IsMedicine);
  }
}

TEST_F(ConditionTest, UnusableKeyLeavesTheRowIntact) {
  auto store = NewStore();
  ASSERT_TRUE(store->WriteCondition({true}));
  std::string row = rows_.Rows().at("P103");
  auto broken = BrokenWorkingKey();
  ASSERT_TRUE(keys_->SetWorkingKey(broken.id, broken.enced_key, broken.key_hash, broken.encedHash));
  auto w = store->WriteCondition({false});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "security key is broken");
  EXPECT_EQ(rows_.Rows().at("P103"), row);
  EXPECT_TRUE(store->GetCondition().IsMedicine);  // nor the cached value
  testing::LogCapture logs;
  EXPECT_FALSE(NewStore()->GetCondition().IsMedicine);
  EXPECT_TRUE(logs.Contains("Could not read condition config: security key is broken"));
}

TEST_F(ConditionTest, ReadFailuresAndWhatIsCached) {
  testing::LogCapture logs;
  auto store = NewStore();
  rows_.FailOpen("no database");
  EXPECT_FALSE(store->GetCondition().IsMedicine);
  EXPECT_TRUE(logs.Contains("Could not read condition config: no database"));
  rows_.ClearFaults();

  rows_.Put("P103", "@@");
  EXPECT_FALSE(store->GetCondition().IsMedicine);
  EXPECT_TRUE(logs.Contains("Could not read condition config: illegal base64 data"));

  // Bad JSON under the key: false, and false is kept from then on.
  rows_.Put("P103", Base64Encode(Seal("{not json")));
  EXPECT_FALSE(store->GetCondition().IsMedicine);
  ASSERT_TRUE(NewStore()->WriteCondition({true}));
  EXPECT_FALSE(store->GetCondition().IsMedicine);
  EXPECT_TRUE(NewStore()->GetCondition().IsMedicine);
}

}  // namespace
}  // namespace kvitra
