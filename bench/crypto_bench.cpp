// EncryptDES of one stored receipt's worth of data, with the opened working key
// kept and with the whole key chain opened on every call.
#include <benchmark/benchmark.h>

#include <string>

#include "support/bench_key_chain.h"

namespace {

using namespace kvitra;

void EncryptReceipt(benchmark::State& state, bool cached) {
  testing::BenchKeyChain chain(cached);
  std::string receipt(2048, 'r');
  for (auto _ : state) {
    auto out = chain.holder->EncryptDES(receipt);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}

BENCHMARK_CAPTURE(EncryptReceipt, cached, true);
BENCHMARK_CAPTURE(EncryptReceipt, reopened, false);

}  // namespace

BENCHMARK_MAIN();
