#include "sandbox/sandbox_flags.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>

namespace kvitra::sandbox {
namespace {

// The whole text must be the number: "80a" leaves a rest, an empty text or one too big for 64 bits
// sets `ec`, and "-1" reads well but falls below 0.
Result<int64_t> Number(const std::string& flag, const std::string& text, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max)
    return Fail(fmt::format("{} wants a number from 0 to {}, not \"{}\"", flag, max, text));
  return v;
}

}  // namespace

// The defaults are spelled out here by hand, so a change in SandboxOptions or ParseFlags must be
// repeated in this text.
std::string FlagsHelp() {
  return R"(kvitra-sandbox: a local stand-in for the central e-receipt server and the identity server.
Flags (each followed by its value):
  --folder DIR                 state of the sandbox (default: sandbox)
  --central-port N             central server port on 127.0.0.1 (default: 9090; 0: any)
  --identity-port N            identity server port on 127.0.0.1 (default: 9091; 0: any)
  --realm NAME                 identity realm (default: pos)
  --transport-key-file PATH    where the terminal's transport key is written
  --shop-data PATH             the sample shop, JSON (default: DIR/shop.json)
  --reject-total-suffix TEXT   reject sales whose total ends with TEXT (default: .13; "": never)
  --operator-user NAME         demo operator's user (default: generated at first start)
  --operator-password TEXT     demo operator's password (default: generated at first start)
  --token-lifetime SECONDS     lifetime of access tokens (default: 300)
  --console-origin URL         address of the service whose operator console signs in here
                               (scheme://host:port; once per address; default:
                               http://127.0.0.1:8080 and http://localhost:8080)
)";
}

Result<SandboxOptions> ParseFlags(const std::vector<std::string>& args) {
  SandboxOptions o;
  bool shop_given = false;
  bool console_given = false;
  using Setter = std::function<Status(const std::string&)>;
  auto port = [](uint16_t& out, const char* flag) -> Setter {
    return [&out, flag](const std::string& v) -> Status {
      auto n = Number(flag, v, 65535);
      if (!n) return Fail(n.error());
      out = static_cast<uint16_t>(*n);
      return {};
    };
  };
  auto text = [](std::string& out) -> Setter {
    return [&out](const std::string& v) -> Status {
      out = v;
      return {};
    };
  };
  const std::map<std::string, Setter, std::less<>> setters = {
      {"--folder", text(o.folder)},
      {"--central-port", port(o.central_port, "--central-port")},
      {"--identity-port", port(o.identity_port, "--identity-port")},
      {"--realm", text(o.realm)},
      {"--transport-key-file", text(o.transport_key_file)},
      {"--shop-data",
       [&](const std::string& v) -> Status {
         o.shop_data_file = v;
         shop_given = true;
         return {};
       }},
      {"--reject-total-suffix", text(o.reject_total_suffix)},
      {"--console-origin",
       [&](const std::string& v) -> Status {
         if (!console_given) o.console_origins.clear();
         console_given = true;
         o.console_origins.push_back(v);
         return {};
       }},
      {"--operator-user", text(o.operator_user)},
      {"--operator-password", text(o.operator_password)},
      {"--token-lifetime",
       [&](const std::string& v) -> Status {
         auto n = Number("--token-lifetime", v, 86400 * 365);
         if (!n) return Fail(n.error());
         if (*n == 0) return Fail("--token-lifetime must be at least 1 second");
         o.token_lifetime = std::chrono::seconds(*n);
         return {};
       }},
  };
  for (size_t i = 0; i < args.size(); i += 2) {
    auto setter = setters.find(args[i]);
    if (setter == setters.end()) return Fail(fmt::format("unknown flag \"{}\"", args[i]));
    if (i + 1 >= args.size()) return Fail(fmt::format("{} needs a value", args[i]));
    if (auto set = setter->second(args[i + 1]); !set) return Fail(set.error());
  }
  if (!shop_given) o.shop_data_file = o.folder + "/shop.json";
  return o;
}

}  // namespace kvitra::sandbox
