#include "web/routes.h"

#include "core/log.h"
#include "core/platform.h"
#include "web/static_files.h"

namespace kvitra::web {

void InitRoute(HttpServer& server, AppState& state) {
  if (!state.appDir) log::Fatal("Error: {}", state.appDir.error().message);
  server.GETPrefix("/web", StaticFiles("/web", JoinPath(*state.appDir, "static")));

  // API routes are added here in this order as their modules arrive:
  // GET /rest/info, POST /rest/condition, GET /rest/keycloak.json, GET /rest/operators,
  // POST /rest/create, GET /rest/sendData, POST /rest/receipt, GET /rest/receipt/invalid/list,
  // GET /rest/receipt/invalid/send/:id, GET /rest/receipt/error, DELETE /rest/receipt,
  // GET/POST /rest/exchanges, PUT /rest/exchanges/:oldId, DELETE /rest/exchanges/:id,
  // GET /rest/bankAccounts.

  server.GET("/", [](RequestContext& ctx) { return ctx.Redirect(301, "/web"); });
}

}  // namespace kvitra::web
