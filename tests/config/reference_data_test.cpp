// Reference data copied from the central server: bank accounts and products
// replaced wholesale, district codes merged, the product list version.
#include "config/reference_data.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/terminal_env.h"
#include "support/manual_clock.h"

namespace kvitra {
namespace {

using testing::FakeAnswer;
using testing::FakeCentralServer;

class ReferenceDataTest : public testing::TerminalEnvTest {
 protected:
  void SetUp() override {
    TerminalEnvTest::SetUp();
    config_ = std::make_unique<ConfigHolder>(Settings(), *rows_, *keys_);
    config_->GetConfig().With([](Config& c) {
      c.Username = "pos-user";
      c.Password = "pos-secret";
    });
    tokens_ = std::make_unique<TokenClient>(Settings(), http_, clock_);
    ref_ = std::make_unique<ReferenceData>(Settings(), http_, *tokens_, *config_, *database_);
  }

  template <class E>
  std::vector<E> Rows() {
    return Db()->Select<E>().value();
  }
  std::vector<std::string> Accounts() {
    std::vector<std::string> out;
    for (auto& a : Rows<db::BankAccountEntity>())
      out.push_back(fmt::format("{}:{}:{}:{}", a.Id, a.MerchantTin, a.AccountNo, a.BankCode));
    return out;
  }
  std::vector<std::string> Districts() {
    std::vector<std::string> out;
    for (auto& d : Rows<db::DistrictCodeEntity>()) out.push_back(d.Code + "=" + d.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Products() {
    std::vector<std::string> out;
    for (auto& p : Rows<db::ProductEntity>()) out.push_back(p.BarCode + "=" + p.Details);
    return out;
  }

  testing::ManualClock clock_;
  std::unique_ptr<ConfigHolder> config_;
  std::unique_ptr<TokenClient> tokens_;
  // Declared last and so destroyed first, before the token client, configuration and clock it was
  // built on.
  std::unique_ptr<ReferenceData> ref_;
};

// The expected text is the well-known SHA-256 digest of "abc" in lower-case hex. No key is
// involved, unlike the merchants' checksums.
TEST(ReferenceChecksum, Sha256Hex) {
  EXPECT_EQ(calcCheckSumSimple("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ReferenceDataTest, BankAccountsReplacedWholesale) {
  central_.SetJson(
      FakeCentralServer::kGetBankAccounts,
      R"([{"tin":"M1","bankAccounts":[{"id":4,"accountNo":"1","bankCode":"05"},)"
      R"({"id":5,"accountNo":"2"}]},{"tin":"M2","bankAccounts":[{"id":6,"accountNo":"3"}]}])");
  ASSERT_TRUE(ref_->UpdateBankAccount());
  const std::vector<std::string> three = {"4:M1:1:05", "5:M1:2:", "6:M2:3:"};
  EXPECT_EQ(Accounts(), three);
  auto r = central_.Last(FakeCentralServer::kGetBankAccounts);
  EXPECT_EQ(r.Header("Authorization"), "Bearer token-1");
  EXPECT_NE(identity_.FormBodies().at(0).find("username=pos-user"), std::string::npos);

  // A statement failing inside the transaction, after the delete.
  ASSERT_TRUE(
      Db()->Exec("CREATE TRIGGER refuse BEFORE INSERT ON bankaccount WHEN "
                 "NEW.accountno = 'BAD' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  struct Case {
    FakeAnswer answer;
    std::string error;  // empty: success
  };
  const std::vector<Case> failing = {
      {FakeAnswer::Json(R"([{"tin":"M1","bankAccounts":[{"id":7,"accountNo":"BAD"}]}])"),
       "*refused*"},
      {FakeAnswer::Text(500, "x"), "Server Error: status=500, error=500 Internal Server Error"},
      {FakeAnswer::Json(R"({"tin":"M1"})"), "*cannot unmarshal object*"},
      {FakeAnswer::Json("[]"), ""},  // empty answer: the table stays
  };
  for (const Case& c : failing) {
    central_.SetAnswer(std::string(FakeCentralServer::kGetBankAccounts), c.answer);
    auto done = ref_->UpdateBankAccount();
    if (c.error.empty()) {
      EXPECT_TRUE(done);
    } else if (c.error.front() == '*') {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().message.find(c.error.substr(1, c.error.size() - 2)), std::string::npos)
          << done.error().message;
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(Accounts(), three) << c.error;
  }

  central_.SetJson(FakeCentralServer::kGetBankAccounts, R"([{"tin":"M1","bankAccounts":[]}])");
  ASSERT_TRUE(ref_->UpdateBankAccount());
  EXPECT_TRUE(Accounts().empty());

  identity_.SetAnswer(identity_.TokenPath(), FakeAnswer::Text(401, "no"));
  EXPECT_EQ(ref_->UpdateBankAccount().error().message,
            "Auth error: status=401, error=401 Unauthorized");
}

// The comparison alone, without a database: what is removed, renamed and added, and a code
// the answer lists twice counts with its first name.
TEST(CompareDistrictsTest, YieldsTheChangesThatMakeTheStoredCodesTheAnswers) {
  using Rows = std::vector<db::DistrictCodeEntity>;
  const Rows stored = {{"0101", "A, B"}, {"0102", "C, D"}, {"0201", "E, F"}};
  struct Case {
    const char* what;
    Rows answer;
    DistrictChanges want;
  };
  const std::vector<Case> cases = {
      {"the same", stored, {}},
      {"nothing listed", {}, {.removed = {"0101", "0102", "0201"}, .renamed = {}, .added = {}}},
      {"one renamed, one gone, one new",
       {{"0101", "A, B"}, {"0102", "C, DD"}, {"0301", "G, H"}},
       {.removed = {"0201"}, .renamed = {{"0102", "C, DD"}}, .added = {{"0301", "G, H"}}}},
      {"listed twice",
       {{"0101", "A, B"},
        {"0101", "X, Y"},
        {"0102", "C, D"},
        {"0201", "E, F"},
        {"0401", "I, J"},
        {"0401", "K, L"}},
       {.removed = {}, .renamed = {}, .added = {{"0401", "I, J"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareDistricts(stored, c.answer), c.want) << c.what;
}

TEST_F(ReferenceDataTest, DistrictCodesMergedRowByRow) {
  auto answer = [](std::string data) { return R"({"msg":"","status":200,"data":[)" + data + "]}"; };
  central_.SetJson(FakeCentralServer::kGetBranchInfo,
                   answer(R"({"branchCode":"01","branchName":"Улаанбаатар","subBranchCode":"01",)"
                          R"("subBranchName":"Хан-Уул"},{"branchCode":"01","branchName":"A",)"
                          R"("subBranchCode":"02","subBranchName":"B"},{"branchCode":"02",)"
                          R"("branchName":"C","subBranchCode":"01","subBranchName":"D"})"));
  auto first = ref_->UpdateDistrict();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(Districts(),
            (std::vector<std::string>{"0101=Улаанбаатар, Хан-Уул", "0102=A, B", "0201=C, D"}));
  EXPECT_FALSE(central_.Last(FakeCentralServer::kGetBranchInfo).Header("Authorization"));

  ASSERT_TRUE(Db()->Exec("CREATE TABLE writes (code TEXT)"));
  ASSERT_TRUE(
      Db()->Exec("CREATE TRIGGER wu AFTER UPDATE ON districtcode BEGIN "
                 "INSERT INTO writes VALUES (NEW.code); END"));
  ASSERT_TRUE(
      Db()->Exec("CREATE TRIGGER wi AFTER INSERT ON districtcode BEGIN "
                 "INSERT INTO writes VALUES (NEW.code); END"));
  // 0101 unchanged, 0102 renamed, 0201 gone, 0301 new.
  central_.SetJson(FakeCentralServer::kGetBranchInfo,
                   answer(R"({"branchCode":"01","branchName":"Улаанбаатар","subBranchCode":"01",)"
                          R"("subBranchName":"Хан-Уул"},{"branchCode":"01","branchName":"A",)"
                          R"("subBranchCode":"02","subBranchName":"BB"},{"branchCode":"03",)"
                          R"("branchName":"E","subBranchCode":"01","subBranchName":"F"})"));
  ASSERT_TRUE(ref_->UpdateDistrict());
  EXPECT_EQ(Districts(),
            (std::vector<std::string>{"0101=Улаанбаатар, Хан-Уул", "0102=A, BB", "0301=E, F"}));
  auto written = Db()->Run([](db::Session& s) {
    return s.QueryText("SELECT code FROM writes ORDER BY code", {}, 1, db::Location::current());
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (std::vector<std::vector<std::string>>{{"0102"}, {"0301"}}));

  const auto before = Districts();
  central_.SetJson(FakeCentralServer::kGetBranchInfo,
                   R"({"msg":"Салбарын мэдээлэл олдсонгүй","status":500,"data":[]})");
  EXPECT_EQ(ref_->UpdateDistrict().error().message, "Салбарын мэдээлэл олдсонгүй");
  central_.SetStatus(FakeCentralServer::kGetBranchInfo, 502, "");
  EXPECT_EQ(ref_->UpdateDistrict().error().message,
            "Server Error: status=502, error=502 Bad Gateway");
  EXPECT_EQ(Districts(), before);
}

TEST_F(ReferenceDataTest, ProductsFetchedOnlyForANewVersion) {
  central_.SetJson(FakeCentralServer::kProductsVersion, R"({"md5":"v1"})");
  central_.SetJson(
      FakeCentralServer::kGetProducts,
      R"([{"barCode":"111","barCodeType":"EAN13","name":"Milk"},)"
      R"({"barCode":"222","name":"Tea","details":{"z":1,"a":[true,"<x>"],"m":1.50}}])");
  ASSERT_TRUE(ref_->UpdateProduct("8000"));
  auto fetch = central_.Last(FakeCentralServer::kGetProducts);
  EXPECT_EQ(fetch.query, "posCondition=8000");
  EXPECT_EQ(fetch.Header("Authorization"), "Bearer token-1");
  EXPECT_FALSE(central_.Last(FakeCentralServer::kProductsVersion).Header("Authorization"));
  // Details are stored in one fixed form: keys sorted, 1.50 written as 1.5, angle brackets
  // escaped, and {} where the product has none. The same details thus give the same text whatever
  // their order in the answer.
  const std::vector<std::string> two = {"111={}",
                                        R"(222={"a":[true,"\u003cx\u003e"],"m":1.5,"z":1})"};
  EXPECT_EQ(Products(), two);
  // The version is kept as a configuration row under P104, and later updates are measured against
  // it.
  EXPECT_EQ(Db()->First<db::ConfigEntity>(db::Query("\"code\" = ?", {"P104"}))->Data, "v1");

  // Same version: the list is not asked for.
  ASSERT_TRUE(ref_->UpdateProduct("8000"));
  EXPECT_EQ(central_.Count(FakeCentralServer::kGetProducts), 1u);

  // A new version whose list cannot be stored (duplicate bar code) keeps the
  // old list, and is not fetched again until the next version.
  central_.SetJson(FakeCentralServer::kProductsVersion, R"({"md5":"v2"})");
  central_.SetJson(FakeCentralServer::kGetProducts,
                   R"([{"barCode":"333","name":"A"},{"barCode":"333","name":"B"}])");
  EXPECT_FALSE(ref_->UpdateProduct("0000"));
  EXPECT_EQ(Products(), two);
  // Succeeds without a fetch because v2 is on record although its list was rolled back. The count
  // of 2 is the first fetch plus the failed attempt.
  ASSERT_TRUE(ref_->UpdateProduct("0000"));
  EXPECT_EQ(central_.Count(FakeCentralServer::kGetProducts), 2u);

  central_.SetJson(FakeCentralServer::kProductsVersion, R"({"md5":"v3"})");
  central_.SetStatus(FakeCentralServer::kGetProducts, 500, "");
  // The prefix tells a failed list request from a failed version request.
  EXPECT_EQ(ref_->UpdateProduct("0000").error().message,
            "getProducts Server Error: status=500, error=500 Internal Server Error");
  EXPECT_EQ(Products(), two);

  central_.SetJson(FakeCentralServer::kProductsVersion, R"({"md5":"v4"})");
  // An empty product list under a new version clears the table, whereas an empty bank account list
  // leaves its table as it was.
  central_.SetJson(FakeCentralServer::kGetProducts, "[]");
  ASSERT_TRUE(ref_->UpdateProduct("0000"));
  EXPECT_TRUE(Products().empty());
}

}  // namespace
}  // namespace kvitra
