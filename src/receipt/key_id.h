// The working-key identifier as the envelopes of stored receipts and QR texts carry it beside
// the ciphertext, so that the central server knows which key was used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvitra::receipt {

// Deciphers data enciphered under the working key with the given identifier: the key holder
// (which knows only its current key), or a stand-in of the central server that keeps several.
using KeyedDecipher = std::function<Result<std::string>(uint64_t key_id, std::string_view data)>;

// Big-endian in the fewest bytes, no leading zero byte; 0 gives no bytes.
std::string KeyIdBytes(uint64_t id);
// The reverse; more than eight bytes cannot be an identifier.
Result<uint64_t> ReadKeyId(std::string_view bytes);

}  // namespace kvitra::receipt
