// The middleware layers of the HTTP server and the default error answer.
#pragma once

#include <functional>
#include <string_view>

#include "web/request_context.h"

namespace kvitra::web {

// The answer for an error no handler answered: {"message":"<text>"} with the error's status
// (no body for HEAD). Writes nothing when an answer was already started.
void WriteDefaultError(RequestContext& ctx, const HttpError& error);

using BodyDumpFn = std::function<void(RequestContext&, std::string_view request_body,
                                      std::string_view response_body)>;

// After the handler: turns an unanswered error into the default answer, then hands both
// bodies to `dump`.
Middleware BodyDump(BodyDumpFn dump);

// Catches an exception escaping the handler, writes it with a stack trace of at most 4096
// bytes to `out` (standard output when empty) and fails the request with 500.
Middleware Recover(std::function<void(std::string_view)> out = {});

}  // namespace kvitra::web
