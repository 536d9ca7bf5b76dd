#include "web/bank_account_handlers.h"

#include "core/json_writer.h"
#include "core/log.h"

namespace kvitra::web {

Handler handleBankAccounts(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    const std::string tin = ctx.QueryParam("tin").value_or("");
    log::Debug("Find bank accounts by {} tin", tin);
    auto db = state.database.GetDatabase();
    if (!db) return handleError(ctx, db.error(), 500);
    auto rows = (*db)->Select<db::BankAccountEntity>(db::Query("\"merchanttin\" = ?", {tin}));
    if (!rows) return handleError(ctx, rows.error(), 500);
    return ctx.Json(200, [&](JsonWriter& w) {
      if (rows->empty()) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const db::BankAccountEntity& a : *rows) {
        w.BeginObject();
        w.Key("id").Uint(a.Id);
        w.Key("tin").String(a.MerchantTin);
        w.Key("bankAccountNo").String(a.AccountNo);
        w.Key("bankAccountName").String(a.AccountName);
        w.Key("bankId").Uint(a.BankId);
        w.Key("bankName").String(a.BankName);
        w.Key("iBan").String(a.IBan);
        w.EndObject();
      }
      w.EndArray();
    });
  };
}

}  // namespace kvitra::web
