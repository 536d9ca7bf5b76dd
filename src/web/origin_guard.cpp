#include "web/origin_guard.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "web/origin_rules.h"

namespace kvitra::web {
namespace {

constexpr std::string_view kHostNotServed =
    "Host \"{}\" is not a name of this service: add it to allowedHosts in section [http] of "
    "kvitra.ini";
constexpr std::string_view kOriginNotAllowed =
    "Origin \"{}\" may not call this service: add it to allowedOrigins in section [http] of "
    "kvitra.ini";
constexpr std::string_view kCrossSiteNotAllowed =
    "cross-site request without an allowed Origin: add the calling page's origin to "
    "allowedOrigins in section [http] of kvitra.ini";
constexpr std::string_view kFieldRepeated = "{} given more than once";

// Refusals quote what was sent; the answer is logged, so the quote is kept short.
constexpr std::size_t kQuotedBytes = 100;

struct SingleField {
  std::string_view value;
  int count = 0;
};

SingleField FindField(const Fields& fields, std::string_view name) {
  SingleField found;
  for (const auto& [key, value] : fields) {
    if (!AsciiEqualsIgnoreCase(key, name)) continue;
    if (found.count++ == 0) found.value = value;
  }
  return found;
}

HandlerResult Refuse(int status, std::string message) {
  return std::unexpected(HttpError(status, std::move(message)));
}

// Section [http], read at the first need of one request and only then.
class HttpSection {
 public:
  explicit HttpSection(const SettingsSource& settings) : settings_(settings) {}
  // A file that cannot be read lists nothing: only the service's own names and pages pass.
  const WebService& Get() {
    if (!read_) {
      auto settings = settings_.GetSettings();
      read_ = settings ? std::move(settings->Http) : WebService{};
    }
    return *read_;
  }

 private:
  const SettingsSource& settings_;
  std::optional<WebService> read_;
};

bool MarkedCrossSite(const RequestContext& ctx) {
  const std::string_view site = ctx.Header("Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
}

// A link on another site opening the pages (or "/", which leads there) in a window of its own.
bool OpensPages(const RequestContext& ctx, const OriginGuardOptions& options) {
  const std::string_view dest = ctx.Header("Sec-Fetch-Dest");
  return ctx.Method() == "GET" && ctx.Header("Sec-Fetch-Mode") == "navigate" &&
         (dest.empty() || dest == "document") &&
         (ctx.Path() == "/" || ctx.Path().starts_with(options.pages_prefix));
}

}  // namespace

Middleware OriginGuard(SettingsSource settings, OriginGuardOptions options) {
  return [settings = std::move(settings), options = std::move(options)](
             RequestContext& ctx, const Next& next) -> HandlerResult {
    ctx.AddHeader("Vary", "Origin");
    const Request& request = ctx.request();
    const LocalSite site{options.listen_host, request.local_port};
    HttpSection http(settings);

    const SingleField host_field = FindField(request.headers, "Host");
    if (host_field.count > 1) return Refuse(421, fmt::format(kFieldRepeated, "Host"));
    // No Host at all (HTTP/1.0 tills) names nothing to check.
    const std::string_view host = RequestHost(request.target, host_field.value);
    if (!host.empty() && !IsServedHost(host, site, {}) &&
        !IsServedHost(host, site, http.Get().AllowedHosts)) {
      return Refuse(421, fmt::format(kHostNotServed, host.substr(0, kQuotedBytes)));
    }

    const SingleField origin = FindField(request.headers, "Origin");
    if (origin.count > 1) return Refuse(403, fmt::format(kFieldRepeated, "Origin"));
    OriginGrant grant = OriginGrant::kRefused;
    if (origin.count == 1) {
      grant = GrantOrigin(origin.value, host, site, http.Get().AllowedOrigins);
      if (grant == OriginGrant::kRefused) {
        return Refuse(403, fmt::format(kOriginNotAllowed, origin.value.substr(0, kQuotedBytes)));
      }
    } else if (MarkedCrossSite(ctx) && !OpensPages(ctx, options) &&
               !AllowsAnyOrigin(http.Get().AllowedOrigins)) {
      return Refuse(403, std::string(kCrossSiteNotAllowed));
    }

    const bool allowed = grant != OriginGrant::kRefused;
    const auto allow_origin = [&] {
      ctx.SetHeader("Access-Control-Allow-Origin",
                    grant == OriginGrant::kAnyone ? std::string("*") : std::string(origin.value));
    };
    if (ctx.Method() != "OPTIONS") {
      if (allowed) allow_origin();
      return next(ctx);
    }
    // Preflight: never reaches a handler.
    if (allowed) {
      ctx.AddHeader("Vary", "Access-Control-Request-Method");
      ctx.AddHeader("Vary", "Access-Control-Request-Headers");
      allow_origin();
      ctx.SetHeader("Access-Control-Allow-Methods", "*");
      ctx.SetHeader("Access-Control-Allow-Headers", "*");
      // Chromium asks before a public page may reach this machine.
      if (AsciiEqualsIgnoreCase(ctx.Header("Access-Control-Request-Private-Network"), "true")) {
        ctx.SetHeader("Access-Control-Allow-Private-Network", "true");
      }
    }
    return ctx.NoContent(204);
  };
}

}  // namespace kvitra::web
