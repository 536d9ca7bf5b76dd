/*
 * Builds the handlers behind the terminal information, API reference and condition endpoints. Each
 * factory returns a lambda that holds AppState by reference, so the state must outlive the
 * handlers. Failures are answered through handleError before a success answer is begun; the JSON
 * callbacks return nothing and so cannot report one.
 */
#include "web/info_handlers.h"

#include "core/file_bytes.h"
#include "core/json_writer.h"
#include "core/platform.h"
#include "core/version.h"
#include "db/dialect.h"
#include "web/binding.h"

namespace kvitra::web {

Handler handleInfo(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    if (Status loaded = state.config.Loaded(); !loaded)
      return handleError(ctx, loaded.error(), 503);
    // The answer is written from this one local object, so posId, lastSentDate and paymentTypes
    // belong to the same reading of the configuration.
    const Config config = state.config.GetConfig().Get();
    if (config.PosID == 0)
      return handleError(ctx, "NOT_CONFIGURED", kNotConfiguredInfoMessage, 503);
    auto settings = state.settings.GetSettings();
    if (!settings) return handleError(ctx, settings.error(), 500);

    // A failed merchant lookup or an unknown working directory does not fail the request: the
    // answer then carries an empty array or an empty string.
    const int64_t left = state.lottery.CountLotteries();
    auto merchants = state.merchants.GetAllMerchants();
    const Condition condition = state.condition.GetCondition();
    auto current_dir = GetWorkDir();
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginObject();
      w.Key("operatorName").String(config.OperatorName);
      w.Key("operatorTIN").String(config.OperatorTIN);
      w.Key("posId").Int(config.PosID);
      w.Key("posNo").String(config.PosNo);
      w.Key("version").String(kVersion);
      w.Key("apiVersion").String(kApiVersion);
      w.Key("lastSentDate").Raw(config.LastSentDate.ToJson());
      w.Key("leftLotteries").Int(left);
      w.Key("appInfo").BeginObject();
      w.Key("applicationDir").String(state.app_dir.value_or(""));
      w.Key("currentDir").String(current_dir.value_or(""));
      w.Key("database").String(settings->Database.Driver);
      w.Key("database-host").String(settings->Database.Host);
      w.Key("supported-databases").BeginArray();
      for (std::string_view name : db::kDriverNames) w.String(name);
      w.EndArray();
      w.Key("workDir").String(settings->General.WorkDir);
      w.EndObject();
      w.Key("paymentTypes");
      // A missing list and an empty one both become null, while merchants below stays an array
      // even when empty.
      if (!config.PaymentTypes || config.PaymentTypes->empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const PaymentType& p : *config.PaymentTypes)
          w.BeginObject().Key("code").String(p.Code).Key("name").String(p.Name).EndObject();
        w.EndArray();
      }
      w.Key("merchants").BeginArray();
      if (merchants)
        for (const Merchant& m : *merchants) WriteMerchantJson(w, m);
      w.EndArray();
      w.Key("condition").Raw(ConditionToJson(condition));
      w.EndObject();
    });
  };
}

Handler HandleOpenApi(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    // Read anew on each request, so a replaced file is served without a restart.
    auto document = ReadWholeFile(JoinPath(state.app_dir.value_or(""), kOpenApiFile));
    if (!document) return handleError(ctx, document.error(), 500);
    return ctx.JsonBlob(200, std::move(document->data));
  };
}

Handler handleCondition(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    // Decoding starts from the stored values, so a body that names one key leaves the others to be
    // written back as they were.
    Condition condition = state.condition.GetCondition();
    auto decoded = DecodeJson(ctx.Body(),
                              [&](const JsonNode& root) { return ReadCondition(root, condition); });
    if (!decoded) return handleError(ctx, decoded.error(), 500);
    if (auto written = state.condition.WriteCondition(condition); !written)
      return handleError(ctx, written.error(), 500);
    // Answers the whole merged condition, not just the keys sent, and does so after the write has
    // succeeded.
    return ctx.Json(200, [&](JsonWriter& w) { w.Raw(ConditionToJson(condition)); });
  };
}

}  // namespace kvitra::web
