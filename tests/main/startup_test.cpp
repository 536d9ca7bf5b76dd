// End-to-end tests of the built program: command line, start-up and its log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "main/kvitra_binary.h"
#include "support/http_test_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::BackgroundProcess;
using testing::RunProcess;
using testing::TempDir;

using testing::kBinary;

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a log text written at level info.
std::vector<std::string> InfoLines(const std::string& text) {
  // Each line comes back without its newline, so patterns matched against it must not end in one.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" level=info ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(CommandLineTest, VersionQueryPrintsTheVersionOnly) {
  TempDir dir;
  // Only the first argument decides, in upper or lower case; what follows it is ignored.
  for (auto args : std::vector<std::vector<std::string>>{
           {kBinary, "version"}, {kBinary, "VERSION"}, {kBinary, "Version", "extra", "args"}}) {
    auto r = RunProcess(args, dir.str());
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, so even a newline after the version would fail.
    EXPECT_EQ(r.out, "3.2.50");
    EXPECT_EQ(r.err, "");
  }
  // The folder holds no kvitra.ini and gets no logs folder: the query is answered without a normal
  // start.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(CommandLineTest, OtherArgumentsExitSilently) {
  TempDir dir;
  // With usable settings in place a normal start would create the logs folder, so its absence
  // below shows that the program left before that. An empty argument counts as an argument too.
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n");
  for (const char* arg : {"--version", "help", "-h", ""}) {
    auto r = RunProcess({kBinary, arg}, dir.str());
    EXPECT_EQ(r.exit_code, 0) << arg;
    EXPECT_EQ(r.out + r.err, "") << arg;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
}

TEST(StartupTest, MissingSettingsFileIsFatal) {
  // The program also looks in these two places, so a file in either would be found and the error
  // would not come.
  if (std::filesystem::exists("/etc/kvitra/kvitra.ini") ||
      std::filesystem::exists("/opt/kvitra/kvitra.ini")) {
    GTEST_SKIP() << "machine has a system-wide kvitra.ini";
  }
  TempDir dir;
  const std::string app_dir = std::filesystem::path(kBinary).parent_path().string();
  ASSERT_FALSE(std::filesystem::exists(app_dir + "/kvitra.ini"));
  // The message names the current directory with symbolic links resolved, so the expected path is
  // resolved as well.
  const std::string cwd = std::filesystem::canonical(dir.path()).string();
  auto r = RunProcess({kBinary}, dir.str());
  EXPECT_EQ(r.exit_code, 1);
  // This error comes on standard error alone, unlike the address in use further down, which is
  // logged to standard output.
  EXPECT_EQ(r.out, "");
  // The places are listed in the order searched: current directory, program's folder, then the two
  // system-wide ones. The match covers all of standard error, so no second line may follow.
  const std::regex line(
      "time=\"[0-9-]{10}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})\" level=fatal msg=\"Kvitra Error: "
      "kvitra.ini file not found. \\[" +
      cwd + "/kvitra.ini " + app_dir +
      "/kvitra.ini /etc/kvitra/kvitra.ini /opt/kvitra/kvitra.ini\\]\"\n");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

TEST(StartupTest, UncreatableLogDirectoryIsFatal) {
  TempDir dir;
  // The parents of the work folder are missing too, and the program does not create them: making
  // the logs folder fails. The system's reason after the path is left unchecked.
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "/does/not/exist\n");
  auto r = RunProcess({kBinary}, dir.str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(
      r.err.find("level=fatal msg=\"Kvitra Error: mkdir " + dir.str() + "/does/not/exist/logs"),
      std::string::npos)
      << r.err;
}

TEST(StartupTest, LogsStartLinesToConsoleAndDailyFile) {
  TempDir dir;
  const int port = testing::FreePort();
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() +
                              "\n[http]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  BackgroundProcess service({kBinary}, dir.str());
  const std::string bound = "Kvitra bound address: 127.0.0.1:" + std::to_string(port);
  // The bound address is the last of the wanted lines, so once it shows, the earlier ones have
  // been written.
  ASSERT_TRUE(service.WaitForOutput(bound)) << service.Stdout() << service.Stderr();

  // Other tasks (the database opening) may log in between; the info lines come in this order.
  const auto console = InfoLines(service.Stdout());
  const std::vector<std::string> wanted = {"config.BuildMode: Release", "Kvitra Start",
                                           "Kvitra Version: 3.2.50", bound};
  // Fatal to the test, as the loop below indexes the console lines by the wanted ones.
  ASSERT_GE(console.size(), wanted.size()) << service.Stdout();
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::regex line(
        "time=\"[0-9-]{10}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})\" level=info msg=\"" + wanted[i] +
        "\"");
    EXPECT_TRUE(std::regex_match(console[i], line)) << console[i];
  }

  // The daily file is named by the local date, not the UTC one.
  const auto log_file =
      dir.path() / "logs" / (FormatCompactDate(ToLocal(std::chrono::system_clock::now())) + ".log");
  const std::string logged = ReadFile(log_file);
  const auto in_file = InfoLines(logged);
  ASSERT_GE(in_file.size(), wanted.size()) << logged;
  // The lines are compared with their time stamps, so console and file must carry the very same
  // text. The size check above keeps the comparison within the file's lines.
  EXPECT_TRUE(std::equal(console.begin(), console.begin() + wanted.size(), in_file.begin()));
  EXPECT_NE(logged.find(bound), std::string::npos);
}

TEST(StartupTest, ServesTheWebFolderBesideTheProgram) {
  TempDir dir;
  const int port = testing::FreePort();
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() +
                              "\n[http]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  BackgroundProcess service({kBinary}, dir.str());
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();
  testing::HttpTestClient client{uint16_t(port)};

  // The client hands back the redirect itself rather than the page it leads to.
  auto root = client.Get("/");
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.Header("Location"), "/web");

  auto index = client.Get("/web/");
  EXPECT_EQ(index.status, 200);
  // The page is served from the static folder next to the executable, not from the work folder,
  // and must arrive byte for byte.
  const auto static_index = std::filesystem::path(kBinary).parent_path() / "static" / "index.html";
  EXPECT_EQ(index.body, ReadFile(static_index));
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");

  // Sent as raw text so that the dot segments reach the program as written. A path that climbs out
  // of the web folder gets the same answer as an unknown one.
  auto escape = client.SendRaw("GET /web/../kvitra.ini HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(escape.status, 404);
  EXPECT_EQ(escape.body, "{\"message\":\"Not Found\"}\n");

  // Other sites' pages and names are turned away in front of every route.
  EXPECT_EQ(client.Request("GET", "/web/", "", {{"Origin", "https://evil.example"}}).status, 403);
  // A foreign Host gets 421 where a foreign Origin gets 403, which tells the two refusals apart.
  EXPECT_EQ(client.Request("GET", "/web/", "", {{"Host", "evil.example"}}).status, 421);
}

TEST(StartupTest, AddressInUseIsFatal) {
  TempDir dir;
  const int port = testing::FreePort();
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() +
                              "\n[http]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  BackgroundProcess first({kBinary}, dir.str());
  // The first program must be listening before the second starts, or the second could take the
  // port.
  ASSERT_TRUE(testing::WaitForPort(port));
  // Same folder and same kvitra.ini, hence the same port; the second run must end by itself with
  // status 1.
  auto second = RunProcess({kBinary}, dir.str());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.out.find("level=fatal"), std::string::npos) << second.out << second.err;
}

}  // namespace
}  // namespace kvitra

