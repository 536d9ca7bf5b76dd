#include "support/key_material.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include "crypto/encoding.h"

namespace kvitra::testing {
namespace {

template <class T>
T OrThrow(Result<T> r) {
  // Lets callers use the value directly; the exception carries the sandbox's message.
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

}  // namespace

std::string NewRsaKeyDer(int bits) { return OrThrow(sandbox::NewRsaKeyDer(bits)); }

std::string EncryptInPieces(std::string_view private_der, std::string_view clear) {
  return OrThrow(sandbox::EncryptInPieces(private_der, clear));
}

IssuedKey IssueKey(uint64_t id, std::string_view clear, std::string_view under_der) {
  return OrThrow(sandbox::IssueKey(id, clear, under_der));
}

std::string KeyDataJson(const IssuedKey& k) {
  return fmt::format(R"({{"id":{},"key":"{}","hash":"{}","encedHash":"{}"}})", k.id,
                     HexEncode(k.enced_key), HexEncode(k.key_hash), HexEncode(k.encedHash));
}

KeyMaterial MakeKeyMaterial(uint64_t master_id, uint64_t working_id, std::string working_key) {
  // RSA generation is the slow part; one pair of keys serves the whole test
  // program.
  static std::once_flag once;
  static std::string transport, master;
  std::call_once(once, [] {
    transport = NewRsaKeyDer(1024);
    master = NewRsaKeyDer(1024);
  });
  KeyMaterial m;
  m.transport_der = transport;
  m.master_der = master;
  m.working_key = working_key.empty() ? OrThrow(sandbox::RandomBytes(32)) : std::move(working_key);
  m.master = IssueKey(master_id, m.master_der, m.transport_der);
  m.working = IssueKey(working_id, m.working_key, m.master_der);
  return m;
}

}  // namespace kvitra::testing
