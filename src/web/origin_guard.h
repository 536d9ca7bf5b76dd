// Who may call the API: host names that are this service's, and web pages of allowed origins.
#pragma once

#include <string>

#include "core/settings.h"
#include "web/request_context.h"

namespace kvitra::web {

struct OriginGuardOptions {
  std::string listen_host;  // the configured listening host; empty: every interface
  // The service's own web pages: a link on another site may still open them.
  std::string pages_prefix = "/web";
};

// Runs before any handler, on every route:
// - a Host that is not this service's is refused with 421 (a page under a foreign name that
//   resolves here, DNS rebinding);
// - an Origin that is neither the service's own nor listed in allowedOrigins is refused with
//   403, whatever the method and content type, and so is a request that the browser marks
//   cross-site or same-site without an allowed Origin, except a top-level GET navigation to
//   the pages or to "/";
// - allowed origins get Access-Control-Allow-Origin (the origin, or "*" when "*" is listed);
//   OPTIONS is answered 204 here, with the allow headers for allowed origins only.
// Every answer varies by Origin. Section [http] of `settings` is read only for requests that
// need its lists.
Middleware OriginGuard(SettingsSource settings, OriginGuardOptions options);

}  // namespace kvitra::web
