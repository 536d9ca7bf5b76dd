/*
 * Writes a 64-bit key identifier as its shortest big-endian bytes and reads such bytes back.
 */
#include "receipt/key_id.h"

#include <fmt/format.h>

namespace kvitra::receipt {

std::string KeyIdBytes(uint64_t id) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>(id >> shift);
    // Zero bytes are dropped only while nothing is written: 256 gives 01 00.
    if (byte != 0 || !out.empty()) out += static_cast<char>(byte);
  }
  return out;
}

Result<uint64_t> ReadKeyId(std::string_view bytes) {
  if (bytes.size() > 8)
    return Fail(fmt::format("key identifier of {} bytes is too long", bytes.size()));
  uint64_t id = 0;
  for (unsigned char c : bytes) id = id << 8 | c;
  return id;
}

}  // namespace kvitra::receipt
