// Setting up the logger at start: console plus the daily file under the working directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"

namespace kvitra::log {

// Prepares workDir + separator + "logs" (one level, created when missing, owner and group
// only) and sends every further line to the console and to the daily file in it. From then on
// no failure to write a line ends the process: it is reported once on standard error.
Status LoggingFile(const SettingsSource& settings);

// LoggingFile, then the build-mode line, the level chosen by the build mode, the plain format.
Status initLog(const SettingsSource& settings, std::string_view build_mode);

// The log directory kept by LoggingFile (empty before it ran).
std::string LogDirectory();

// Whether today's daily file is still below `budget` bytes (always, before LoggingFile ran).
// The first time in a day that it is not, `notice` is logged as a warning.
bool DailyBudgetLeft(uint64_t budget, std::string_view notice);

// Tests: receive every formatted line instead of the console and file; nullptr restores
// standard error.
void SetLineSinkForTesting(std::function<void(Level, std::string_view line)> sink);

}  // namespace kvitra::log
