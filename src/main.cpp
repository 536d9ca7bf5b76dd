#include <cstdio>
#include <string>

#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string arg = argv[1];
    for (auto& c : arg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (arg == "version") std::fwrite(kvitra::kVersion.data(), 1, kvitra::kVersion.size(), stdout);
    return 0;
  }
  return 0;
}
