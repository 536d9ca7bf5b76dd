// The cipher-bound pieces of one receipt against their floor, the bare cipher call over the same
// bytes: the QR text (about 80 bytes enciphered, then enveloped and turned into a decimal
// number) and the stored data (a receipt's JSON text enciphered, enveloped, Base64 and MD5).
#include <benchmark/benchmark.h>

#include <string>

#include "config/random_source.h"
#include "core/clock.h"
#include "receipt/qr_data.h"
#include "receipt/stored_data.h"
#include "support/bench_key_chain.h"

namespace {

using namespace kvitra;

receipt::QrFields TypicalB2C() {
  return {.id = "012345678901007098390000010000123",
          .totalAmount = *Decimal::Parse("123456.5"),
          .totalVAT = *Decimal::Parse("11223.32"),
          .totalCityTax = *Decimal::Parse("2244.66"),
          .date = {.year = 2026, .month = 12, .day = 14, .hour = 14, .minute = 7, .second = 9},
          .type = "B2C_RECEIPT",
          .merchantTin = "12345678901",
          .lottery = "AB 00001234"};
}

template <class F>
void Run(benchmark::State& state, F&& step) {
  for (auto _ : state) {
    auto out = step();
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(*out);
  }
}

void QrTextFloor(benchmark::State& state) {
  testing::BenchKeyChain chain;
  const std::string content(82, 'q');  // the QR content of TypicalB2C
  Run(state, [&] { return chain.holder->EncryptDES(content); });
}

void QrText(benchmark::State& state) {
  testing::BenchKeyChain chain;
  SystemClock clock;
  SeededRandom random(clock);
  const receipt::QrFields fields = TypicalB2C();
  Run(state, [&] { return receipt::BuildQrText(fields, *chain.holder, random); });
}

const std::string& ReceiptJson() {
  static const std::string json = [] {
    std::string text = R"({"id":"012345678901007098390000010000123","receipts":[)";
    while (text.size() < 2048) text += R"({"name":"Item","qty":1,"unitPrice":1234.5},)";
    return text + "{}]}";
  }();
  return json;
}

void StoredDataFloor(benchmark::State& state) {
  testing::BenchKeyChain chain;
  Run(state, [&] { return chain.holder->EncryptDES(ReceiptJson()); });
}

void StoredData(benchmark::State& state) {
  testing::BenchKeyChain chain;
  Run(state, [&] { return receipt::SealReceiptJson(*chain.holder, ReceiptJson()); });
}

BENCHMARK(QrTextFloor);
BENCHMARK(QrText);
BENCHMARK(StoredDataFloor);
BENCHMARK(StoredData);

}  // namespace

BENCHMARK_MAIN();
