// Safe retries: a post with an Idempotency-Key is answered once and kept, the same post again
// gets the same receipt without a new sale, and a stored sale can be asked for by its id.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "db/entities.h"
#include "receipt/qr_data.h"
#include "support/sample_receipts.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using testing::HttpAnswer;
using testing::HttpTestClient;
using testing::Message;

using testing::kDay;

// A sale: its id, lottery number and the elements its QR text opens to, sorted.
struct Issued {
  std::string id;
  std::string lottery;
  std::vector<std::pair<uint64_t, std::string>> qr_elements;
  friend bool operator==(const Issued&, const Issued&) = default;
};

class RetryKeyTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    clock_.Set(kDay);
    testing::TerminalAnswers answers;
    answers.merchants = kvitra::testing::SampleMerchantsJson();
    Answer(answers);
    auto db = state_->database.GetDatabase();
    ASSERT_TRUE(db);
    db::DistrictCodeEntity district{"3401", "Улаанбаатар, Баянгол"};
    ASSERT_TRUE((*db)->Insert(district));
    Register();
    state_->config.GetConfig().With(
        [&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
  }

  HttpAnswer PostWithKey(std::string_view key,
                         std::string body = kvitra::testing::TypicalSaleJson()) {
    return Call("POST", "/rest/receipt", std::move(body), {{"Idempotency-Key", std::string(key)}});
  }

  size_t RowCount() {
    auto db = state_->database.GetDatabase();
    EXPECT_TRUE(db);
    auto n = (*db)->Count<db::ReceiptEntity>();
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : 0;
  }

  Issued IssuedBy(const HttpAnswer& a) {
    Issued issued;
    auto doc = ParseJson(a.body);
    EXPECT_TRUE(doc) << a.body;
    if (!doc) return issued;
    auto text = [&](std::string_view key) {
      const JsonNode* n = doc->Root().Find(key);
      return n ? n->StringValue() : std::string();
    };
    issued.id = text("id");
    issued.lottery = text("lottery");
    auto qr = receipt::OpenQrText(text("qrData"), state_->keys);
    EXPECT_TRUE(qr) << qr.error().message;
    if (!qr) return issued;
    for (const TLV& e : qr->elements) issued.qr_elements.emplace_back(e.GetTag(), e.GetValue());
    std::sort(issued.qr_elements.begin(), issued.qr_elements.end());
    return issued;
  }
};

TEST_F(RetryKeyTest, RepeatedPostGetsTheSameAnswerAndNoNewSale) {
  HttpAnswer first = PostWithKey("till-1/2026-12-14/0001");
  ASSERT_EQ(first.status, 200) << first.body;
  const Issued issued = IssuedBy(first);
  EXPECT_FALSE(issued.lottery.empty()) << first.body;

  HttpAnswer again = PostWithKey("till-1/2026-12-14/0001");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(RowCount(), 1u);

  // A service started again on the same folder still knows the key.
  Start();
  EXPECT_EQ(PostWithKey("till-1/2026-12-14/0001").body, first.body);
  EXPECT_EQ(RowCount(), 1u);

  // Another key, or none, is another sale.
  EXPECT_NE(IssuedBy(PostWithKey("till-1/2026-12-14/0002")).id, issued.id);
  EXPECT_EQ(Call("POST", "/rest/receipt", kvitra::testing::TypicalSaleJson()).status, 200);
  EXPECT_EQ(RowCount(), 3u);

  // The stored sale by its id: the same receipt, a QR text of the same elements.
  HttpAnswer stored = Call("GET", "/rest/receipt/" + issued.id);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(IssuedBy(stored), issued);
}

TEST_F(RetryKeyTest, ConcurrentPostsWithOneKeyMakeOneSale) {
  constexpr int k_tills = 4;
  std::vector<std::future<HttpAnswer>> posts;
  for (int i = 0; i < k_tills; ++i)
    posts.push_back(std::async(std::launch::async, [&] { return PostWithKey("same-key"); }));
  std::vector<HttpAnswer> answers;
  for (auto& p : posts) answers.push_back(p.get());
  for (const HttpAnswer& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body << a.error;
    EXPECT_EQ(a.body, answers.front().body);
  }
  EXPECT_EQ(RowCount(), 1u);
}

