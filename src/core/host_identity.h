// How this machine is seen on the network: the local address towards the central server and
// the hardware address of the interface that carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings.h"

namespace kvitra {

// Time allowed for the probe connection to the central server.
inline constexpr std::chrono::seconds kProbeConnectTimeout{5};

// Opens (and closes) a TCP connection to the host and port of `veskoUrl` and returns the
// local IP address the system chose for it. `label` only names the caller in the error.
Result<std::string> GetIPAddr(const SettingsSource& settings, std::string_view label);

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::vector<uint8_t> hardware_address;  // empty when it has none
  // Text forms of its IP addresses that carry a network mask; nullopt when they could not
  // be listed.
  std::optional<std::vector<std::string>> addresses;
};

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The machine's interfaces in the system's order (by interface index).
Result<std::vector<NetInterface>> ListSystemInterfaces();

// The hardware address ("00:1a:2b:3c:4d:5e", "" for none) of the first interface holding `ip`.
Result<std::string> GetMAC(std::string_view ip,
                           const InterfaceLister& interfaces = ListSystemInterfaces);

}  // namespace kvitra
