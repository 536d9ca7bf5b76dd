// The merchants' bank accounts as copied from the central server.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

// GET /rest/bankAccounts?tin=...: the accounts of one merchant, or null when it
// has none.
Handler handleBankAccounts(AppState& state);

}  // namespace kvitra::web
