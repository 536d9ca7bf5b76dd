// Merchants and customers: synchronisation with the central server's list,
// keyed checksums and the lookups.
#include "config/merchants.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/terminal_env.h"
#include "support/log_capture.h"

namespace kvitra {
namespace {

using testing::FakeAnswer;
using testing::FakeCentralServer;

class MerchantsTest : public testing::TerminalEnvTest {
 protected:
  // The base set-up runs first because it creates database_ and keys_, which are dereferenced
  // here. A failed ASSERT there returns only from the base function, and by then both pointers are
  // set.
  void SetUp() override {
    TerminalEnvTest::SetUp();
    store_ = std::make_unique<MerchantStore>(*database_, *keys_, http_);
  }

  // Serves the answer and runs one update.
  void Update(const std::string& json) {
    central_.SetJson(FakeCentralServer::kGetMerchants, json);
    store_->updateMerchants("tok", central_.BaseUrl());
  }

  // Every merchant with its customers, sorted so that row order does not
  // matter.
  std::vector<Merchant> All() {
    auto all = store_->GetAllMerchants();
    EXPECT_TRUE(all) << all.error().message;
    if (!all) return {};
    for (Merchant& m : *all)
      std::sort(m.Customers.begin(), m.Customers.end(),
                [](const Customer& a, const Customer& b) { return a.Tin < b.Tin; });
    std::sort(all->begin(), all->end(),
              [](const Merchant& a, const Merchant& b) { return a.Tin < b.Tin; });
    return *all;
  }

