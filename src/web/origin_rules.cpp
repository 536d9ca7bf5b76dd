/*
 * Splits host and origin texts into parts and compares them to decide which names and pages belong
 * to the service. The parts are views into the caller's text, so that text must outlive them.
 * Malformed text yields nullopt and so matches no host or origin by its parts. GrantOrigin
 * combines the checks on an origin; IsServedHost judges the request's host separately, usually on
 * what RequestHost returned.
 */
#include "web/origin_rules.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>
#include <optional>

#include "web/request_context.h"

namespace kvitra::web {
namespace {

struct HostPort {
  std::string_view name;  // an IPv6 address keeps its brackets
  std::optional<uint16_t> port;
};

// "name", "name:port" or "[v6]:port"; an empty port counts as none. nullopt when malformed.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  // "[::1]:8080" gives the name "[::1]" and port 8080; "till:" gives "till" without a port.
  HostPort out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    // After the bracket only a port may follow, so "[::1]x" is malformed.
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // An IPv6 address without brackets fails here: "::1" has an empty name, and "fe80::1" leaves
    // ":1", which is no number.
    const auto colon = text.find(':');
    out.name = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (out.name.empty()) return std::nullopt;
  if (!port.empty()) {
    uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x"; the error code covers numbers above
    // 65535, which do not fit the type.
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    out.port = value;
  }
  return out;
}

struct OriginParts {
  std::string_view scheme;
  HostPort host;
};

std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (AsciiEqualsIgnoreCase(scheme, "http")) return 80;
  if (AsciiEqualsIgnoreCase(scheme, "https")) return 443;
  return std::nullopt;
}

// "scheme://host[:port]" with at most a trailing "/" (as operators may write it).
std::optional<OriginParts> SplitOrigin(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == 0 || sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  auto host = SplitHostPort(rest);
  if (!host) return std::nullopt;
  OriginParts parts{text.substr(0, sep), *host};
  if (!parts.host.port) parts.host.port = DefaultPort(parts.scheme);
  return parts;
}

// Both texts must split, so two equal texts that are no URL are not the same origin here.
bool SameOrigin(std::string_view a, std::string_view b) {
  const auto x = SplitOrigin(a);
  const auto y = SplitOrigin(b);
  return x && y && AsciiEqualsIgnoreCase(x->scheme, y->scheme) &&
         AsciiEqualsIgnoreCase(x->host.name, y->host.name) && x->host.port == y->host.port;
}

bool IsIpAddress(std::string_view name) {
  if (boost::urls::parse_ipv4_address(name)) return true;
  // The size test guards front() on an empty name and keeps "[]" from being parsed as an address.
  return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
         boost::urls::parse_ipv6_address(name.substr(1, name.size() - 2));
}

bool IsLoopbackName(std::string_view name) {
  return AsciiEqualsIgnoreCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

// An empty listening host means every interface and so matches no name.
bool IsListeningHost(std::string_view name, const LocalSite& site) {
  return !site.listen_host.empty() && AsciiEqualsIgnoreCase(name, site.listen_host);
}

}  // namespace

std::string_view RequestHost(std::string_view target, std::string_view host_field) {
  if (target.starts_with('/')) return host_field;
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return host_field;
  std::string_view authority = target.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

bool IsServedHost(std::string_view host, const LocalSite& site,
                  std::span<const std::string> allowed_hosts) {
  const auto named = SplitHostPort(host);
  if (!named) return false;
  // These names pass on any port; the port counts only for listed entries, where "till" matches
  // every port and "till:8080" just that one.
  if (IsLoopbackName(named->name) || IsIpAddress(named->name) ||
      IsListeningHost(named->name, site)) {
    return true;
  }
  for (const std::string& entry : allowed_hosts) {
    const auto listed = SplitHostPort(entry);
    if (listed && AsciiEqualsIgnoreCase(listed->name, named->name) &&
        (!listed->port || listed->port == named->port)) {
      return true;
    }
  }
  return false;
}

bool IsOwnOrigin(std::string_view origin, std::string_view request_host, const LocalSite& site) {
  const auto page = SplitOrigin(origin);
  if (!page || !AsciiEqualsIgnoreCase(page->scheme, "http")) return false;
  const HostPort& from = page->host;
  // The port must be the service's own: with the service on 8080, a page from localhost:3000 does
  // not pass this test. Port 0 means unknown and skips it.
  if (site.port != 0 && from.port == site.port &&
      (IsLoopbackName(from.name) || IsListeningHost(from.name, site))) {
    return true;
  }
  const auto named = SplitHostPort(request_host);
  return named && AsciiEqualsIgnoreCase(named->name, from.name) &&
         named->port.value_or(80) == from.port;
}

bool AllowsAnyOrigin(std::span<const std::string> allowed_origins) {
  for (const std::string& entry : allowed_origins) {
    if (entry == "*") return true;
  }
  return false;
}

OriginGrant GrantOrigin(std::string_view origin, std::string_view request_host,
                        const LocalSite& site, std::span<const std::string> allowed_origins) {
  // Comes first, so with "*" listed even the service's own pages are granted kAnyone.
  if (AllowsAnyOrigin(allowed_origins)) return OriginGrant::kAnyone;
  if (IsOwnOrigin(origin, request_host, site)) return OriginGrant::kOwn;
  for (const std::string& entry : allowed_origins) {
    // Texts that are no URL ("null", sent by sandboxed and file pages) match only as written.
    if (AsciiEqualsIgnoreCase(entry, origin) || SameOrigin(entry, origin))
      return OriginGrant::kListed;
  }
  return OriginGrant::kRefused;
}

}  // namespace kvitra::web
