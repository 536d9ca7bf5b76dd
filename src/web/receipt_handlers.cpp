#include "web/receipt_handlers.h"

#include <chrono>
#include <string>

#include "core/log.h"
#include "document/receipt_reader.h"
#include "document/receipt_writer.h"
#include "receipt/keyed_post.h"
#include "web/binding.h"
#include "web/qr_svg.h"

namespace kvitra::web {
namespace {

// A failure of the service (or a storing not confirmed) is 503: nothing was decided about the
// sale, and a retry may succeed; a refusal by a rule is 400.
int StatusOf(const Receipt& receipt, const Status& processed) {
  if (!processed && (processed.error().kind == ErrorKind::kUnavailable ||
                     processed.error().kind == ErrorKind::kOutcomeUnknown))
    return 503;
  return receipt.status == receipt::kStatusError ? 400 : 200;
}

int StatusOfLookup(const Error& error) {
  if (error.kind == ErrorKind::kInvalidInput) return 422;
  return error.kind == ErrorKind::kUnavailable ? 503 : 500;
}

// Binds and processes one post. `outcome` is what the post is counted under: the processed
// receipt's status, "REPEATED" for a kept answer given again; it stays "REFUSED" for a post that
// was never processed (a bad key or body, even one that named a status).
HandlerResult AnswerPost(RequestContext& ctx, AppState& state, Receipt& receipt,
                         std::string& outcome) {
  const bool keyed = ctx.HasHeader(receipt::kRetryKeyHeader);
  const std::string key(ctx.Header(receipt::kRetryKeyHeader));
  if (keyed) {
    if (Status valid = receipt::CheckRetryKey(key); !valid)
      return handleError(ctx, valid.error(), 400);
  }
  auto bound = Bind(ctx, [&](const JsonNode& root) { return ReadReceipt(root, receipt); });
  if (!bound) return handleError(ctx, bound.error(), 400);
  Status processed;
  if (keyed) {
    auto post =
        receipt::ProcessWithRetryKey(state.pipeline, state.retry_keys, receipt, key, ctx.Body());
    if (!post) return handleError(ctx, post.error(), StatusOfLookup(post.error()));
    if (post->earlier_answer) {
      outcome = "REPEATED";
      return ctx.JsonBlob(200, std::move(*post->earlier_answer) + "\n");
    }
    processed = std::move(post->processed);
  } else {
    processed = state.pipeline.Process(receipt);
  }
  outcome = receipt.status;
  return ctx.Json(StatusOf(receipt, processed), [&](JsonWriter& w) { WriteReceipt(w, receipt); });
}

// The stored sale of the path's id answered by `answer`; 404 when there is none.
template <typename Answer>
Handler StoredReceiptHandler(AppState& state, Answer answer) {
  return [&state, answer](RequestContext& ctx) -> HandlerResult {
    auto receipt = state.pipeline.StoredReceipt(ctx.Param("id"));
    if (!receipt) {
      const ErrorKind kind = receipt.error().kind;
      return handleError(ctx, receipt.error(),
                         kind == ErrorKind::kNotFound      ? 404
                         : kind == ErrorKind::kUnavailable ? 503
                                                           : 500);
    }
    return answer(ctx, *receipt);
  };
}

HandlerResult AnswerQrSvg(RequestContext& ctx, const Receipt& receipt) {
  auto matrix = EncodeNumericQr(receipt.qrData.value_or(""));
  if (!matrix) return handleError(ctx, matrix.error(), 500);
  // Each answer holds a freshly encrypted QR text, so no copy is worth keeping.
  ctx.SetHeader("Cache-Control", "no-store");
  return ctx.Blob(200, "image/svg+xml", DrawQrSvg(*matrix));
}

}  // namespace

Handler handleReceipt(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    const auto start = std::chrono::steady_clock::now();
    Receipt receipt;
    std::string outcome = "REFUSED";
    HandlerResult answered = AnswerPost(ctx, state, receipt, outcome);
    state.metrics.CountReceipt(outcome, std::chrono::steady_clock::now() - start);
    return answered;
  };
}

Handler HandleStoredReceipt(AppState& state) {
  return StoredReceiptHandler(state, [](RequestContext& ctx, const Receipt& receipt) {
    return ctx.Json(200, [&](JsonWriter& w) { WriteReceipt(w, receipt); });
  });
}

Handler HandleStoredReceiptQr(AppState& state) { return StoredReceiptHandler(state, AnswerQrSvg); }

}  // namespace kvitra::web
