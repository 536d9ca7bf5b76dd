/*
 * Checks how GetIPAddr finds the local address used towards the server in veskoUrl, and how GetMAC
 * finds the hardware address of the interface holding it. The fixture writes the URL to a
 * temporary INI file and raises the log level, because the chosen host and port are read from the
 * log. GetMAC is also run on invented interfaces, passed in through a lister.
 */
#include "core/host_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::LogCapture;
using testing::SilentServer;
using testing::TempDir;

class HostIdentityTest : public ::testing::Test {
 protected:
  // The level is shared by the whole process, so TearDown sets it back to info for the tests that
  // follow.
  void SetUp() override { log::SetLevel(log::Level::kDebug); }
  void TearDown() override { log::SetLevel(log::Level::kInfo); }

  SettingsSource WithVeskoUrl(const std::string& url) {
    return SettingsSource::ForFile(dir_.Write("kvitra.ini", "[General]\nveskoUrl = " + url + "\n"));
  }

  TempDir dir_;
};

TEST_F(HostIdentityTest, LocalAddressTowardsTheCentralServer) {
  SilentServer central;
  LogCapture log;
  auto ip = GetIPAddr(WithVeskoUrl(central.BaseUrl()), "sending receipts");
  ASSERT_TRUE(ip) << ip.error().message;
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_TRUE(log.Contains("HOST: 127.0.0.1, PORT: " + std::to_string(central.Port())));
  EXPECT_TRUE(log.Contains("IP Address: 127.0.0.1"));

  auto mac = GetMAC(*ip);
  ASSERT_TRUE(mac) << mac.error().message;
  EXPECT_EQ(*mac, "");  // the loopback interface has no hardware address
}

TEST_F(HostIdentityTest, PortFollowsTheScheme) {
  // None of the URLs names a port, so it comes from the scheme, whose letter case does not count.
  // The log line must appear whether or not the connection succeeds.
  struct Case {
    std::string url;
    int port;
  } cases[] = {{"https://127.0.0.1/", 443}, {"HTTPS://127.0.0.1/", 443}, {"http://127.0.0.1/", 80}};
  for (const auto& c : cases) {
    LogCapture log;
    // Whether something listens does not matter.
    GetIPAddr(WithVeskoUrl(c.url), "label").IgnoreError();
    EXPECT_TRUE(log.Contains("HOST: 127.0.0.1, PORT: " + std::to_string(c.port))) << c.url;
  }
}

TEST_F(HostIdentityTest, FailuresNameTheCaller) {
  // The number outlives the inner block, while the server ends with it, so nothing should be
  // listening on that port when GetIPAddr tries it.
  uint16_t closed_port;
  {
    SilentServer gone;
    closed_port = gone.Port();
  }
  auto refused =
      GetIPAddr(WithVeskoUrl("http://127.0.0.1:" + std::to_string(closed_port) + "/"), "REC-42");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.ends_with(" related info REC-42")) << refused.error().message;
  EXPECT_NE(refused.error().message.find(std::to_string(closed_port)), std::string::npos);

  // A URL that cannot be parsed and a settings file that does not exist both come back as errors.
  EXPECT_FALSE(GetIPAddr(WithVeskoUrl("http://[bad/"), "x"));
  EXPECT_FALSE(GetIPAddr(SettingsSource::ForFile(dir_.str() + "/missing.ini"), "x"));
}

// The order of the list matters: "broken" has no address list and must be skipped without ending
// the search, and eth0 wins over eth1 although both hold the address.
TEST(GetMacTest, FirstInterfaceHoldingTheAddress) {
  InterfaceLister lister = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {"lo", {}, std::vector<std::string>{"127.0.0.1", "::1"}},
        {"broken", {0xde, 0xad, 0xbe, 0xef, 0, 1}, std::nullopt},
        {"eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, std::vector<std::string>{"192.0.2.7"}},
        {"eth1", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, std::vector<std::string>{"192.0.2.7"}},
    });
  };
  EXPECT_EQ(GetMAC("192.0.2.7", lister), "00:1a:2b:3c:4d:5e");
  // An interface without hardware bytes is still a match and gives an empty text; an address that
  // no interface holds is an error.
  EXPECT_EQ(GetMAC("::1", lister), "");
  auto none = GetMAC("198.51.100.1", lister);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "couldn't get MAC address");

  // The lister's own error passes through unchanged. The last call has no lister and looks for an
  // address reserved for documentation, which no real interface should hold.
  InterfaceLister failing = [] { return Result<std::vector<NetInterface>>(Fail("no route")); };
  EXPECT_EQ(GetMAC("192.0.2.7", failing).error().message, "no route");
  EXPECT_EQ(GetMAC("198.51.100.1").error().message, "couldn't get MAC address");
}

}  // namespace
}  // namespace kvitra
