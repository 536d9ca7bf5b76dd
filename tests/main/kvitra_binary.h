// The built program the tests of this folder start.
#pragma once

#include <string>

namespace kvitra::testing {

inline const std::string kBinary = KVITRA_BINARY;

}  // namespace kvitra::testing
