// A key holder over a temporary folder with a transport key file and a master and working key
// set, for benchmarks (tests use the fixtures with GoogleTest assertions).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "crypto/config_rows.h"
#include "crypto/key_holder.h"
#include "support/key_material.h"

namespace kvitra::testing {

// The holder is built on `rows`, which is declared before it and therefore outlives it. Copying is
// ruled out because the destructor deletes the folder.
struct BenchKeyChain {
  std::filesystem::path dir;
  MemoryConfigRows rows;
  std::unique_ptr<KeyHolder> holder;

  explicit BenchKeyChain(bool cached = true) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kvitra-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const auto keys = MakeKeyMaterial();
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // key holder is created.
    std::ofstream(dir / "transport.der", std::ios::binary) << keys.transport_der;
    std::ofstream(dir / "kvitra.ini")
        << "[General]\nworkDir=" << dir.string()
        << "\ntransportKeyFile=" << (dir / "transport.der").string() << "\n";
    holder = std::make_unique<KeyHolder>(SettingsSource::ForFile((dir / "kvitra.ini").string()),
                                         rows, KeyHolderOptions{.cache_working_key = cached});
    const auto& m = keys.master;
    const auto& w = keys.working;
    // The working key is set only if the master key was accepted, and `set` keeps the first error
    // for the exception.
    auto set = holder->SetMasterKey(m.id, m.enced_key, m.key_hash, m.encedHash);
    if (set) set = holder->SetWorkingKey(w.id, w.enced_key, w.key_hash, w.encedHash);
    if (!set) throw std::runtime_error(set.error().message);
  }
  ~BenchKeyChain() {
    // The holder goes first, while its files still exist. The error code overload keeps a failed
    // removal from throwing out of the destructor.
    holder.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchKeyChain(const BenchKeyChain&) = delete;
  BenchKeyChain& operator=(const BenchKeyChain&) = delete;
};

}  // namespace kvitra::testing
