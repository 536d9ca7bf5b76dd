// Terminal information and condition endpoints.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

inline constexpr std::string_view kNotConfiguredInfoMessage = "Kvitra is not configured.";

// GET /rest/info: the terminal's registration, lottery numbers left, payment
// types, merchants, condition and where the program runs.
Handler handleInfo(AppState &state);
// POST /rest/condition: keys in the body replace the stored condition's values.
Handler handleCondition(AppState &state);

}  // namespace kvitra::web
