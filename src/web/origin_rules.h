// Which host names and web page origins belong to a service listening on this machine, and
// what a page of a given origin is granted. Pure functions over the request's fields and the
// configured lists, so any server of ours (the API, a stand-in peer) can apply them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvitra::web {

// The service as the request reached it.
struct LocalSite {
  std::string_view listen_host;  // as configured; empty: every interface
  uint16_t port = 0;             // the port the request came in on
};

// The host a request names: the authority of an absolute-form target ("http://h:1/x"), which
// wins over the Host field, else the Host field.
std::string_view RequestHost(std::string_view target, std::string_view host_field);

// `host` ("name", "name:port", "[v6]:port") names this service: localhost, any IP address (a
// literal address cannot be rebound to this machine by a foreign name), the listening host, or
// an entry of `allowed_hosts` (an entry with a port matches that port only). Names compare
// without regard to case.
bool IsServedHost(std::string_view host, const LocalSite& site,
                  std::span<const std::string> allowed_hosts);

// A page of `origin` was served by this service: http, on the service's port, under a loopback
// name or address or the listening host; or exactly the host the request names, once that
// host was found served.
bool IsOwnOrigin(std::string_view origin, std::string_view request_host, const LocalSite& site);

// An entry "*" lets every origin call.
bool AllowsAnyOrigin(std::span<const std::string> allowed_origins);

enum class OriginGrant {
  kRefused,
  kOwn,     // the service's own pages
  kListed,  // an entry of the list (case, a trailing "/" and default ports aside)
  kAnyone,  // the list holds "*"
};

OriginGrant GrantOrigin(std::string_view origin, std::string_view request_host,
                        const LocalSite& site, std::span<const std::string> allowed_origins);

}  // namespace kvitra::web
