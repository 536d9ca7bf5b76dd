// The error body of the program's own handlers, and the log of every answer that is not 200.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "web/request_context.h"

namespace kvitra {
class JsonWriter;
}

namespace kvitra::web {

struct ErrorData {
  int Status = 0;
  std::string Message;
  std::string Date;  // local "YYYY-MM-DD HH:MM:SS"
  std::string Code;  // stable name of the fault, for programs
  std::string Path;  // JSON Pointer of the field at fault; left out when empty

  void WriteJson(JsonWriter& w) const;  // keys status, message, date, code, path in that order
};

// The code of an error that names none: one per status ("INTERNAL_ERROR" for 500).
std::string_view DefaultErrorCode(int status);

ErrorData MakeErrorData(int status, const Error& error, const Clock& clock);

// Logs the error with the route pattern, then answers ErrorData with `status`; the code is the
// error's own, else the status's default.
HandlerResult handleError(RequestContext& ctx, const Error& error, int status);
HandlerResult handleError(RequestContext& ctx, std::string_view error, int status);
HandlerResult handleError(RequestContext& ctx, std::string_view code, std::string_view error,
                          int status);

// What the body dump logs of each body: cut there, with the full size noted.
inline constexpr size_t kDumpedBodyBytes = 4096;
// Once today's log file is this large, bodies are no longer dumped (the lines give their sizes
// only) until the next day's file.
inline constexpr uint64_t kDumpDailyLogBudget = uint64_t{64} << 20;
inline constexpr std::string_view kDumpsOffNotice =
    "request and response bodies are no longer logged today: the log file has reached 64 MiB";

// The body-dump callback: logs both bodies when the answer's status is not 200.
void HandleErrorDump(RequestContext& ctx, std::string_view request_body,
                     std::string_view response_body);

}  // namespace kvitra::web