  std::vector<std::string> Checksums() {
    std::vector<std::string> out;
    auto merchants = Db()->Select<db::MerchantEntity>().value();
    auto customers = Db()->Select<db::CustomerEntity>().value();
    for (auto& m : merchants) out.push_back(m.Tin + "=" + m.Checksum);
    for (auto& c : customers) out.push_back(c.MerchantTin + "/" + c.Tin + "=" + c.Checksum);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<MerchantStore> store_;
};

constexpr const char* kTwoMerchants =
    R"([{"tin":"M1","name":"Нэг","vatPayer":true,"customers":[{"tin":"C1","name":"c1"},)"
    R"({"tin":"C2","name":"c2","vatPayer":true}]},{"tin":"M2","name":"Two","customers":[)"
    R"({"tin":"C3","name":"c3"}]}])";

TEST_F(MerchantsTest, SynchronisationFollowsTheAnswer) {
  Update(kTwoMerchants);
  EXPECT_EQ(central_.Last(FakeCentralServer::kGetMerchants).Header("Authorization"), "Bearer tok");
  ASSERT_EQ(All(),
            (std::vector<Merchant>{{"M1", "Нэг", true, {{"C1", "c1", false}, {"C2", "c2", true}}},
                                   {"M2", "Two", false, {{"C3", "c3", false}}}}));
  auto stored = Db()->First<db::MerchantEntity>(db::Query("\"tin\" = ?", {"M1"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Checksum.size(), 32u);
  EXPECT_EQ(stored->Checksum, *store_->calcMerchantCheckSum(*stored));
  const auto before = Checksums();

  struct Step {
    const char* what;
    std::string answer;
    std::vector<Merchant> want;
  };
  const std::vector<Step> steps = {
      {"name change keeps the customers",
       R"([{"tin":"M1","name":"Renamed","vatPayer":true,"customers":[{"tin":"C1","name":"c1"},)"
       R"({"tin":"C2","name":"c2","vatPayer":true}]},{"tin":"M2","name":"Two","customers":[)"
       R"({"tin":"C3","name":"c3"}]}])",
       {{"M1", "Renamed", true, {{"C1", "c1", false}, {"C2", "c2", true}}},
        {"M2", "Two", false, {{"C3", "c3", false}}}}},
      {"customer moved to another merchant",
       R"([{"tin":"M1","name":"Renamed","vatPayer":true,"customers":[{"tin":"C1","name":"c1"}]},)"
       R"({"tin":"M2","name":"Two","customers":[{"tin":"C3","name":"c3"},)"
       R"({"tin":"C2","name":"c2","vatPayer":true}]}])",
       {{"M1", "Renamed", true, {{"C1", "c1", false}}},
        {"M2", "Two", false, {{"C2", "c2", true}, {"C3", "c3", false}}}}},
      {"dropped merchant goes with its customers",
       R"([{"tin":"M1","name":"Renamed","vatPayer":true,"customers":[{"tin":"C1","name":"c1"}]},)"
       R"({"tin":"M3","name":"Three"}])",
       {{"M1", "Renamed", true, {{"C1", "c1", false}}}, {"M3", "Three", false, {}}}},
      {"empty answer changes nothing",
       "[]",
       {{"M1", "Renamed", true, {{"C1", "c1", false}}}, {"M3", "Three", false, {}}}},
  };
  testing::LogCapture logs;
  for (const Step& step : steps) {
    Update(step.answer);
    EXPECT_EQ(All(), step.want) << step.what;
  }
  EXPECT_TRUE(logs.Contains("updateMerchants: no merchants found in the response"));
  // Only the renamed merchant's checksum changed among the rows that stayed.
  auto after = Checksums();
  EXPECT_NE(std::find(before.begin(), before.end(), after[0]), before.end()) << after[0];
  EXPECT_EQ(Db()->Count<db::CustomerEntity>().value(), 1u);
}

TEST_F(MerchantsTest, LookupsCheckTheKeyedChecksum) {
  Update(kTwoMerchants);
  auto c = store_->FindCustomer("M1", "C2");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Customer{"C2", "c2", true}));
  auto m = store_->FindMerchant("M1");
  ASSERT_TRUE(m);
  // The merchant comes back without customers, although M1 has two stored.
  EXPECT_EQ(*m, (Merchant{"M1", "Нэг", true, {}}));
  // C1 exists, but under M1: a customer is found by merchant and customer number together.
  EXPECT_EQ(store_->FindCustomer("M2", "C1").error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(store_->FindMerchant("M9").error().kind, ErrorKind::kNotFound);

  // Rows edited behind the program's back.
  ASSERT_TRUE(Db()->Exec("UPDATE customer SET name = 'x' WHERE tin = 'C1'"));
  ASSERT_TRUE(Db()->Exec("UPDATE merchant SET \"vatPayer\" = 0 WHERE tin = 'M1'"));
  testing::LogCapture logs;
  EXPECT_EQ(store_->FindCustomer("M1", "C1").error().message, "Customer-н бүртгэл алдаатай байна.");
  // A failed checksum is treated differently for the two kinds of row. The edited customer is
  // refused with an error, while the edited merchant is still returned and only a log line tells
  // of it.
  ASSERT_TRUE(store_->FindMerchant("M1"));
  EXPECT_TRUE(logs.Contains("FindMerchant: CheckMerchantIsValid merchant failed for tin: M1"));

  // Another working key invalidates every stored checksum until the next
  // update.
  ReplaceWorkingKey(77);
  EXPECT_EQ(store_->FindCustomer("M2", "C3").error().message, "Customer-н бүртгэл алдаатай байна.");
  // The answer is the same as before, but its checksums are now computed with the new key and
  // differ from the stored ones, so the rows count as changed and are written again.
  Update(kTwoMerchants);
  EXPECT_TRUE(store_->FindCustomer("M2", "C3"));
  EXPECT_TRUE(store_->FindCustomer("M1", "C1"));
}

// Within one receipt's lookup a row is read once, a missing one included; a read that failed is
// tried again; outside it every lookup reads.
TEST_F(MerchantsTest, OneLookupReadsEachRowOnce) {
  Update(kTwoMerchants);
  {
    // The block limits the lookup's life. The rows are changed underneath it, so an answer that
    // still shows the old state can only come from what it remembered.
    MerchantLookup lookup(*store_);
    ASSERT_TRUE(lookup.FindMerchant("M1"));
    ASSERT_TRUE(lookup.FindCustomer("M1", "C2"));
    EXPECT_FALSE(lookup.FindMerchant("M9"));
    ASSERT_TRUE(Db()->Exec("DELETE FROM customer"));
    ASSERT_TRUE(Db()->Exec("DELETE FROM merchant WHERE tin = 'M1'"));
    ASSERT_TRUE(
        Db()->Exec("INSERT INTO merchant (tin, name, \"vatPayer\", checksum) "
                   "VALUES ('M9', 'x', 0, '')"));
    EXPECT_EQ(lookup.FindMerchant("M1"), (Merchant{"M1", "Нэг", true, {}}));
    EXPECT_EQ(lookup.FindCustomer("M1", "C2"), (Customer{"C2", "c2", true}));
    // M9 has a row by now, but the lookup was told earlier that there was none and keeps to that.
    EXPECT_EQ(lookup.FindMerchant("M9").error().kind, ErrorKind::kNotFound);
    // Another row is read when first asked for.
    EXPECT_EQ(lookup.FindCustomer("M2", "C3").error().kind, ErrorKind::kNotFound);
    // The table away for a moment: that answer is not kept.
    ASSERT_TRUE(Db()->Exec("ALTER TABLE merchant RENAME TO merchant_away"));
    // M8 has not been asked for yet, so this goes to the database and the statement fails. The
    // error kind must differ from kNotFound, because that one is remembered as an answer.
    auto away = lookup.FindMerchant("M8");
    ASSERT_FALSE(away);
    EXPECT_NE(away.error().kind, ErrorKind::kNotFound);
    ASSERT_TRUE(Db()->Exec("ALTER TABLE merchant_away RENAME TO merchant"));
    ASSERT_TRUE(
        Db()->Exec("INSERT INTO merchant (tin, name, \"vatPayer\", checksum) "
                   "VALUES ('M8', 'y', 0, '')"));
    // The empty checksum in the inserted row does not matter here, as a merchant that fails the
    // check is still returned.
    EXPECT_TRUE(lookup.FindMerchant("M8"));
  }
  // The store itself sees the tables as they are now: M1 and the customers are gone, and M9 is
  // there.
  EXPECT_EQ(store_->FindMerchant("M1").error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(store_->FindCustomer("M1", "C2").error().kind, ErrorKind::kNotFound);
  EXPECT_TRUE(store_->FindMerchant("M9"));
}

// The comparison alone, without a database: rows are new, changed (another checksum) or gone,
// and the customers of a merchant that goes go with it.
TEST(CompareMerchantsTest, YieldsTheChangesThatMakeTheStoredRowsTheAnswers) {
  auto customer = [](std::string tin, std::string merchant, std::string sum) {
    return db::CustomerEntity{std::move(tin), std::move(merchant), "", false, std::move(sum)};
  };
  auto merchant = [](std::string tin, std::string sum, std::vector<db::CustomerEntity> cs) {
    return db::MerchantEntity{std::move(tin), "", false, std::move(sum), std::move(cs)};
  };
  const std::vector<db::MerchantEntity> stored = {
      merchant("M1", "a",
               {customer("C1", "M1", "x"), customer("C2", "M1", "y"), customer("C6", "M1", "v")}),
      merchant("M2", "b", {customer("C3", "M2", "z")}), merchant("M4", "d", {})};
  const std::vector<db::MerchantEntity> wanted = {
      merchant("M1", "a2",
               {customer("C1", "M1", "x"), customer("C4", "M1", "w"), customer("C6", "M1", "v2")}),
      merchant("M3", "c", {customer("C5", "M3", "u")}), merchant("M4", "d", {})};
  auto tins = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Tin);
    return out;
  };
  using Tins = std::vector<std::string>;
  const MerchantChanges changes = CompareMerchants(stored, wanted);
  EXPECT_EQ(tins(changes.added_merchants), Tins{"M3"});
  ASSERT_EQ(changes.added_merchants.size(), 1u);
  EXPECT_EQ(tins(changes.added_merchants[0].Customers), Tins{"C5"});
  EXPECT_EQ(tins(changes.changed_merchants), Tins{"M1"});
  EXPECT_EQ(changes.removed_merchants, Tins{"M2"});
  EXPECT_EQ(tins(changes.added_customers), Tins{"C4"});
  EXPECT_EQ(tins(changes.changed_customers), Tins{"C6"});
  EXPECT_EQ(tins(changes.removed_customers), Tins{"C2"});
  EXPECT_EQ(tins(changes.customers_of_removed), Tins{"C3"});

  const MerchantChanges none = CompareMerchants(stored, stored);
  EXPECT_TRUE(none.added_merchants.empty() && none.changed_merchants.empty() &&
              none.removed_merchants.empty() && none.added_customers.empty() &&
              none.changed_customers.empty() && none.removed_customers.empty() &&
              none.customers_of_removed.empty());
}

TEST_F(MerchantsTest, MoreThanOnePageOfStoredMerchants) {
  auto answer = [](const std::string& renamed) {
    std::string json = "[";
    for (int i = 0; i < 1500; ++i) {
      const std::string tin = fmt::format("T{:05d}", i);
      json += fmt::format(R"({}{{"tin":"{}","name":"{}","customers":[{{"tin":"C","name":"c"}}]}})",
                          i ? "," : "", tin, tin == "T01400" ? renamed : tin);
    }
    return json + "]";
  };
  Update(answer("T01400"));
  ASSERT_EQ(Db()->Count<db::MerchantEntity>().value(), 1500u);
  testing::LogCapture logs;
  Update(answer("late"));
  EXPECT_FALSE(logs.Contains("transaction failed")) << logs.Lines().front();
  EXPECT_EQ(Db()->Count<db::MerchantEntity>().value(), 1500u);
  EXPECT_EQ(Db()->Count<db::CustomerEntity>().value(), 1500u);
  EXPECT_EQ(store_->FindMerchant("T01400")->Name, "late");
}

TEST_F(MerchantsTest, FailuresLeaveTheTablesAsTheyWere) {
  Update(kTwoMerchants);
  const auto before = All();
  const auto sums = Checksums();
  // A statement that fails late in the transaction, after updates and deletes
  // ran.
  ASSERT_TRUE(
      Db()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON customer WHEN NEW.tin = 'BAD' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));