namespace kvitra {
namespace {

TEST(StartupTest, CreatesTheSqliteDatabaseWithItsTables) {
  TempDir dir;
  const int port = testing::FreePort();
  dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() +
                              "\n[db]\ndriver = QSQLITE\nname = pos.db\n" +
                              "[http]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  BackgroundProcess service({kBinary}, dir.str());
  ASSERT_TRUE(testing::WaitForPort(port)) << service.Stdout() << service.Stderr();

  // In alphabetical order with single spaces, just as the query below joins the names. A new table
  // has to be added here in its place.
  const std::string expected =
      "bankaccount checkreceipt config customer districtcode merchant product receipt "
      "receiptexchange retrykey seq";
  std::string tables;
  // The port may answer before the tables are there, so the query is repeated, with up to 200
  // pauses of 50 ms, about 10 seconds.
  for (int attempt = 0; attempt < 200 && tables != expected; ++attempt) {
    // The sqlite3 shell could create a missing file itself, so it is run only once the program has
    // made one.
    if (std::filesystem::exists(dir.path() / "pos.db")) {
      auto r = RunProcess({"/usr/bin/sqlite3", (dir.path() / "pos.db").string(),
                           "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                           "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"},
                          dir.str());
      // Cuts the newline the shell prints after the row; output without one is taken whole.
      tables = r.out.substr(0, r.out.find('\n'));
    }
    if (tables != expected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(tables, expected) << service.Stdout();
}

}  // namespace
}  // namespace kvitra
