// The receipt endpoint of the sales application.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

// POST /rest/receipt: binds the document, processes it and answers it whole, with 400 when
// its status is "ERROR". With an Idempotency-Key header a repeated post gets the first answer
// again (422 when the key came with a different body).
Handler handleReceipt(AppState& state);
// GET /rest/receipt/:id: a stored sale answered as it was posted, with a fresh QR text; 404
// when there is none.
Handler HandleStoredReceipt(AppState& state);
// GET /rest/receipt/:id/qr.svg: that sale's QR text drawn as an SVG image (a fresh QR text, as
// above); 404 as for the sale.
Handler HandleStoredReceiptQr(AppState& state);

}  // namespace kvitra::web