TEST_F(RetryKeyTest, KeysThatAreRefused) {
  const struct {
    std::string key;
    int status;
  } cases[] = {
      {"", 400},
      {std::string(65, 'k'), 400},
      {"ключ", 400},
      {"tab\tinside", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    HttpAnswer a = PostWithKey(c.key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(Message(a), receipt::kRetryKeyInvalidMessage);
  }
  EXPECT_EQ(RowCount(), 0u);
  // The longest key, spaces and punctuation included, is taken.
  EXPECT_EQ(PostWithKey(" ~" + std::string(62, 'k')).status, 200);
  EXPECT_EQ(RowCount(), 1u);
}

TEST_F(RetryKeyTest, AKeyKeepsOnlyAnIssuedReceiptAndOnlyForItsOwnBody) {
  // A refused receipt keeps no answer: the corrected post under the same key is issued.
  HttpAnswer refused = PostWithKey("key-1", R"({"type":"B2C_RECEIPT"})");
  ASSERT_EQ(refused.status, 400) << refused.body;
  HttpAnswer issued = PostWithKey("key-1");
  ASSERT_EQ(issued.status, 200) << issued.body;

  // Another body under a key already used is refused and makes no sale.
  std::string other = kvitra::testing::TypicalSaleJson();
  other.insert(1, R"("reportMonth":null,)");
  HttpAnswer reused = PostWithKey("key-1", other);
  EXPECT_EQ(reused.status, 422) << reused.body;
  EXPECT_EQ(Message(reused), receipt::kRetryKeyReusedMessage);
  EXPECT_EQ(RowCount(), 1u);
}

TEST_F(RetryKeyTest, KeysAreForgottenAfterSevenDays) {
  HttpAnswer first = PostWithKey("weekly");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(PostWithKey("once").status, 200);
  clock_.Set(kDay + receipt::kRetryKeyLifetime - std::chrono::minutes(1));
  EXPECT_EQ(PostWithKey("weekly").body, first.body);

  clock_.Set(kDay + receipt::kRetryKeyLifetime + std::chrono::hours(2));
  HttpAnswer later = PostWithKey("weekly");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_NE(IssuedBy(later).id, IssuedBy(first).id);
  EXPECT_EQ(RowCount(), 3u);
  // Keys past their lifetime are deleted; the one used again holds the new sale.
  auto db = state_->database.GetDatabase();
  ASSERT_TRUE(db);
  auto keys = (*db)->Select<db::RetryKeyEntity>();
  ASSERT_TRUE(keys) << keys.error().message;
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().ReceiptId, IssuedBy(later).id);
}

TEST_F(RetryKeyTest, StoredReceiptThatIsNotThere) {
  for (std::string id :
       {"012345678901007098390000010000123", "R012345678901007098390000010000123"}) {
    for (std::string path : {"/rest/receipt/" + id, "/rest/receipt/" + id + "/qr.svg"}) {
      HttpAnswer a = Call("GET", path);
      EXPECT_EQ(a.status, 404) << path << a.body;
      EXPECT_EQ(Message(a), "no stored receipt with id " + id) << path;
    }
  }
}

// The image of a stored sale's QR text; a scanner reads it back in the console's browser test.
TEST_F(RetryKeyTest, StoredSaleQrImage) {
  HttpAnswer posted = Call("POST", "/rest/receipt", kvitra::testing::TypicalSaleJson());
  ASSERT_EQ(posted.status, 200) << posted.body;
  HttpAnswer image = Call("GET", "/rest/receipt/" + IssuedBy(posted).id + "/qr.svg");
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(image.Header("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(image.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""))
      << image.body.substr(0, 100);
  EXPECT_TRUE(image.body.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace kvitra::web
