// Receipt administration: returns, the rejected receipts (listed two ways and resent one by one)
// and a send pass on demand.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

// GET /rest/sendData: refreshes the configuration and runs a send pass now. A failed pass is
// answered by the default error answer (500 "Internal Server Error").
Handler handleSendData(AppState& state);
// GET /rest/receipt/invalid/list: the rejected receipts, or [] when there are none.
Handler handleInvalidReceiptList(AppState& state);
// GET /rest/receipt/invalid/send/:id: resends a rejected receipt; every failure is a 409.
Handler handleInvalidReceiptSend(AppState& state);
// GET /rest/receipt/error: id, flag and reason of each rejected receipt, or null.
Handler handleReceiptError(AppState& state);
// DELETE /rest/receipt: stores the return of a receipt; a body that does not bind is a 400, a
// return that fails a 500.
Handler handleReceiptReturn(AppState& state);

}  // namespace kvitra::web
