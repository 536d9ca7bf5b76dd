// Setting the terminal up: the identity server's client document, the user's
// operators and registration for one of them.
#pragma once

#include "web/app_state.h"
#include "web/error_answer.h"
#include "web/request_context.h"

namespace kvitra::web {

inline constexpr std::string_view kUserOperatorsPath = "api/operator/getUserOperators";
inline constexpr std::string_view kInvalidOperatorMessage = "operatorId field is invalid";

// GET /rest/keycloak.json
Handler handleKeycloakJson(AppState& state);
// GET /rest/operators: the central server's answer for the caller's token,
// unchanged.
Handler handleOperators(AppState& state);
// POST /rest/create {"operatorId": n}
Handler handleCreate(AppState& state);

}  // namespace kvitra::web
