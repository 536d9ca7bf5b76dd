// The built program the tests of this folder start, and the flush interposer they preload.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace kvitra::testing {

inline const std::string kBinary = KVITRA_BINARY;

// The program's environment with the flush interposer preloaded, besides `settings`.
inline std::vector<std::string> WithFlushInterposer(std::vector<std::string> settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("LD_PRELOAD=") + KVITRA_FAIL_SYNC_LIBRARY);
  // The sanitizer's runtime then is not the first library; that is fine.
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

}  // namespace kvitra::testing
