// The plain key=value line format of the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"

namespace kvitra::log {

std::string_view LevelWord(Level level);

// A value is written bare when it holds only ASCII letters, digits and - . / @ ^ _ +;
// otherwise it is double-quoted with backslash escapes (printable non-ASCII stays as it is).
std::string QuoteValue(std::string_view value);

// time="..." level=... msg=... and a line feed; msg is left out when empty.
std::string FormatLine(Level level, const CivilTime& local_time, std::string_view message);

// Text for a log line that carries outside input: at most `limit` bytes of it (never splitting
// a UTF-8 character), followed by its full size when it was cut. `full_size`, when given, is the
// size of the whole of which `text` is the beginning.
std::string CutForLog(std::string_view text, size_t limit,
                      std::optional<size_t> full_size = std::nullopt);

// The daily file of a log directory: dir + separator + YYYYMMDD.log.
std::string DailyFileName(std::string_view log_dir, const CivilTime& local_time);

}  // namespace kvitra::log
