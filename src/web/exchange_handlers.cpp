#include "web/exchange_handlers.h"

#include <fmt/format.h>

#include <charconv>

#include "core/json_writer.h"
#include "core/log.h"
#include "exchange/receipt_exchange.h"
#include "web/binding.h"

namespace kvitra::web {
namespace {

// The body read directly as JSON; an empty body fails with "EOF".
Result<exchange::ReceiptExchange> DecodeExchange(const RequestContext& ctx) {
  exchange::ReceiptExchange decoded;
  Status read = DecodeJson(ctx.Body(), [&](const JsonNode& root) -> JsonResult<void> {
    auto e = exchange::ReadReceiptExchange(root);
    if (!e) return std::unexpected(e.error());
    decoded = std::move(*e);
    return {};
  });
  if (!read) return Fail(read.error());
  return decoded;
}

// A refused address is the operator's to correct; other failures of saving answer 500.
int SaveFailureStatus(const Error& error) {
  return error.kind == ErrorKind::kNotAllowed ? 400 : 500;
}

HandlerResult AnswerExchange(RequestContext& ctx, const exchange::ReceiptExchange& e) {
  return ctx.Json(200, [&](JsonWriter& w) { exchange::WriteReceiptExchange(w, e); });
}

}  // namespace

// std::from_chars takes a minus sign but no plus, so a leading plus is cut off first. "+12" gives
// 12 and "-7" gives -7, while "", "+" and "12a" are invalid syntax.
Result<int64_t> ParseIntParam(std::string_view text) {
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Without the first test "+-5" would pass as -5. Syntax is judged before range: for digits too
  // large for int64_t the end still moves past them, so a trailing letter counts as invalid
  // syntax, and 9223372036854775808 alone as out of range.
  if ((plus && digits.starts_with('-')) || ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text), ErrorKind::kInvalidInput);
  }
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("parsing \"{}\": value out of range", text), ErrorKind::kInvalidInput);
  return value;
}

Handler handleGetExchanges(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto rows = state.exchanges.GetExchanges();
    if (!rows) return handleError(ctx, rows.error(), 500);
    if (rows->empty()) return ctx.JsonBlob(200, "[]");
    return ctx.Json(200, [&](JsonWriter& w) {
      w.BeginArray();
      for (const db::ReceiptExchangeEntity& row : *rows) {
        log::Debug("Exchange Code: {}", row.Code.value_or(""));
        exchange::WriteReceiptExchange(w, exchange::FromEntity(row));
      }
      w.EndArray();
    });
  };
}

Handler handleCreateExchanges(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto decoded = DecodeExchange(ctx);
    if (!decoded) return handleError(ctx, decoded.error(), 400);
    if (Status saved = state.exchanges.SaveExchanges(*decoded, 0, false); !saved)
      return handleError(ctx, saved.error(), SaveFailureStatus(saved.error()));
    return AnswerExchange(ctx, *decoded);
  };
}

Handler handleUpdateExchanges(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto decoded = DecodeExchange(ctx);
    if (!decoded) return handleError(ctx, decoded.error(), 400);
    auto old_order = ParseIntParam(ctx.Param("oldId"));
    if (!old_order) return handleError(ctx, old_order.error(), 400);
    if (Status saved =
            state.exchanges.SaveExchanges(*decoded, static_cast<uint64_t>(*old_order), true);
        !saved) {
      return handleError(ctx, saved.error(), SaveFailureStatus(saved.error()));
    }
    return AnswerExchange(ctx, *decoded);
  };
}

Handler handleRemoveExchanges(AppState& state) {
  return [&state](RequestContext& ctx) -> HandlerResult {
    auto order = ParseIntParam(ctx.Param("id"));
    if (!order) return handleError(ctx, order.error(), 400);
    if (Status removed = state.exchanges.RemoveExchanges(static_cast<uint64_t>(*order)); !removed)
      return handleError(ctx, removed.error(), 500);
    return ctx.NoContent(200);
  };
}

}  // namespace kvitra::web
