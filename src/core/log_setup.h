// Setting up the logger at start: console plus the daily file under the working directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"

namespace kvitra::log {

// Prepares workDir + separator + "logs" (one level, created when missing) and sends every
// further line to the console and to the daily file in it.
Status LoggingFile(const SettingsSource& settings);

// LoggingFile, then the build-mode line, the level chosen by the build mode, the plain format.
Status initLog(const SettingsSource& settings, std::string_view build_mode);

// The log directory kept by LoggingFile (empty before it ran).
std::string LogDirectory();

// Tests: receive every formatted line instead of the console and file; nullptr restores
// standard error.
void SetLineSinkForTesting(std::function<void(Level, std::string_view line)> sink);

}  // namespace kvitra::log
