// The built program against peers that answer 300 MB: every request stops at the limit of its
// kind, the process's peak memory stays under 200 MB, and tills still get their answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/json_reader.h"
#include "main/kvitra_binary.h"
#include "support/fake_exchange_service.h"
#include "support/http_test_client.h"
#include "support/sample_receipts.h"
#include "support/service_process.h"

namespace kvitra {
namespace {

using testing::FakeAnswer;
using testing::FakeCentralServer;
using testing::HttpAnswer;
using testing::HttpTestClient;
using C = FakeCentralServer;

using testing::kBinary;
constexpr std::size_t kHugeAnswer = std::size_t{300} << 20;
constexpr long kPeakMemoryLimitKib = 200 * 1024;

// Sanitizer builds keep freed memory in quarantine and add shadow memory, so their peaks say
// nothing about ours: the normal build checks the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakIsMeaningful = false;
#else
constexpr bool kPeakIsMeaningful = true;
#endif

void ExpectPeakWithinLimit(long peak_kib) {
  if (kPeakIsMeaningful) EXPECT_LT(peak_kib, kPeakMemoryLimitKib);
}

std::string Field(const HttpAnswer& a, std::string_view key) {
  auto doc = ParseJson(a.body);
  if (!doc || !doc->Root().Find(key)) return "<" + a.body + ">";
  const JsonNode* n = doc->Root().Find(key);
  return n->IsString() ? n->StringValue() : std::string(n->Raw());
}

// A product list of about `size` bytes: real products, or (pathological) zeros.
std::string ProductList(std::size_t size, bool real) {
  std::string list = "[";
  for (int i = 0; list.size() + 400 < size; ++i) {
    if (real) {
      list += fmt::format(
          R"({{"barCode":"{}","barCodeType":"GS1","categoryCode":"1234567","name":"Бараа {}",)"
          R"("description":"Бүтээгдэхүүний тайлбар","measureUnit":"ш","manufacturer":"ХХК",)"
          R"("country":"MN","details":{{"pack":{}}}}},)",
          4006381333931 + i, i, i % 12);
    } else {
      list += "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,";
    }
  }
  list.back() = ']';
  return list;
}

// A registered terminal that may draw lottery numbers, with a client on its port.
void StartForSales(testing::ServiceProcess& service) {
  ASSERT_TRUE(service.Start());
  ASSERT_TRUE(service.Register());
  service.Kill();
  ASSERT_TRUE(service.MarkDelivered());
  ASSERT_TRUE(service.Start());
}

const testing::HeaderList kJson = {{"Content-Type", "application/json"}};

TEST(HostilePeersTest, HugeAnswersStopAtTheirLimitsAndMemoryStaysLow) {
  testing::ServiceProcess service(kBinary);
  ASSERT_NO_FATAL_FAILURE(StartForSales(service));
  HttpTestClient client(service.Port());
  auto post = [&](const std::string& sale) {
    return client.Request("POST", "/rest/receipt", sale, kJson);
  };
  ASSERT_EQ(post(testing::TypicalSaleJson()).status, 200);
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);  // the row is now sent

  FakeCentralServer& central = service.Central();
  // The central server answers every request with 300 MB: the refresh, the check of the sent
  // row, the batch, the reference lists, a consumer receipt's direct send.
  for (const auto& endpoint : C::Endpoints()) {
    if (endpoint.path != C::kGetConfig)  // the refresh goes on to the merchants first
      central.SetAnswer(std::string(endpoint.path), FakeAnswer::Huge(kHugeAnswer));
  }
  central.ClearRequests();
  ASSERT_EQ(post(testing::TypicalSaleJson()).status, 200);
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  central.SetAnswer(std::string(C::kGetConfig), FakeAnswer::Huge(kHugeAnswer));
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  for (std::string_view path : {C::kGetConfig, C::kGetMerchants, C::kReceiptCheck, C::kReceipt,
                                C::kProductsVersion, C::kGetBankAccounts, C::kGetBranchInfo}) {
    EXPECT_TRUE(central.WaitForCount(path, 1)) << path;
  }
  HttpAnswer consumer = post(R"({"consumerNo":"10203040",)" + testing::TypicalSaleJson().substr(1));
  ASSERT_EQ(consumer.status, 200) << consumer.body;
  EXPECT_EQ(Field(consumer, "status"), "SUCCESS");
  EXPECT_EQ(Field(consumer, "easy"), "false");

  // An exchange service does the same: the receipt fails with the service's name and limit.
  testing::FakeExchangeService exchange({"loyalty"});
  exchange.SetAnswer("loyalty", FakeAnswer::Huge(kHugeAnswer));
  ASSERT_EQ(client
                .Request("POST", "/rest/exchanges",
                         R"({"order":1,"name":"loyalty","type":"SEND_AND_RECEIVE",)"
                         R"("status":"ACTIVE","exchangeUrl":")" +
                             exchange.Url("loyalty") + R"("})",
                         kJson)
                .status,
            200);
  HttpAnswer refused = post(testing::TypicalSaleJson());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(Field(refused, "message").find("\"loyalty\""), std::string::npos) << refused.body;
  EXPECT_NE(Field(refused, "message").find("larger than 2 MiB"), std::string::npos);

  // And the identity server.
  service.Identity().SetAnswer(service.Identity().TokenPath(), FakeAnswer::Huge(kHugeAnswer));
  const std::size_t tokens = service.Identity().TokenRequests();
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  EXPECT_GT(service.Identity().TokenRequests(), tokens);

  long peak = service.PeakMemoryKib();
  ASSERT_GT(peak, 0);
  ExpectPeakWithinLimit(peak);
  std::printf("peak memory of the service after the 300 MB answers: %ld MiB\n", peak / 1024);

  // A product list as large as its limit, made of tiny values, is refused before its tree
  // outgrows a real one.
  central.SetJson(C::kProductsVersion, R"({"md5":"v2"})");
  service.Identity().ResetAnswers();
  central.SetJson(C::kGetProducts, ProductList(std::size_t{8} << 20, /*real=*/false));
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  EXPECT_NE(service.Output().find("Couldn't update products: the JSON holds more than"),
            std::string::npos);

  peak = service.PeakMemoryKib();
  ExpectPeakWithinLimit(peak);
  std::printf("peak memory of the service after 8 MiB of tiny values: %ld MiB\n", peak / 1024);
}

// Reading a real product list as large as its limit takes the most memory of any answer. It
// stores some 29 000 products.
TEST(HostilePeersTest, AProductListAtItsLimitStaysWithinTheMemoryLimit) {
  testing::ServiceProcess service(kBinary);
  ASSERT_NO_FATAL_FAILURE(StartForSales(service));
  HttpTestClient client(service.Port());
  // The list before its version: the pass started with the program may be the one that takes
  // it, and a pass asked for now waits for that one to end.
  service.Central().SetJson(C::kGetProducts, ProductList(std::size_t{8} << 20, /*real=*/true));
  service.Central().SetJson(C::kProductsVersion, R"({"md5":"v2"})");
  ASSERT_EQ(client.Request("GET", "/rest/sendData").status, 200);
  EXPECT_EQ(service.Output().find("Couldn't update products"), std::string::npos);
  const long peak = service.PeakMemoryKib();
  ExpectPeakWithinLimit(peak);
  std::printf("peak memory of the service: %ld MiB\n", peak / 1024);
}

}  // namespace
}  // namespace kvitra
