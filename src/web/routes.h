// The route table of the HTTP API.
#pragma once

#include "web/app_state.h"
#include "web/http_server.h"

namespace kvitra::web {

// Registers the static folder, the API routes in their fixed order, then "/" → "/web".
// Ends the process when the application directory is unknown.
void InitRoute(HttpServer& server, AppState& state);

}  // namespace kvitra::web
