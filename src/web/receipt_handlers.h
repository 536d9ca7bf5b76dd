// The receipt endpoint of the sales application.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

// POST /rest/receipt: binds the document, processes it and answers it whole, with 400 when
// its status is "ERROR".
Handler handleReceipt(AppState &state);

}  // namespace kvitra::web
