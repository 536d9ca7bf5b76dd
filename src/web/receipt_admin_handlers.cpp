/*
 * Serves the operator's side of receipt transmission: sending what is pending, listing and
 * resending refused receipts, showing check errors and taking returns. The handlers hold AppState
 * by reference and leave the work to its transmit, setup and returns modules, turning their
 * results into JSON or a status. Actions that succeed answer 200 without a body.
 */
#include "web/receipt_admin_handlers.h"

#include <chrono>

#include "core/json_date.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "document/receipt_reader.h"
#include "receipt/receipt_return.h"
#include "web/binding.h"

namespace kvitra::web {
namespace {

// Logs "handleSendData took ..." however the handler ends.
class ElapsedLog {
 public:
  ~ElapsedLog() {
    log::Info("handleSendData took {}", FormatDuration(std::chrono::steady_clock::now() - start_));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

Handler handleSendData(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    // Must be a named local and come first: its destructor writes the log line, so the time covers
    // the checks, the refresh and the sending on every way out.
    ElapsedLog elapsed;
    if (Status loaded = state.config.Loaded(); !loaded)
      return handleError(ctx, loaded.error(), 503);
    if (state.config.GetConfig().With([](const Config& c) { return c.PosID == 0; }))
      return handleError(ctx, "NOT_CONFIGURED", kNotConfiguredMessage, 503);
    // The refresh runs before sending, but its failure is just logged and the receipts are still
    // sent.
    if (auto refreshed = state.setup.UpdateConfig(); !refreshed)
      log::Error("Update Config error: {}", refreshed.error().message);
    if (auto sent = state.transmit.SendReceipts(); !sent) {
      log::Error("Send error: {}", sent.error().message);
      // Returned rather than answered through handleError, so the layers outside this handler see
      // the error and give the answer.
      return std::unexpected(HttpError(sent.error()));
    }
    return ctx.NoContent(200);
  };
}

Handler handleInvalidReceiptList(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto rows = state.transmit.GetInvalidReceipt();
    if (!rows) return handleError(ctx, rows.error(), 500);
    // Having no rows is a normal result, answered as an empty array; handleReceiptError answers
    // null in that case.
    if (rows->empty()) return ctx.JsonBlob(200, "[]");
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginArray();
      for (const db::ReceiptEntity& row : *rows) {
        w.BeginObject();
        w.Key("id").String(row.Id);
        w.Key("merchantTIN").String(row.MerchantTin);
        w.Key("tryNum").Int(row.TryNum);
        // A rejection without a reason, or a row never sent, has no value to show.
        w.Key("errorMsg");
        if (row.ErrorMsg) {
          w.String(*row.ErrorMsg);
        } else {
          w.Null();
        }
        w.Key("createdDate").Raw(JsonDate::FromTimePoint(row.CreatedDate).ToJson());
        w.Key("sentDate");
        if (row.SentDate) {
          w.Raw(JsonDate::FromTimePoint(*row.SentDate).ToJson());
        } else {
          w.Null();
        }
        w.EndObject();
      }
      w.EndArray();
    });
  };
}

Handler handleInvalidReceiptSend(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    // Any failure of the resend, whatever its cause, is answered 409.
    if (auto sent = state.transmit.SendInvalidReceipt(ctx.Param("id")); !sent)
      return handleError(ctx, sent.error(), 409);
    return ctx.NoContent(200);
  };
}

Handler handleReceiptError(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto results = state.transmit.GetErrorReceipt();
    // Logged before the error check so that both outcomes leave a trace: a success prints "<nil>"
    // and the results, a failure prints its message and an empty list.
    log::Debug(
        "Rest Handler Receipt Error: {}, {}", results ? "<nil>" : results.error().message,
        transmit::Describe(results ? *results : std::vector<transmit::ReceiptCheckResult>{}));
    if (!results) return handleError(ctx, results.error(), 500);
    return ctx.Json(200, [&](JsonWriter& w) {
      // The return leaves the writer callback only; null is then the whole answer.
      if (results->empty()) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const transmit::ReceiptCheckResult& r : *results) {
        w.BeginObject().Key("id").String(r.id).Key("flag").Int(r.flag);
        // The key is left out when there is no error, unlike errorMsg in the invalid receipt list,
        // which is written as null.
        if (r.error) w.Key("error").String(*r.error);
        w.EndObject();
      }
      w.EndArray();
    });
  };
}

Handler handleReceiptReturn(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    ReceiptReturn receipt_return;
    auto bound =
        Bind(ctx, [&](const JsonNode& root) { return ReadReceiptReturn(root, receipt_return); });
    // receipt_return is filled inside the callback, so it may be used only after this check. A
    // body that does not bind is the caller's error, 400; a return that fails in processing is
    // 500.
    if (!bound) return handleError(ctx, bound.error(), 400);
    if (auto returned = state.returns.ProcessReturn(receipt_return); !returned)
      return handleError(ctx, returned.error(), 500);
    return ctx.NoContent(200);
  };
}

}  // namespace kvitra::web
