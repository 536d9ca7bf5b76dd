/*
 * Builds the authorised POST that a receipt send starts from, and the JSON items that go into its
 * body. A send pass looks up the host addresses once, writes each row with them, hands the
 * finished body to PrepareReceiptPost and then calls To, because the request comes back without a
 * URL. The first step that fails ends the work and its error is passed on.
 */
#include "transmit/receipt_post.h"

#include <fmt/format.h>

#include <utility>

#include "core/host_identity.h"

namespace kvitra::transmit {

Result<ReceiptPost> PrepareReceiptPost(const SettingsSource& settings, TokenClient& tokens,
                                       ConfigHolder& config, std::string body, bool fresh_token,
                                       std::optional<Deadline> deadline) {
  ReceiptPost post;
  auto read = settings.GetSettings();
  if (!read) return Fail(read.error());
  post.settings = std::move(*read);
  // The pair holds copies of both strings, so nothing refers into the config record once With has
  // returned.
  auto [user, password] =
      config.GetConfig().With([](const Config& c) { return std::pair(c.Username, c.Password); });
  auto token = tokens.GetToken(user, password, fresh_token, deadline);
  if (!token) return Fail(token.error());
  post.request.method = "POST";
  post.request.kind = RequestKind::kReceipt;
  if (deadline) {
    // Measured after the token call, so the time spent there is taken off the request. Rounding up
    // turns a rest of 0.3 ms into 1 ms, where truncation would give 0 and refuse the send.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(std::string(kNoTimeLeftMessage), ErrorKind::kTimeout);
    post.request.timeout = left;
  }
  post.request.headers = {{"Content-Type", std::string(kJsonContentType)},
                          {"Authorization", "Bearer " + token->AccessToken}};
  post.request.body = std::move(body);
  return post;
}

std::string StatusText(const HttpResponse& response) {
  return fmt::format("status={}, error={}", response.status, response.status_line);
}

Result<HostAddresses> LookUpAddresses(const SettingsSource& settings, std::string_view label) {
  auto ip = GetIPAddr(settings, label);
  if (!ip) return Fail(ip.error());
  auto mac = GetMAC(*ip);
  if (!mac) return Fail(mac.error());
  return HostAddresses{std::move(*ip), std::move(*mac)};
}

void WriteJsonReceipt(JsonWriter& w, const db::ReceiptEntity& row, const HostAddresses& host) {
  w.BeginObject();
  w.Key("id").String(row.Id);
  w.Key("merchantTin").String(row.MerchantTin);
  w.Key("macAddress").String(host.mac);
  w.Key("ipAddress").String(host.ip);
  w.Key("receipt").String(row.Data);
  w.Key("checksum").String(row.Checksum);
  w.Key("flag").Int(row.Flag);
  w.EndObject();
}

}  // namespace kvitra::transmit
