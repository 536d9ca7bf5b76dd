// Reading and writing one typical consumer receipt (two sub-receipts, five items, a card
// payment). The floor is the bare JSON parse of the same text into the node tree, which every
// reading starts with; reading and writing are reported against it.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_reader.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"

namespace {

using namespace kvitra;

// The amounts agree with each other: 2 x 5600.50 = 11201; at 10% VAT and 2% city tax one percent
// is 11201 / 112 = 100.0089, giving 1000.09 and 200.02 after rounding.
std::string Item(int n) {
  return R"({"name":"Item )" + std::to_string(n) +
         R"( <500g>","barCode":"4607001771555","barCodeType":"GS1",)"
         R"("classificationCode":"2211100","measureUnit":"pcs","qty":2,"unitPrice":5600.50,)"
         R"("totalAmount":11201,"totalVAT":1000.09,"totalCityTax":200.02,)"
         R"("data":{"stockQR":["010460700177155521ABC"],"lotNo":null}})";
}

// Totals are literals derived from Item and must change with it: three items give 33603 with VAT
// 3000.27 and city tax 600.06, two give 22402 with city tax 400.04. Together that is 56005 and
// 1000.10, and the card payment covers the full 56005.
std::string TypicalReceipt() {
  std::string sub1 = R"({"id":"","totalAmount":33603,"taxType":"VAT_ABLE","items":[)" + Item(1) +
                     "," + Item(2) + "," + Item(3) +
                     R"(],"merchantTin":"37900846788","totalVAT":3000.27,"totalCityTax":600.06,)"
                     R"("data":{"location":[{"ipAddress":"10.0.0.1","locationType":"GPS"}]}})";
  std::string sub2 = R"({"id":"","totalAmount":22402,"taxType":"VAT_FREE","items":[)" + Item(4) +
                     "," + Item(5) +
                     R"(],"merchantTin":"37900846788","totalVAT":0,"totalCityTax":400.04})";
  return R"({"totalAmount":56005,"totalVAT":3000.27,"totalCityTax":1000.10,"branchNo":"001",)"
         R"("districtCode":"3501","merchantTin":"37900846788","posNo":"1","consumerNo":"",)"
         R"("type":"B2C_RECEIPT","receipts":[)" +
         sub1 + "," + sub2 +
         R"(],"payments":[{"code":"PAYMENT_CARD","paidAmount":56005,"status":"PAID",)"
         R"("data":{"rrn":"000123456789","easy":false}}],"data":{"cashier":"A"},"easy":false})";
}

void ParseTree(benchmark::State& state) {
  const std::string text = TypicalReceipt();
  for (auto _ : state) {
    auto document = ParseJson(text);
    benchmark::DoNotOptimize(document);
  }
  // Bytes of input text, as in ReadReceipt, so the throughput of the two can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ReadReceipt(benchmark::State& state) {
  const std::string text = TypicalReceipt();
  for (auto _ : state) {
    auto receipt = ParseReceipt(text);
    // Checked on every pass so that a text the reader rejects shows up as an error, not as a fast
    // reading.
    if (!receipt) {
      state.SkipWithError(receipt.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(receipt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void WriteReceipt(benchmark::State& state) {
  const std::string text = TypicalReceipt();
  // Parsed once, ahead of the loop, to keep reading out of the measured time.
  const Receipt receipt = *ParseReceipt(text);
  size_t written = 0;
  for (auto _ : state) {
    std::string json = ReceiptToJson(receipt);
    // The writer's output need not be as long as the input text, so throughput is based on the
    // size actually written.
    written = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

BENCHMARK(ParseTree);
BENCHMARK(ReadReceipt);
BENCHMARK(WriteReceipt);

}  // namespace

BENCHMARK_MAIN();
