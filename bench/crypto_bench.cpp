// EncryptDES of one stored receipt's worth of data, with the opened working key
// kept and with the whole key chain opened on every call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "crypto/digest.h"
#include "crypto/key_holder.h"

namespace {

using namespace kvitra;

// The chain as the central server issues it: a 1024-bit transport key, a
// 1024-bit master key in PKCS#8 DER encrypted in pieces under it, a 32-byte
// working key under the master key.
std::string NewRsaKeyDer(EVP_PKEY*& key) {
  key = EVP_RSA_gen(1024);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

std::string EncryptInPieces(EVP_PKEY* key, const std::string& clear) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  std::string out;
  for (size_t at = 0; at < clear.size(); at += 117) {
    std::string block(128, '\0');
    size_t len = block.size();
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(block.data()), &len,
                     reinterpret_cast<const unsigned char*>(clear.data() + at),
                     std::min<size_t>(117, clear.size() - at));
    out.append(block, 0, len);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

struct Chain {
  std::filesystem::path dir;
  MemoryConfigRows rows;
  std::unique_ptr<KeyHolder> holder;

  explicit Chain(bool cached) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kvitra-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    EVP_PKEY *transport = nullptr, *master = nullptr;
    std::string transport_der = NewRsaKeyDer(transport);
    std::string master_der = NewRsaKeyDer(master);
    std::string working(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(working.data()), 32);
    std::string enced_master = EncryptInPieces(transport, master_der);
    std::string enced_working = EncryptInPieces(master, working);
    EVP_PKEY_free(transport);
    EVP_PKEY_free(master);
    std::ofstream(dir / "transport.der", std::ios::binary) << transport_der;
    std::ofstream(dir / "kvitra.ini")
        << "[General]\nworkDir=" << dir.string()
        << "\ntransportKeyFile=" << (dir / "transport.der").string() << "\n";
    holder = std::make_unique<KeyHolder>(SettingsSource::ForFile((dir / "kvitra.ini").string()),
                                         rows, KeyHolderOptions{.cacheWorkingKey = cached});
    (void)holder->SetMasterKey(11, enced_master, HashMD5(master_der), HashMD5(enced_master));
    (void)holder->SetWorkingKey(42, enced_working, HashMD5(working), HashMD5(enced_working));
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
