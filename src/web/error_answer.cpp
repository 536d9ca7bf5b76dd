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
  w.EndObject();
}

ErrorData MakeErrorData(int status, std::string message, const Clock& clock) {
  return ErrorData{status, std::move(message), FormatDateTime(ToLocal(clock.Now()))};
}

HandlerResult handleError(RequestContext& ctx, std::string_view error, int status) {
  log::Error("path: {} , error: {}", ctx.RoutePattern(), error);
  const ErrorData data = MakeErrorData(status, std::string(error), ctx.clock());
  return ctx.Json(status, [&](JsonWriter& w) { data.WriteJson(w); });
}

HandlerResult handleError(RequestContext& ctx, const Error& error, int status) {
  return handleError(ctx, std::string_view(error.message), status);
}

void HandleErrorDump(RequestContext& ctx, std::string_view requestBody,
                     std::string_view responseBody) {
  if (ctx.response().status == 200) return;
  // Bodies come from anyone who reaches the port: cut, and not at all past the day's budget.
  if (!log::DailyBudgetLeft(kDumpDailyLogBudget, kDumpsOffNotice)) {
    log::Error("Request  Body: {}, [{} bytes]", ctx.Method(), requestBody.size());
    log::Error("Response Body: [{} bytes]", responseBody.size());
    return;
  }
  log::Error("Request  Body: {}, {}", ctx.Method(), log::CutForLog(requestBody, kDumpedBodyBytes));
  log::Error("Response Body: {}", log::CutForLog(responseBody, kDumpedBodyBytes));
}

}  // namespace kvitra::web
