// Three-key triple DES in output-feedback mode: the one symmetric cipher of the
// service.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra {

inline constexpr size_t kDesKeySize = 24;  // K1, K2, K3
inline constexpr size_t kDesIvSize = 8;

// XORs the key stream from its first byte over `data`; encryption and
// decryption alike. The output is as long as the input. The key stream of n
// bytes is DesOfb over n zero bytes; from a block boundary it continues with
// the last block as the IV.
Result<std::string> DesOfb(std::string_view key, std::string_view iv, std::string_view data);

}  // namespace kvitra
