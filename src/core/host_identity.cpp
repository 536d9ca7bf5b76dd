/*
 * Finds the local address by letting the kernel pick it: GetIPAddr opens a TCP connection to the
 * configured server and reads the socket's own end, sending no data itself. ListSystemInterfaces
 * folds the system's per-address records into one entry per interface, and GetMAC looks an IP text
 * up in such a list. Nothing is kept between calls; each builds its own io_context or interface
 * list and blocks the calling thread until it is done.
 */
#include "core/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>

#include "core/ascii.h"
#include "core/log.h"
#include "core/platform.h"

namespace kvitra {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connects within the time limit; the caller reads the local end, then the socket closes.
Status Connect(net::io_context& ioc, tcp::socket& socket, const std::string& host, int port,
               std::chrono::milliseconds limit) {
  tcp::resolver resolver(ioc);
  // One limit covers name lookup and connecting together, since the timer is set before either
  // starts.
  net::steady_timer timer(ioc, limit);
  boost::system::error_code result = net::error::would_block;
  bool timed_out = false;
  resolver.async_resolve(
      host, std::to_string(port),
      [&](const boost::system::error_code& ec, const tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          timer.cancel();
          return;
        }
        net::async_connect(socket, endpoints,
                           [&](const boost::system::error_code& connect_ec, const tcp::endpoint&) {
                             result = connect_ec;
                             timer.cancel();
                           });
      });
  // Whichever side ends first cancels the other, so the run below is left without pending work and
  // returns. Closing the socket also keeps async_connect from going on to the next endpoint.
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the connection attempt ended first
    timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // The handlers hold references to this function's locals, which stay valid because they run only
  // inside this call.
  ioc.run();
  std::string target = host.find(':') != std::string::npos
                           ? "[" + host + "]:" + std::to_string(port)
                           : host + ":" + std::to_string(port);
  // Tested before the result, because closing the socket on timeout can leave an aborted error
  // there that would hide the real cause.
  if (timed_out) return Fail("connect to " + target + ": i/o timeout", ErrorKind::kTimeout);
  if (result) return Fail("connect to " + target + ": " + result.message());
  return {};
}

}  // namespace

Result<std::string> GetIPAddr(const SettingsSource& settings, std::string_view label) {
  auto pos = settings.GetSettings();
  if (!pos) return Fail(pos.error());
  const std::string& vesko = pos->General.VeskoUrl;
  auto url = boost::urls::parse_uri_reference(vesko);
  if (!url) return Fail("parse \"" + vesko + "\": " + url.error().message());

  // The host comes without the brackets of an IPv6 literal, as the resolver needs it: "[::1]"
  // gives "::1".
  std::string host = url->encoded_host_address().decode();
  int port = 0;
  if (url->has_port()) {
    std::string_view text = url->port();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Fail("invalid port \"" + std::string(text) + "\" in \"" + vesko + "\"");
    }
  } else {
    // Any scheme but https, even a missing one, falls to 80.
    port = AsciiEqualsIgnoreCase(url->scheme(), "https") ? 443 : 80;
  }
  log::Debug("HOST: {}, PORT: {}", host, port);

  net::io_context ioc;
  tcp::socket socket(ioc);
  if (auto connected = Connect(ioc, socket, host, port, kProbeConnectTimeout); !connected) {
    // The kind is passed on so that a timeout can still be told from other failures.
    return Fail(connected.error().message + " related info " + std::string(label),
                connected.error().kind);
  }
  boost::system::error_code ec;
  // The local end has to be read while the socket is open; the error is checked after closing.
  auto local = socket.local_endpoint(ec);
  socket.close();
  if (ec) return Fail("couldn't parse address");
  std::string ip = local.address().to_string();
  log::Debug("IP Address: {}", ip);
  return ip;
}

Result<std::vector<NetInterface>> ListSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("route ip+net: " + SystemErrorText(errno));
  // An interface appears once per address in the system's list, so records are merged by index;
  // the map's ordering also sorts the result.
  std::map<unsigned, NetInterface> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    unsigned index = ::if_nametoindex(a->ifa_name);
    auto& item = by_index[index];
    item.name = a->ifa_name;
    // Makes an interface without IP addresses carry an empty list, not nullopt, which stands for a
    // failed listing.
    if (!item.addresses) item.addresses.emplace();
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_addr has room for 8 bytes while sll_halen may state more, so the length is capped;
      // Ethernet gives 6.
      std::vector<uint8_t> hw(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
      // An all-zero address (loopback) is no hardware address.
      if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) {
        item.hardware_address = std::move(hw);
      }
    } else if ((family == AF_INET || family == AF_INET6) && a->ifa_netmask != nullptr) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = family == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (::inet_ntop(family, raw, text, sizeof text) != nullptr) {
        item.addresses->push_back(text);
      }
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> result;
  for (auto& [index, item] : by_index) result.push_back(std::move(item));
  return result;
}

Result<std::string> GetMAC(std::string_view ip, const InterfaceLister& interfaces) {
  auto list = interfaces();
  if (!list) return Fail(list.error());
  for (const auto& item : *list) {
    if (!item.addresses) continue;
    for (const auto& address : *item.addresses) {
      // Addresses are compared as text, so a different spelling of the same IPv6 address does not
      // match.
      if (address != ip) continue;
      std::string mac;
      for (uint8_t b : item.hardware_address) {
        // Bytes 0, 26 and 43 become "00:1a:2b"; with no bytes the text stays empty and is still
        // returned as a success.
        if (!mac.empty()) mac += ':';
        mac += fmt::format("{:02x}", b);
      }
      log::Debug("MAC Address: {}", mac);
      return mac;
    }
  }
  return Fail("couldn't get MAC address");
}

}  // namespace kvitra
