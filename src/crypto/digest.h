// Digests: raw MD5 and the lower-case hex forms stored receipts, lottery
// records and keyed checksums carry.
#pragma once

#include <string>
#include <string_view>

namespace kvitra {

// The 16 raw bytes.
std::string HashMd5(std::string_view data);
// 32 lower-case hex characters.
std::string HashMD5Hex(std::string_view data);
// 40 lower-case hex characters.
std::string HashSHA1Hex(std::string_view data);
// 64 lower-case hex characters.
std::string HashSha256Hex(std::string_view data);

// True when `hash` is exactly the 16-byte MD5 of `data`; a mismatch leaves a
// debug line with both digests and the lengths (digests only: they reveal
// nothing of the data).
bool HashMD5Check(std::string_view data, std::string_view hash);

}  // namespace kvitra
