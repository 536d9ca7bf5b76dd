/*
 * Reads the table of government hosts from settings text and decides whether a URL points at one
 * of them. ParseGovServices stores addresses in canonical text and ResolveHost returns the same
 * form, so FindGovService can compare the two as plain strings. A match needs both the host name
 * and one of its resolved addresses to be listed, and the result carries that address. The
 * resolver is passed in by the caller, and nothing is kept between calls.
 */
#include "exchange/gov_services.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include "core/log.h"

namespace kvitra::exchange {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parts are trimmed views into the caller's text, which must outlive them. Empty parts are
// kept: "a,,b" gives three, and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(separator);
    parts.push_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The canonical text of an address ("::1" for "0:0::1"), so listed and resolved forms compare.
std::optional<std::string> CanonicalAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

}  // namespace

GovServiceTable ParseGovServices(const std::map<std::string, std::string>& section) {
  GovServiceTable table;
  for (const auto& [code, value] : section) {
    for (std::string_view entry : Split(value, ',')) {
      if (entry.empty()) continue;
      const size_t equals = entry.find('=');
      // Without '=' the cut is at npos, so the whole entry becomes the host and is dropped below
      // for want of an address.
      GovHost host{std::string(Trim(entry.substr(0, equals))), {}};
      if (equals != std::string_view::npos) {
        for (std::string_view text : Split(entry.substr(equals + 1), '|')) {
          // An invalid address is skipped alone; one valid address is enough to keep the entry.
          if (auto address = CanonicalAddress(text)) host.addresses.push_back(std::move(*address));
        }
      }
      if (host.host.empty() || host.addresses.empty()) {
        log::Warning("govServices {}: entry '{}' needs a host and an IP address", code, entry);
        continue;
      }
      // The code's key is created only here, so a code with no valid entry is absent from the
      // table.
      table[code].push_back(std::move(host));
    }
  }
  return table;
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Blocks the calling thread until the lookup ends.
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Fail(ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    std::string text = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(std::move(text));
  }
  return addresses;
}

std::optional<GovService> FindGovService(std::string_view url, const GovServiceTable& table,
                                         const HostResolver& resolve) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  // The host as written, without its port; an IPv6 literal without its brackets.
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                         ? parsed->host_ipv6_address().to_string()
                         : std::string(parsed->encoded_host());
  log::Debug("Exchange HOST: {}", host);
  // Only a listed host name can belong to a government service: others need no lookup.
  const bool listed = std::any_of(table.begin(), table.end(), [&](const auto& code) {
    return std::any_of(code.second.begin(), code.second.end(),
                       [&](const GovHost& h) { return h.host == host; });
  });
  if (!listed) return std::nullopt;
  auto addresses = resolve(host);
  if (!addresses) return std::nullopt;
  // The resolver's order decides first, then the order of the codes in the map: of two listed
  // addresses, the one resolved first is returned.
  for (const std::string& address : *addresses) {
    for (const auto& [code, hosts] : table) {
      for (const GovHost& listed : hosts) {
        if (listed.host != host) continue;
        if (std::find(listed.addresses.begin(), listed.addresses.end(), address) !=
            listed.addresses.end())
          return GovService{code, host, address};
      }
    }
  }
  return std::nullopt;
}

}  // namespace kvitra::exchange
