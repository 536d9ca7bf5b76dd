#include "web/registration_handlers.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "web/binding.h"

namespace kvitra::web {

Handler handleKeycloakJson(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto settings = state.settings.GetSettings();
    if (!settings) return handleError(ctx, settings.error(), 500);
    const AuthSettings& auth = settings->Auth;
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginObject();
      w.Key("auth-server-url").String(auth.AuthUrl);
      w.Key("confidential-port").Int(0);
      w.Key("public-client").Bool(true);
      w.Key("realm").String(auth.AuthRealm);
      w.Key("resource").String(auth.AuthClientId);
      w.Key("ssl-required").String("external");
      w.EndObject();
    });
  };
}

Handler handleOperators(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto settings = state.settings.GetSettings();
    if (!settings) return handleError(ctx, settings.error(), 500);
    HttpRequest request;
    request.method = "GET";
    request.url = settings->General.VeskoUrl + std::string(kUserOperatorsPath);
    request.kind = RequestKind::kConfiguration;
    std::string auth(ctx.Header("Authorization"));
    if (!auth.starts_with("Bearer ")) auth = "Bearer " + auth;
    request.headers = {{"Authorization", std::move(auth)}};
    log::Debug("Operator request: {} {}", request.method, request.url);

    auto response = state.http.standard.Do(request);
    if (!response) return handleError(ctx, response.error(), 500);
    if (response->status != 200) {
      return handleError(
          ctx,
          fmt::format("Server Error: status={}, error={}", response->status, response->status_line),
          500);
    }
    return ctx.JsonBlob(200, std::move(response->body));
  };
}

Handler handleCreate(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    if (Status loaded = state.config.Loaded(); !loaded) {
      return handleError(ctx, fmt::format(kRegistrationUnreadableMessage, loaded.error().message),
                         503);
    }
    if (state.config.GetConfig().With([](const Config& c) { return c.PosID != 0; }))
      return handleError(ctx, "ALREADY_CONFIGURED", kAlreadyConfiguredMessage, 503);
    int64_t operator_id = 0;
    auto bound = Bind(ctx, [&](const JsonNode& root) -> std::expected<void, JsonError> {
      if (auto record = root.ExpectRecord("Operator"); !record) return record;
      if (const JsonNode* n = root.Find("operatorId")) {
        auto v = n->AsInt64("operatorId");
        if (!v) return std::unexpected(v.error());
        operator_id = *v;
      }
      return {};
    });
    if (!bound) return handleError(ctx, bound.error(), 400);
    log::Debug("Selected operator: {}", operator_id);
    if (operator_id == 0) return handleError(ctx, "OPERATOR_INVALID", kInvalidOperatorMessage, 400);

    auto registered = state.setup.RegisterTerminal(operator_id, ctx.Header("Authorization"));
    if (!registered) {
      const ErrorKind kind = registered.error().kind;
      return handleError(
          ctx, registered.error(),
          kind == ErrorKind::kDuplicate || kind == ErrorKind::kUnavailable ? 503 : 500);
    }
    return ctx.NoContent(200);
  };
}

}  // namespace kvitra::web
