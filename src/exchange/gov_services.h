// Government exchange services: the table of their host names with the addresses each must
// resolve to, from the settings, and the check of a service's URL against it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvitra::exchange {

inline constexpr std::string_view kGovServiceEMD = "EMD";

struct GovHost {
  std::string host;
  std::vector<std::string> addresses;  // canonical text forms
};

// Service code → its hosts.
using GovServiceTable = std::map<std::string, std::vector<GovHost>>;

// Reads the govServices section: per code a comma-separated list of "host=ip|ip" entries.
// Entries without a host or without a valid address are left out and logged.
GovServiceTable ParseGovServices(const std::map<std::string, std::string>& section);

// All IP addresses a host name resolves to, in canonical text form.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> ResolveHost(const std::string& host);

struct GovService {
  std::string code;
  std::string host;     // the URL's host, without its port
  std::string address;  // the listed address it resolved to; requests connect to this one
};

// A government service when the URL's host is one of a code's host names and resolves to an
// address listed for it; nullopt otherwise (also when the URL or the resolution fails).
std::optional<GovService> FindGovService(std::string_view url, const GovServiceTable& table,
                                         const HostResolver& resolve);

}  // namespace kvitra::exchange
