#include "web/receipt_handlers.h"

#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "web/binding.h"

namespace kvitra::web {

Handler handleReceipt(AppState &state) {
  return [&state](RequestContext &ctx) -> HandlerResult {
    Receipt receipt;
    auto bound = Bind(ctx, [&](const JsonNode &root) { return ReadReceipt(root, receipt); });
    if (!bound) return handleError(ctx, bound.error(), 400);
    state.pipeline.Process(receipt);
    const int status = receipt.status == receipt::kStatusError ? 400 : 200;
    return ctx.Json(status, [&](JsonWriter &w) { WriteReceipt(w, receipt); });
  };
}

}  // namespace kvitra::web
