/*
 * Turns failures left by inner layers into answers or error values. Recover converts an escaping
 * exception into a 500 error value; BodyDump passes an error value to WriteDefaultError and then
 * dumps the bodies. Recover therefore has to run inside BodyDump: an exception passing through
 * BodyDump would skip both the default answer and the dump.
 */
#include "web/middleware.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "core/json_writer.h"

namespace kvitra::web {

namespace {

constexpr std::size_t kStackLimit = 4096;

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void WriteDefaultError(RequestContext& ctx, const HttpError& error) {
  if (ctx.response().committed) return;
  if (ctx.Method() == "HEAD") {
    ctx.NoContent(error.status).IgnoreError();
    return;
  }
  const std::string_view message = error.AnswerMessage();
  ctx.Json(error.status,
           [&](JsonWriter& w) {
             w.BeginObject();
             w.Key("message");
             w.String(message);
             w.EndObject();
           })
      .IgnoreError();
}

Middleware BodyDump(BodyDumpFn dump) {
  return [dump = std::move(dump)](RequestContext& ctx, const Next& next) -> HandlerResult {
    if (auto result = next(ctx); !result) WriteDefaultError(ctx, result.error());
    dump(ctx, ctx.Body(), ctx.response().body);
    // The error has been answered above, so layers further out get success and do not handle it
    // again.
    return {};
  };
}

Middleware Recover(std::function<void(std::string_view)> out) {
  if (!out) out = WriteStdout;
  return [out = std::move(out)](RequestContext& ctx, const Next& next) -> HandlerResult {
    std::string what;
    try {
      return next(ctx);
    } catch (const std::exception& e) {
      // Copied because the text belongs to the exception, which may be gone once the catch block
      // ends.
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    if (stack.size() > kStackLimit) stack.resize(kStackLimit);
    out("[PANIC RECOVER] " + what + " " + stack + "\n");
    return std::unexpected(HttpError(500));
  };
}

}  // namespace kvitra::web
