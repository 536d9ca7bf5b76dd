// Who may call the API: host names, origins and browsers' fetch metadata, checked before any
// handler, and the cross-origin answers allowed origins get.
#include "web/origin_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "web/http_server.h"
#include "web/middleware.h"
#include "web/origin_rules.h"

namespace kvitra::web {
namespace {

using kvitra::testing::HeaderList;
using kvitra::testing::HttpAnswer;
using kvitra::testing::HttpTestClient;
using kvitra::testing::TempDir;

constexpr std::string_view kEvil = "https://evil.example";

// Runs the guard in a real server on loopback, in front of stub handlers that only count their
// calls. The count shows whether a request was stopped ahead of the handler, which the status
// alone would not prove.
class OriginGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ini_ = dir_.Write("kvitra.ini", "");
    server_.Use(BodyDump([](RequestContext&, std::string_view, std::string_view) {}));
    // The guard is given the settings file and not a parsed copy, so a test can change the rules
    // while the server runs.
    server_.Use(OriginGuard(SettingsSource::ForFile(ini_), {.listen_host = "127.0.0.1"}));
    const Handler reached = [this](RequestContext& ctx) {
      ++handled_;
      return ctx.JsonBlob(200, "{}");
    };
    server_.GETPrefix("/web", reached);
    // The root answers with a redirect and also counts as handled, which is why 301 stands beside
    // 200 in the handler check of the table test.
    server_.GET("/", [this](RequestContext& ctx) {
      ++handled_;
      return ctx.Redirect(301, "/web");
    });
    server_.GET("/rest/info", reached);
    server_.GET("/rest/sendData", reached);
    server_.POST("/rest/receipt", reached);
    server_.DELETE("/rest/receipt", reached);
    server_.POST("/rest/exchanges", reached);
    // Port 0 lets the system pick a free port. It is known only from here on, so the cases write
    // "{P}" where the port belongs.
    ASSERT_TRUE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }

  // The settings as an installation writes them; read again by the next request.
  void Allow(std::string_view origins) {
    // Writes the whole file anew, so nothing of the previous case's settings remains. The two
    // hosts cover both forms: till.shop.lan is served on any port, pos.lan:1 on port 1 alone.
    dir_.Write("kvitra.ini", "[http]\nallowedOrigins = " + std::string(origins) +
                                 "\nallowedHosts = till.shop.lan, pos.lan:1\n");
  }

  std::string WithPort(std::string text) const {
    for (auto at = text.find("{P}"); at != std::string::npos; at = text.find("{P}")) {
      text.replace(at, 3, std::to_string(server_.Port()));
    }
    return text;
  }

  // Declared ahead of the server, so the directory with the settings file is removed only after
  // the server is gone.
  TempDir dir_;
  std::string ini_;
  HttpServer server_;
  // Atomic because the handlers run on the server's side while the test thread reads the count.
  std::atomic<int> handled_ = 0;
};

// One request and the answer expected for it. Host, path, header values and allow_origin may hold
// "{P}".
struct CallCase {
  std::string name;
  std::string allowedOrigins;
  std::string method, path;
  std::string host;  // "{P}" is the service's port; empty: no Host field
  HeaderList headers;
  int status;
  std::string allow_origin;  // expected Access-Control-Allow-Origin; empty: none
  std::string refusal;       // a word of the refusal's message
};

