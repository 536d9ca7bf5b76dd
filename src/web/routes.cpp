#include "web/routes.h"

#include "core/log.h"
#include "core/platform.h"
#include "web/bank_account_handlers.h"
#include "web/exchange_handlers.h"
#include "web/health.h"
#include "web/info_handlers.h"
#include "web/metrics.h"
#include "web/receipt_admin_handlers.h"
#include "web/receipt_handlers.h"
#include "web/registration_handlers.h"
#include "web/static_files.h"

namespace kvitra::web {

void InitRoute(HttpServer& server, AppState& state) {
  if (!state.app_dir) log::Fatal("Error: {}", state.app_dir.error().message);
  server.Use(state.metrics.CountRequests());
  server.GETPrefix("/web", StaticFiles("/web", JoinPath(*state.app_dir, "static")));

  server.GET("/rest/info", handleInfo(state));
  server.GET("/rest/health", HandleHealth(state));
  server.GET("/openapi.json", HandleOpenApi(state));
  server.GET("/metrics", HandleMetrics(state));
  server.POST("/rest/condition", handleCondition(state));
  server.GET("/rest/keycloak.json", handleKeycloakJson(state));
  server.GET("/rest/operators", handleOperators(state));
  server.POST("/rest/create", handleCreate(state));
  server.GET("/rest/sendData", handleSendData(state));
  server.POST("/rest/receipt", handleReceipt(state));
  server.GET("/rest/receipt/:id", HandleStoredReceipt(state));
  server.GET("/rest/receipt/:id/qr.svg", HandleStoredReceiptQr(state));
  server.GET("/rest/receipt/invalid/list", handleInvalidReceiptList(state));
  server.GET("/rest/receipt/invalid/send/:id", handleInvalidReceiptSend(state));
  server.GET("/rest/receipt/error", handleReceiptError(state));
  server.DELETE("/rest/receipt", handleReceiptReturn(state));
  server.GET("/rest/exchanges", handleGetExchanges(state));
  server.POST("/rest/exchanges", handleCreateExchanges(state));
  server.PUT("/rest/exchanges/:oldId", handleUpdateExchanges(state));
  server.DELETE("/rest/exchanges/:id", handleRemoveExchanges(state));
  server.GET("/rest/bankAccounts", handleBankAccounts(state));

  server.GET("/", [](RequestContext& ctx) { return ctx.Redirect(301, "/web"); });
}

}  // namespace kvitra::web