  struct Case {
    FakeAnswer answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {FakeAnswer::Json(R"([{"tin":"M1","name":"New","customers":[{"tin":"BAD"}]}])"),
       "updateMerchants: transaction failed:"},
      {FakeAnswer::Text(500, "boom"),
       "updateMerchants: server Error: status=500, error=500 Internal Server "
       "Error"},
      {FakeAnswer::Json("[{\"tin\": 5}]"), "updateMerchants: failed to decode response: "},
      {FakeAnswer::Json("not json"), "updateMerchants: failed to decode response: "},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    central_.SetAnswer(std::string(FakeCentralServer::kGetMerchants), c.answer);
    store_->updateMerchants("tok", central_.BaseUrl());
    EXPECT_TRUE(logs.Contains(c.logged)) << c.logged;
    EXPECT_EQ(All(), before) << c.logged;
    EXPECT_EQ(Checksums(), sums) << c.logged;
  }

  testing::LogCapture logs;
  store_->updateMerchants("tok", "http://127.0.0.1:1/");
  EXPECT_TRUE(logs.Contains("updateMerchants: failed to execute request: "));
}

// The answer's reading alone: absent keys leave a field as it is, key case does not matter (the
// last of repeated keys counts), null gives the empty value, and a fault is the decoder's text.
TEST(DecodeMerchantsTest, ReadsTheAnswerOrNamesItsFault) {
  struct Case {
    std::string body;
    std::string read;  // each merchant as tin/customers, or the error's text
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {"[]", ""},
      {R"([null,{"TIN":"a","Tin":"b"},{"tin":null,"customers":null}])", "/0 b/0 /0"},
      {R"([{"tin":"M","customers":[null,{"tin":"C"}]}])", "M/2"},
      {R"({"tin":"M1"})", "json: cannot unmarshal object into value of type []Merchant"},
      {R"("x")", "json: cannot unmarshal string into value of type []Merchant"},
      {"[1]", "json: cannot unmarshal number into value of type Merchant"},
      {"[[]]", "json: cannot unmarshal array into value of type Merchant"},
      {R"([{"customers":{}}])", "json: cannot unmarshal object into value of type []Customer"},
      {R"([{"customers":[true]}])", "json: cannot unmarshal bool into value of type Customer"},
      {R"([{"tin":5}])", "cannot unmarshal number into field tin of type string"},
      {R"([{"tin":"a"},{"tin":{}}])", "cannot unmarshal object into field tin of type string"},
      {R"([{"vatPayer":"yes"}])", "cannot unmarshal string into field vatPayer of type bool"},
      {R"([{"customers":[{"vatPayer":1}]}])",
       "cannot unmarshal number into field vatPayer of type bool"},
      {"[", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[0,0,0,0,0,0,0,0,0,0,0,0]", "the JSON holds more than 12 values"},
  };
  for (const Case& c : cases) {
    auto merchants = DecodeMerchants(c.body, 12);
    std::string read;
    if (!merchants) {
      read = merchants.error().message;
    } else {
      for (const Merchant& m : *merchants)
        read += (read.empty() ? "" : " ") + m.Tin + "/" + std::to_string(m.Customers.size());
    }
    EXPECT_EQ(read, c.read) << c.body;
  }
}

}  // namespace
}  // namespace kvitra
