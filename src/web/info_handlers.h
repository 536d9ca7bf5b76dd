// Terminal information and condition endpoints.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

inline constexpr std::string_view kNotConfiguredInfoMessage = "Kvitra is not configured.";
// The API reference, in the web folder beside the program: the page that renders it
// (/web/api.html) reads the same file, and an installed program answers its own version of it.
inline constexpr std::string_view kOpenApiFile = "static/openapi.json";

// GET /rest/info: the terminal's registration, lottery numbers left, payment
// types, merchants, condition and where the program runs.
Handler handleInfo(AppState& state);
// GET /openapi.json: the API reference (OpenAPI 3.1) as it is kept in the web folder.
Handler HandleOpenApi(AppState& state);
// POST /rest/condition: keys in the body replace the stored condition's values.
Handler handleCondition(AppState& state);

}  // namespace kvitra::web
