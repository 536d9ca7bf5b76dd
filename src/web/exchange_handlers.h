// The registry of exchange services over HTTP: list, add, change and remove.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

// GET /rest/exchanges
Handler handleGetExchanges(AppState& state);
// POST /rest/exchanges
Handler handleCreateExchanges(AppState& state);
// PUT /rest/exchanges/:oldId
Handler handleUpdateExchanges(AppState& state);
// DELETE /rest/exchanges/:id
Handler handleRemoveExchanges(AppState& state);

// A path parameter as an integer: decimal digits with an optional sign.
Result<int64_t> ParseIntParam(std::string_view text);

}  // namespace kvitra::web
