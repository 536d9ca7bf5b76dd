// What every request to the central server's receipt endpoints shares: the settings it is built
// from, the terminal's token, the JSON content type, the terminal's addresses and the
// `JsonReceipt` item.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_record.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "core/token_client.h"
#include "db/entities.h"

namespace kvitra::transmit {

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";
// A send whose time ran out before its request could go.
inline constexpr std::string_view kNoTimeLeftMessage =
    "no time was left to send the receipt to the central server";

struct ReceiptPost {
  PosSettings settings;  // as read for this request
  HttpRequest request;   // POST of the body with its headers

  // Aims the request at veskoUrl joined directly with `path`.
  void To(std::string_view path) { request.url = settings.General.VeskoUrl + std::string(path); }
};

// Reads the settings and takes an access token for the terminal's credentials: a fresh one
// when `fresh_token`, else the cached one while it is valid. With a deadline, the token comes
// by then and the request is limited to the time left.
Result<ReceiptPost> PrepareReceiptPost(const SettingsSource& settings, TokenClient& tokens,
                                       ConfigHolder& config, std::string body, bool fresh_token,
                                       std::optional<Deadline> deadline = std::nullopt);

// "status=503, error=503 Service Unavailable".
std::string StatusText(const HttpResponse& response);

// How this terminal is seen on the network when it sends.
struct HostAddresses {
  std::string ip;
  std::string mac;
};
// The local IP address towards the central server (`label` names the caller in errors), then
// the hardware address of the interface that holds it.
Result<HostAddresses> LookUpAddresses(const SettingsSource& settings, std::string_view label);

// One `JsonReceipt`: id, merchantTin, macAddress, ipAddress, receipt, checksum, flag.
void WriteJsonReceipt(JsonWriter& w, const db::ReceiptEntity& row, const HostAddresses& host);

}  // namespace kvitra::transmit
