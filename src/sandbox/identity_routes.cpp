// The identity server's token endpoint: the password grant for the demo operator and for the
// terminals this sandbox registered.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/json_writer.h"
#include "crypto/digest.h"
#include "sandbox/answers.h"
#include "sandbox/sandbox.h"
#include "sandbox/strict_reading.h"
#include "web/origin_rules.h"

namespace kvitra::sandbox {
namespace {

// Only texts of equal length reach CRYPTO_memcmp, which reads the same number of bytes from both
// and takes a time independent of where they differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The error shape of OAuth 2.0: a fixed code for programs and a description for people.
web::HandlerResult Refuse(web::RequestContext& ctx, int status, std::string_view error,
                          std::string_view description) {
  return ctx.Json(status, [&](JsonWriter& w) {
    w.BeginObject().Key("error").String(error);
    w.Key("error_description").String(description).EndObject();
  });
}

// The operator console, a page of the service and so another origin, asks for the operator's
// token from the browser. Its origins get the cross-origin headers; a page of any other origin
// gets none, so the browser does not let it read a token.
web::Middleware ConsoleCors(std::vector<std::string> origins) {
  return [origins = std::move(origins)](web::RequestContext& ctx,
                                        const web::Next& next) -> web::HandlerResult {
    // Set on every answer, allowed or not, because the headers depend on the Origin; a shared
    // cache could otherwise hand one origin's answer to another.
    ctx.AddHeader("Vary", "Origin");
    const std::string_view origin = ctx.Header("Origin");
    // A request without an Origin is not a cross-origin browser call and gets no grant.
    const bool allowed = !origin.empty() && web::GrantOrigin(origin, "", web::LocalSite{},
                                                             origins) != web::OriginGrant::kRefused;
    if (allowed) ctx.SetHeader("Access-Control-Allow-Origin", std::string(origin));
    // Other methods go on to the handler even when the origin was refused; the missing header only
    // keeps the browser from showing the answer to the page.
    if (ctx.Method() != "OPTIONS") return next(ctx);
    if (allowed) {
      ctx.SetHeader("Access-Control-Allow-Methods", "POST");
      ctx.SetHeader("Access-Control-Allow-Headers", "Content-Type");
    }
    // A preflight ends here in both cases. It is the absent headers, not the status, that tell the
    // browser no.
    return ctx.NoContent(204);
  };
}

}  // namespace

void Sandbox::AddIdentityRoutes() {
  identity_.Use(ConsoleCors(options_.console_origins));
  identity_.POST(
      fmt::format("/realms/{}/protocol/openid-connect/token", options_.realm),
      [this](web::RequestContext& ctx) -> web::HandlerResult {
        if (auto type = ExpectContentType(ctx, "application/x-www-form-urlencoded"); !type)
          return Refuse(ctx, 400, "invalid_request", type.error().message);
        auto form = ExactFields(web::ParseQuery(ctx.Body()),
                                {"client_id", "grant_type", "password", "username"}, "token form");
        if (!form) return Refuse(ctx, 400, "invalid_request", form.error().message);
        // at() throws for an absent name, so these reads must stay behind the check that
        // ExactFields accepted the form.
        const std::string& grant = form->at("grant_type");
        const std::string& user = form->at("username");
        const std::string& password = form->at("password");
        // The client_id only has to be present and non-empty; its value is not compared with
        // anything.
        if (form->at("client_id").empty())
          return Refuse(ctx, 400, "invalid_client", "the token form names no client_id");
        if (grant != "password")
          return Refuse(ctx, 400, "unsupported_grant_type", "only the password grant is served");

        // Stays empty unless one of the two branches below recognises the user and the password.
        std::optional<TokenHolder> holder;
        // The operator is tried first. A wrong operator password does not end the search: the name
        // is then looked up among the terminals.
        if (SameText(user, operator_.user) && SameText(password, operator_.password)) {
          holder = TokenHolder{TokenHolder::Kind::kOperator, 0};
        } else if (auto terminal = store_->FindTerminalByUser(user); !terminal) {
          // A failing store is answered with 500, so it is not mistaken for wrong credentials.
          return Message(ctx, 500, terminal.error().message);
        } else if (*terminal && SameText((*terminal)->PasswordHash, HashSha256Hex(password))) {
          holder = TokenHolder{TokenHolder::Kind::kTerminal, (*terminal)->PosId};
        }
        // An unknown user and a wrong password get the same answer, which does not tell whether
        // the name exists.
        if (!holder) return Refuse(ctx, 401, "invalid_grant", "Invalid user credentials");

        const std::string token = tokens_->Issue(*holder);
        return ctx.Json(200, [&](JsonWriter& w) {
          w.BeginObject();
          w.Key("access_token").String(token);
          w.Key("expires_in").Int(tokens_->Lifetime().count());
          // No refresh token is in the answer; a client asks with the password again once the
          // token has expired.
          w.Key("refresh_expires_in").Int(0);
          w.Key("token_type").String("Bearer");
          w.EndObject();
        });
      });
}

}  // namespace kvitra::sandbox
