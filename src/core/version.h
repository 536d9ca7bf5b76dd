#pragma once

#include <string_view>

namespace kvitra {

inline constexpr std::string_view kVersion = "3.2.50";
// The version of the HTTP API, as the reference (static/openapi.json) and CHANGELOG.md give it.
inline constexpr std::string_view kApiVersion = "1.0.0";
// "Release" or "Debug", fixed by the build (CMake option KVITRA_BUILD_MODE).
inline constexpr std::string_view kBuildMode = KVITRA_BUILD_MODE;

}  // namespace kvitra
