// EncryptDES of one stored receipt's worth of data, with the opened working key
// kept and with the whole key chain opened on every call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "crypto/key_holder.h"
#include "support/key_material.h"

namespace {

using namespace kvitra;

struct Chain {
  std::filesystem::path dir;
  MemoryConfigRows rows;
  std::unique_ptr<KeyHolder> holder;

  explicit Chain(bool cached) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kvitra-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const auto keys = testing::MakeKeyMaterial();
    std::ofstream(dir / "transport.der", std::ios::binary) << keys.transportDer;
    std::ofstream(dir / "kvitra.ini")
        << "[General]\nworkDir=" << dir.string()
        << "\ntransportKeyFile=" << (dir / "transport.der").string() << "\n";
    holder = std::make_unique<KeyHolder>(SettingsSource::ForFile((dir / "kvitra.ini").string()),
                                         rows, KeyHolderOptions{.cacheWorkingKey = cached});
    const auto& m = keys.master;
    const auto& w = keys.working;
    auto set = holder->SetMasterKey(m.id, m.encedKey, m.keyHash, m.encedHash);
    if (set) set = holder->SetWorkingKey(w.id, w.encedKey, w.keyHash, w.encedHash);
    if (!set) throw std::runtime_error(set.error().message);
  }
  ~Chain() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void EncryptReceipt(benchmark::State& state, bool cached) {
  Chain chain(cached);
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