// Runs the table against one server, with the settings rewritten before each case. A case checks
// the status, whether the handler ran, the cross-origin headers and, for a refusal, that the
// message names the setting concerned.
TEST_F(OriginGuardTest, RequestsAreAnsweredByWhoCallsThem) {
  const std::string own = "127.0.0.1:{P}";
  const HeaderList json = {{"Content-Type", "application/json"}};
  // A browser sends no Origin with such an image request, so the fetch metadata is the only sign
  // that another site caused it.
  const HeaderList cross_site_image = {{"Sec-Fetch-Site", "cross-site"},
                                       {"Sec-Fetch-Mode", "no-cors"}};
  // A top-level navigation, as a click on a link makes it. It may open the pages and the root, but
  // not an endpoint such as /rest/sendData, where following a link would already have an effect.
  // With "iframe" as destination even the pages are refused.
  const HeaderList cross_site_link = {{"Sec-Fetch-Site", "cross-site"},
                                      {"Sec-Fetch-Mode", "navigate"},
                                      {"Sec-Fetch-Dest", "document"}};
  // text/plain is a type browsers post across origins without a preflight, so the post itself has
  // to be refused; no earlier OPTIONS call would have stopped it.
  const HeaderList foreign_text = {{"Origin", std::string(kEvil)},
                                   {"Sec-Fetch-Site", "cross-site"},
                                   {"Content-Type", "text/plain"}};
  // Carries no fetch metadata, so this refusal rests on the Origin field alone.
  const HeaderList foreign_json = {{"Origin", std::string(kEvil)},
                                   {"Content-Type", "application/json"}};
  // Used under both settings: with an empty list it is refused with 403, with "*" it gets 204 and
  // the private network answer.
  const HeaderList foreign_preflight = {{"Origin", std::string(kEvil)},
                                        {"Access-Control-Request-Method", "DELETE"},
                                        {"Access-Control-Request-Private-Network", "true"}};
  const std::vector<CallCase> cases = {
      // Native tills and tools send no Origin.
      {"till", "", "POST", "/rest/receipt", own, json, 200, "", ""},
      {"till without Host", "", "POST", "/rest/receipt", "", json, 200, "", ""},
      {"curl by name", "", "GET", "/rest/info", "localhost:{P}", {}, 200, "", ""},
      {"till on the shop's network", "", "POST", "/rest/receipt", "192.168.1.20:8080", json, 200,
       "", ""},
      {"listed host", "", "GET", "/rest/info", "TILL.shop.lan:{P}", {}, 200, "", ""},
      {"listed host and port", "", "GET", "/rest/info", "pos.lan:1", {}, 200, "", ""},
      // The service's own pages.
      {"own page",
       "",
       "POST",
       "/rest/receipt",
       own,
       {{"Origin", "http://127.0.0.1:{P}"}, {"Sec-Fetch-Site", "same-origin"}},
       200,
       "http://127.0.0.1:{P}",
       ""},
      {"own page by another loopback name",
       "",
       "DELETE",
       "/rest/receipt",
       own,
       {{"Origin", "http://localhost:{P}"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       "http://localhost:{P}",
       ""},
      {"own page under a listed host",
       "",
       "POST",
       "/rest/receipt",
       "till.shop.lan:{P}",
       {{"Origin", "http://till.shop.lan:{P}"}},
       200,
       "http://till.shop.lan:{P}",
       ""},
      {"own page preflight",
       "",
       "OPTIONS",
       "/rest/receipt",
       own,
       {{"Origin", "http://[::1]:{P}"}, {"Access-Control-Request-Method", "DELETE"}},
       204,
       "http://[::1]:{P}",
       ""},
      // A browser-based till whose origin is listed.
      {"allowed origin",
       "https://pos.example",
       "POST",
       "/rest/receipt",
       own,
       {{"Origin", "https://pos.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       "https://pos.example",
       ""},
      {"allowed origin preflight",
       "https://pos.example/",
       "OPTIONS",
       "/rest/receipt",
       own,
       {{"Origin", "https://pos.example"}, {"Access-Control-Request-Private-Network", "true"}},
       204,
       "https://pos.example",
       ""},
      // Any other web page.
      {"foreign simple post", "https://pos.example", "POST", "/rest/exchanges", own, foreign_text,
       403, "", "allowedOrigins"},
      {"foreign json post", "", "POST", "/rest/receipt", own, foreign_json, 403, "",
       "allowedOrigins"},
      {"foreign preflight", "", "OPTIONS", "/rest/receipt", own, foreign_preflight, 403, "",
       "allowedOrigins"},
      {"foreign get",
       "",
       "GET",
       "/rest/info",
       own,
       {{"Origin", std::string(kEvil)}},
       403,
       "",
       "allowedOrigins"},
      {"own origin on another port",
       "",
       "GET",
       "/rest/info",
       own,
       {{"Origin", "http://127.0.0.1:1"}},
       403,
       "",
       "allowedOrigins"},
      {"opaque origin",
       "",
       "GET",
       "/rest/info",
       own,
       {{"Origin", "null"}},
       403,
       "",
       "allowedOrigins"},
      {"cross-site image", "", "GET", "/rest/sendData", own, cross_site_image, 403, "",
       "allowedOrigins"},
      {"same-site image",
       "",
       "GET",
       "/rest/sendData",
       own,
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       403,
       "",
       "allowedOrigins"},
      {"link to the pages", "", "GET", "/web/", own, cross_site_link, 200, "", ""},
      {"link to the root", "", "GET", "/", own, cross_site_link, 301, "", ""},
      {"link to an endpoint", "", "GET", "/rest/sendData", own, cross_site_link, 403, "",
       "allowedOrigins"},
      {"pages in a foreign frame",
       "",
       "GET",
       "/web/",
       own,
       {{"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       403,
       "",
       "allowedOrigins"},
      // Names that are not this service's, as a rebound DNS name brings them.
      {"stray host", "", "GET", "/rest/info", "evil.example:{P}", {}, 421, "", "allowedHosts"},
      {"rebound page",
       "",
       "POST",
       "/rest/receipt",
       "evil.example:{P}",
       {{"Origin", "http://evil.example:{P}"}, {"Content-Type", "text/plain"}},
       421,
       "",
       "allowedHosts"},
      {"listed host on another port",
       "",
       "GET",
       "/rest/info",
       "pos.lan:2",
       {},
       421,
       "",
       "allowedHosts"},
      {"absolute target",
       "",
       "GET",
       "http://evil.example:{P}/rest/info",
       own,
       {},
       421,
       "",
       "allowedHosts"},
      // Every origin allowed: the open service of before.
      {"anyone: foreign simple post", "*", "POST", "/rest/exchanges", own, foreign_text, 200, "*",
       ""},
      {"anyone: foreign preflight", "*", "OPTIONS", "/rest/receipt", own, foreign_preflight, 204,
       "*", ""},
      {"anyone: own page",
       "*",
       "GET",
       "/rest/info",
       own,
       {{"Origin", "http://127.0.0.1:{P}"}},
       200,
       "*",
       ""},
      {"anyone: cross-site image", "*", "GET", "/rest/sendData", own, cross_site_image, 200, "",
       ""},
      {"anyone: stray host", "*", "GET", "/rest/info", "evil.example", {}, 421, "", "allowedHosts"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Allow(c.allowedOrigins);
    HeaderList headers = {{"Host", WithPort(c.host)}};
    for (const auto& [name, value] : c.headers) headers.emplace_back(name, WithPort(value));
    const int before = handled_;
    // A new client per case, so that no case depends on the connection an earlier one left behind.
    HttpTestClient client(server_.Port());
    client.Unrecorded();  // the stub routes answer "{}", not the service's bodies
    const HttpAnswer a =
        client.Request(c.method, WithPort(c.path), c.method == "POST" ? "{}" : "", headers);

    EXPECT_EQ(a.status, c.status) << a.body << a.error;
    // 200 and 301 come from a stub handler, which must have run exactly once. Refusals and the 204
    // of a preflight are the guard's own answers and leave the count as it was.
    EXPECT_EQ(handled_ - before, c.status == 200 || c.status == 301 ? 1 : 0);
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), WithPort(c.allow_origin));
    // Holds for refusals too: the answer depends on the caller's origin, so a cache must not hand
    // one origin's answer to another.
    EXPECT_TRUE(a.Header("Vary").starts_with("Origin"));
    const bool preflight_allowed = c.status == 204;
    EXPECT_EQ(a.HasHeader("Access-Control-Allow-Methods"), preflight_allowed);
    EXPECT_EQ(a.HasHeader("Access-Control-Allow-Headers"), preflight_allowed);
    // The private network header is given only when it was asked for and the preflight is allowed.
    // The foreign preflight asks in both its cases but gets "true" only under "*".
    const bool asked_private_network = std::ranges::any_of(c.headers, [](const auto& h) {
      return h.first == "Access-Control-Request-Private-Network";
    });
    EXPECT_EQ(a.Header("Access-Control-Allow-Private-Network"),
              preflight_allowed && asked_private_network ? "true" : "");
    // The word is the setting an operator would have to change: allowedOrigins for a 403,
    // allowedHosts for a 421.
    if (!c.refusal.empty()) {
      auto doc = ParseJson(a.body);
      // A body that is not JSON, or has no message, gives a null pointer here and fails the check
      // below instead of crashing the test.
      const auto* message = doc ? doc->Root().Find("message") : nullptr;
      EXPECT_TRUE(message && message->StringValue().find(c.refusal) != std::string::npos) << a.body;
    }
  }
}

// Sent as raw text to control the exact fields. In both requests the first value is the service's
// own and the second is foreign, so a guard that looked only at the first would let them pass.
TEST_F(OriginGuardTest, HostOrOriginGivenTwiceIsRefused) {
  HttpTestClient client(server_.Port());
  const std::string port = std::to_string(server_.Port());
  HttpAnswer a = client.SendRaw("GET /rest/info HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(a.status, 421);
  a = client.SendRaw("GET /rest/info HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                     "\r\nOrigin: http://127.0.0.1:" + port + "\r\nOrigin: " + std::string(kEvil) +
                     "\r\n\r\n");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(handled_, 0);
}

// With a settings file that does not parse, the service keeps answering its own callers but grants
// nothing beyond them. The host refused here is one that Allow() would list.
TEST_F(OriginGuardTest, UnreadableSettingsLeaveOnlyTheServicesOwnCallers) {
  dir_.Write("kvitra.ini", "not a settings line\n");
  HttpTestClient client(server_.Port());
  client.Unrecorded();  // the stub routes answer "{}", not the service's bodies
  EXPECT_EQ(client.Request("GET", "/rest/info").status, 200);
  EXPECT_EQ(client.Request("GET", "/rest/info", "", {{"Origin", std::string(kEvil)}}).status, 403);
  EXPECT_EQ(client.Request("GET", "/rest/info", "", {{"Host", "till.shop.lan"}}).status, 421);
}

// The rules alone, for the forms browsers and operators write.
TEST(OriginRulesTest, OriginsCompareAsBrowsersSerialiseThem) {
  // The mixed case in the listen host shows that host names are compared without regard to case.
  const LocalSite site{.listen_host = "Kassa.local", .port = 8080};
  const std::vector<std::string> listed = {"https://POS.example:443/", "http://till:3000", "null"};
  struct Grant {
    std::string origin, host;
    OriginGrant grant;
  };
  const std::vector<Grant> grants = {
      {"http://kassa.local:8080", "127.0.0.1:8080", OriginGrant::kOwn},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", OriginGrant::kOwn},
      {"http://10.0.0.5:9000", "10.0.0.5:9000", OriginGrant::kOwn},  // behind a port forward
      {"http://10.0.0.5", "10.0.0.5:80", OriginGrant::kOwn},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", OriginGrant::kRefused},
      {"http://localhost:8081", "localhost:8081", OriginGrant::kOwn},
      {"http://localhost:8081", "127.0.0.1:8080", OriginGrant::kRefused},
      {"https://pos.example", "127.0.0.1:8080", OriginGrant::kListed},
      {"http://till:3000", "127.0.0.1:8080", OriginGrant::kListed},
      {"http://till", "127.0.0.1:8080", OriginGrant::kRefused},
      {"null", "127.0.0.1:8080", OriginGrant::kListed},
      {"https://pos.example.evil", "127.0.0.1:8080", OriginGrant::kRefused},
      {"https://pos.example:443/path", "127.0.0.1:8080", OriginGrant::kRefused},
      {"https://user@pos.example", "127.0.0.1:8080", OriginGrant::kRefused},
      {"", "127.0.0.1:8080", OriginGrant::kRefused},
  };
  for (const Grant& g : grants) {
    SCOPED_TRACE(g.origin + " to " + g.host);
    EXPECT_EQ(GrantOrigin(g.origin, g.host, site, listed), g.grant);
  }
  // "*" gives a grant of its own, kAnyone and not kListed, and the guard then answers "*" in place
  // of the caller's origin.
  EXPECT_EQ(GrantOrigin("https://any.example", "x", site, std::vector<std::string>{"*"}),
            OriginGrant::kAnyone);

  const std::vector<std::string> hosts = {"kassa", "pos.lan:1"};
  // Address literals are served whatever they are, because a rebound DNS name arrives as a name.
  // Names must match whole, so "127.0.0.1.nip.io" and "localhost.evil.example" fail. IPv6 needs
  // both brackets, a port must be a number in range (99999 is not), and the short form "127.1" is
  // not taken as an address.
  const std::vector<std::pair<std::string_view, bool>> served = {
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"127.0.0.1", true},
      {"[::1]:8080", true},
      {"10.1.2.3:80", true},
      {"[fe80::1]", true},
      {"kassa.local", true},
      {"KASSA:9", true},
      {"pos.lan:1", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"pos.lan:2", false},
      {"pos.lan", false},
      {"::1", false},
      {"[::1", false},
      {"kassa:port", false},
      {"kassa:99999", false},
      {"127.1", false},
      {":8080", false},
  };
  for (const auto& [host, expected] : served) {
    EXPECT_EQ(IsServedHost(host, site, hosts), expected) << host;
  }
  // An absolute target outranks the Host field: its authority is used, without the user part, path
  // and query. A plain path falls back to Host.
  EXPECT_EQ(RequestHost("http://user@evil.example:1/x?y", "127.0.0.1"), "evil.example:1");
  EXPECT_EQ(RequestHost("/x", "127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace kvitra::web
