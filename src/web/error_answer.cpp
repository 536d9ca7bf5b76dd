#include "web/error_answer.h"

#include <utility>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/log_format.h"
#include "core/log_setup.h"

namespace kvitra::web {

void ErrorData::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("status");
  w.Int(Status);
  w.Key("message");
  w.String(Message);
  w.Key("date");
  w.String(Date);
  w.Key("code");
  w.String(Code);
  if (!Path.empty()) {
    w.Key("path");
    w.String(Path);
  }
  w.EndObject();
}

std::string_view DefaultErrorCode(int status) {
  switch (status) {
    case 400:
      return "BAD_REQUEST";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "CONFLICT";
    case 422:
      return "UNPROCESSABLE";
    case 503:
      return "UNAVAILABLE";
    default:
      return "INTERNAL_ERROR";
  }
}

ErrorData MakeErrorData(int status, const Error& error, const Clock& clock) {
  // The values follow the declaration order of ErrorData. An empty error code falls back to the
  // status: 404 gives "NOT_FOUND", a status without its own case such as 500 gives
  // "INTERNAL_ERROR".
  return ErrorData{status, error.message, FormatDateTime(ToLocal(clock.Now())),
                   error.code.empty() ? std::string(DefaultErrorCode(status)) : error.code,
                   error.path};
}

HandlerResult handleError(RequestContext& ctx, const Error& error, int status) {
  log::Error("path: {} , error: {}", ctx.RoutePattern(), error.message);
  const ErrorData data = MakeErrorData(status, error, ctx.clock());
  return ctx.Json(status, [&](JsonWriter& w) { data.WriteJson(w); });
}

HandlerResult handleError(RequestContext& ctx, std::string_view error, int status) {
  return handleError(ctx, Error(std::string(error)), status);
}

HandlerResult handleError(RequestContext& ctx, std::string_view code, std::string_view error,
                          int status) {
  // An empty `code` is allowed here: MakeErrorData then picks the default of the status.
  Error coded{std::string(error)};
  coded.code = code;
  return handleError(ctx, coded, status);
}

void HandleErrorDump(RequestContext& ctx, std::string_view request_body,
                     std::string_view response_body) {
  if (ctx.response().status == 200) return;
  // Bodies come from anyone who reaches the port: cut, and not at all past the day's budget.
  if (!log::DailyBudgetLeft(kDumpDailyLogBudget, kDumpsOffNotice)) {
    log::Error("Request  Body: {}, [{} bytes]", ctx.Method(), request_body.size());
    log::Error("Response Body: [{} bytes]", response_body.size());
    return;
  }
  log::Error("Request  Body: {}, {}", ctx.Method(), log::CutForLog(request_body, kDumpedBodyBytes));
  log::Error("Response Body: {}", log::CutForLog(response_body, kDumpedBodyBytes));
}

}  // namespace kvitra::web
