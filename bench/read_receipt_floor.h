// The floor of the per-request benchmarks: reading the typical consumer receipt's body, one small
// step of the same post (the whole post takes about 2 ms at one client, receipt_load_bench).
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "document/receipt_reader.h"
#include "support/sample_receipts.h"

namespace kvitra::bench {

inline void ReadReceiptFloor(benchmark::State& state) {
  const std::string text = testing::TypicalSaleJson();
  for (auto _ : state) {
    auto receipt = ParseReceipt(text);
    benchmark::DoNotOptimize(receipt);
  }
}

}  // namespace kvitra::bench
