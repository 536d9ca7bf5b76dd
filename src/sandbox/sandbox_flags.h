// The sandbox program's command line: --name value pairs onto SandboxOptions.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "sandbox/sandbox.h"

namespace kvitra::sandbox {

// The text --help prints.
std::string FlagsHelp();

// Reads the arguments after the program name; an unknown flag, a missing value or a port that
// is not a number is an error naming it.
Result<SandboxOptions> ParseFlags(const std::vector<std::string>& args);

}  // namespace kvitra::sandbox
