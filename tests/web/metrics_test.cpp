// GET /metrics: Prometheus text whose counters move with the traffic.
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/sample_receipts.h"
#include "web/service_fixture.h"

namespace kvitra::web {
namespace {

using testing::HttpAnswer;

// Every sample of a scrape by its name and labels; fails the test on a line that is neither a
// comment nor a sample.
std::map<std::string, double> Samples(const std::string& text) {
  // Group 1 holds the name with its label block and group 5 the value, so for `kvitra_x{a="b"} 3`
  // they are `kvitra_x{a="b"}` and `3`. Adding a capturing group ahead of the value shifts the
  // index used below.
  static const std::regex k_sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})?) )"
      R"(([-+]?([0-9.]+([eE][-+]?[0-9]+)?|Inf|NaN))$)");
  static const std::regex k_comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || std::regex_match(line, k_comment)) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, k_sample)) << "not Prometheus text: " << line;
    // A failed match leaves m empty, so a bad line is reported once and the rest of the text is
    // still read.
    if (!m.empty()) samples[m[1]] = std::stod(m[5]);
  }
  return samples;
}

class MetricsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    testing::TerminalAnswers answers;
    answers.merchants = kvitra::testing::SampleMerchantsJson();
    Answer(answers);
    StoreSampleDistrict();
    Register();
    // Lottery numbers are given only after a recent delivery; without this date the sales would
    // draw none and kvitra_lottery_numbers_left would not fall.
    state_->config.GetConfig().With(
        [&](Config& c) { c.LastSentDate = JsonDate::FromTimePoint(clock_.Now()); });
  }

  std::map<std::string, double> Scrape() {
    HttpAnswer a = Call("GET", "/metrics");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.Header("Content-Type").starts_with("text/plain; version=0.0.4"))
        << a.Header("Content-Type");
    return Samples(a.body);
  }
};

TEST_F(MetricsTest, CountersMoveWithTheTraffic) {
  std::map<std::string, double> before = Scrape();
  EXPECT_EQ(before["kvitra_receipt_rows{state=\"pending\"}"], 0);
  EXPECT_EQ(before["kvitra_lottery_numbers_left"], 20000);
  // Indexing the map yields 0 for a name the scrape lacks, so presence is asked with contains():
  // the counter has to be listed before a first pass has run.
  EXPECT_TRUE(before.contains("kvitra_send_passes_total{outcome=\"ok\"}"));

  const std::string sale = kvitra::testing::TypicalSaleJson();
  EXPECT_EQ(Call("POST", "/rest/receipt", sale).status, 200);
  EXPECT_EQ(Call("POST", "/rest/receipt", sale, {{"Idempotency-Key", "k"}}).status, 200);
  // The same key and body as the call before: answered 200 again, but counted as REPEATED and not
  // stored a second time.
  EXPECT_EQ(Call("POST", "/rest/receipt", sale, {{"Idempotency-Key", "k"}}).status, 200);
  EXPECT_EQ(Call("POST", "/rest/receipt", R"({"type":"B2C_RECEIPT"})").status, 400);
  EXPECT_EQ(Call("POST", "/rest/receipt", "{").status, 400);
  // A body that names a status but does not bind was never processed.
  EXPECT_EQ(Call("POST", "/rest/receipt", R"({"status":"SUCCESS","type":"NO_SUCH_TYPE"})").status,
            400);
  EXPECT_EQ(Call("GET", "/no/such/path").status, 404);

  std::map<std::string, double> after = Scrape();
  // The six posts split into 2 SUCCESS, 1 REPEATED, 1 ERROR (it binds but is faulty) and 2 REFUSED
  // (they do not bind). Their sum is the duration count, and 3 answers of 200 plus 3 of 400 give
  // the same 6.
  EXPECT_EQ(after["kvitra_receipts_total{outcome=\"SUCCESS\"}"], 2);
  EXPECT_EQ(after["kvitra_receipts_total{outcome=\"REPEATED\"}"], 1);
  EXPECT_EQ(after["kvitra_receipts_total{outcome=\"ERROR\"}"], 1);
  EXPECT_EQ(after["kvitra_receipts_total{outcome=\"REFUSED\"}"], 2);
  EXPECT_EQ(after["kvitra_receipt_duration_seconds_count"], 6);
  EXPECT_EQ(after["kvitra_receipt_duration_seconds_bucket{le=\"+Inf\"}"], 6);
  EXPECT_EQ(after["kvitra_http_requests_total{route=\"/rest/receipt\",status=\"200\"}"], 3);
  EXPECT_EQ(after["kvitra_http_requests_total{route=\"/rest/receipt\",status=\"400\"}"], 3);
  // A scrape is counted after its text is written, so this one shows only the scrape before it.
  EXPECT_EQ(after["kvitra_http_requests_total{route=\"/metrics\",status=\"200\"}"], 1);
  EXPECT_EQ(after["kvitra_http_requests_total{route=\"unmatched\",status=\"404\"}"], 1);
  // Consumer sales go out at once: stored rows are pending or awaiting confirmation.
  EXPECT_EQ(after["kvitra_receipt_rows{state=\"pending\"}"] +
                after["kvitra_receipt_rows{state=\"awaiting_confirmation\"}"],
            2);
  EXPECT_LT(after["kvitra_lottery_numbers_left"], 20000);

  // A pass sends the rows stored before its start.
  clock_.Set(clock_.Now() + std::chrono::seconds(1));
  ASSERT_TRUE(state_->transmit.SendReceipts());
  // The pass runs as a background task; scraping before it ends could miss its counters.
  state_->tasks.Wait();
  after = Scrape();
  EXPECT_EQ(after["kvitra_send_passes_total{outcome=\"ok\"}"], 1);
  EXPECT_EQ(after["kvitra_send_batches_total{outcome=\"accepted\"}"], 1);
  EXPECT_EQ(after["kvitra_receipt_rows{state=\"pending\"}"], 0);
}

}  // namespace
}  // namespace kvitra::web
