/*
 * Checks how settings get from kvitra.ini into the settings structure: converting single values,
 * reading a file, and choosing which file to read. LoadSettingsFile parses one given path, while
 * SettingsSource looks through a fixed order of candidates at each call, so edits take effect
 * without a restart. A value that cannot be converted falls back to zero or false, but a malformed
 * line or an unreadable file fails the whole load. Several tests change the current directory,
 * which the whole process shares, and restore it through a guard.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kvitra {
namespace {

using testing::TempDir;

// The prefix picks the base, and a bare leading zero means octal: 017 is 15, while 08 fails
// because 8 is no octal digit. 0x1F90 is 4096 + 3840 + 144 = 8080. The sign goes before the
// prefix.
TEST(SettingsTest, ConvertsIntegers) {
  struct Case {
    const char* text;
    // Empty when the text as a whole is not a 32-bit integer. A trailing space is enough to refuse
    // it, and 2147483648 is refused instead of being clamped.
    std::optional<int32_t> want;
  } cases[] = {
      {"8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"-42", -42},
      {"+7", 7},
      {"0", 0},
      {"-0x10", -16},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"12 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0b2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntSetting(c.text), c.want) << c.text;
}

TEST(SettingsTest, ConvertsFlags) {
  for (const char* t :
       {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(ParseFlagSetting(t), true) << t;
  }
  for (const char* f :
       {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(ParseFlagSetting(f), false) << f;
  }
  // Spellings come from a fixed list and are not compared without case: "y" counts but "Y" does
  // not. Unknown text is reported as no value, distinct from false.
  for (const char* other : {"Y", "tRUE", "", "2", "yes please"}) {
    EXPECT_EQ(ParseFlagSetting(other), std::nullopt) << other;
  }
}

TEST(SettingsTest, MapsSectionsAndKeysCaseSensitively) {
  TempDir dir;
  const auto path = dir.Write("kvitra.ini", R"(; comment
# another comment
stray = ignored
[General]
veskoUrl = https://central.example/
workDir =   /var/lib/kvitra
noSend = yes
noEasyResponse = Y
transportKeyFile = /etc/kvitra/transport.der
publicApiUrl = https://public.example/
[Auth]
url = http://wrong-section/
[auth]
url = http://idp/
realm = pos
clientId = kvitra
clientSecret = s3cret
[db]
driver = QSQLITE
port = 0x1F90
name = kvitra.db
Pass = ignored-wrong-case
[http]
host = 127.0.0.1
port = abc
[logServer]
enable = on
port = 0b1010
sslVerify = maybe
)");
  auto s = LoadSettingsFile(path);
  // Unknown sections, unknown keys and keys before the first section are skipped without an error.
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->General.VeskoUrl, "https://central.example/");
  EXPECT_EQ(s->General.WorkDir, "/var/lib/kvitra");
  EXPECT_TRUE(s->General.NoSend);
  EXPECT_FALSE(s->General.NoEasyResponse);  // "Y" is not a recognised spelling
  EXPECT_EQ(s->General.TransportKeyFile, "/etc/kvitra/transport.der");
  EXPECT_EQ(s->General.PublicApiUrl, "https://public.example/");
  // [Auth] and [auth] are different sections, and only the lowercase one is read.
  EXPECT_EQ(s->Auth.AuthUrl, "http://idp/");
  EXPECT_EQ(s->Auth.AuthRealm, "pos");
  EXPECT_EQ(s->Auth.AuthClientId, "kvitra");
  EXPECT_EQ(s->Auth.AuthClientSecret, "s3cret");
  EXPECT_EQ(s->Database.Driver, "QSQLITE");
  EXPECT_EQ(s->Database.Port, 8080);
  EXPECT_EQ(s->Database.Name, "kvitra.db");
  // The file says Pass with a capital, which is not the key looked for, so the field keeps its
  // empty default.
  EXPECT_EQ(s->Database.Pass, "");
  EXPECT_EQ(s->Http.Host, "127.0.0.1");
  // "abc" is no number; the load still succeeds and the port becomes 0.
  EXPECT_EQ(s->Http.Port, 0);
  EXPECT_TRUE(s->LogServer.Enabled);
  EXPECT_EQ(s->LogServer.ServerPort, 10);
  // "maybe" is not a known flag and reads as false, just as "Y" does above.
  EXPECT_FALSE(s->LogServer.ServerSslVerify);
}

TEST(SettingsTest, OnlyGeneralSectionLeavesTheRestEmpty) {
  TempDir dir;
  auto s = LoadSettingsFile(dir.Write("kvitra.ini", "[General]\nworkDir = /w\n"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->General.WorkDir, "/w");
  EXPECT_EQ(s->Auth.AuthUrl, "");
  EXPECT_EQ(s->Database.Driver, "");
  EXPECT_EQ(s->Http.Port, 0);
  EXPECT_FALSE(s->LogServer.Enabled);
}

TEST(SettingsTest, LongLinesAndIndentedKeysAsPeopleWriteThem) {
  TempDir dir;
  // Each call overwrites the same file. If loading fails, default settings are returned so that
  // the remaining checks can still run.
  auto load = [&](const std::string& text) {
    auto s = LoadSettingsFile(dir.Write("kvitra.ini", text));
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(PosSettings{});
  };
  // If the long comment were split at some buffer size, its tail would be taken as a line of its
  // own and fail as malformed.
  EXPECT_EQ(load("; " + std::string(250, '-') + "\n[http]\nport = 1\n").Http.Port, 1);

  const std::string url = "https://central.example/" + std::string(300, 'p') + "/";
  auto general = load("[General]\nveskoUrl = " + url + "\nnoSend = yes\n").General;
  EXPECT_EQ(general.VeskoUrl, url);
  // The key after the 325-character address must be read as well, which shows that the long line
  // ended where it should.
  EXPECT_TRUE(general.NoSend);

  // Indented keys are keys of their own, not continuations of the line above. The inline comment
  // has to go before conversion, since "20064 ; listening port" as a whole is no integer.
  auto http = load("[http]\n  host = 127.0.0.1\n  port = 20064 ; listening port\n").Http;
  EXPECT_EQ(http.Host, "127.0.0.1");
  EXPECT_EQ(http.Port, 20064);

  // Lists: entries trimmed, empty ones dropped, an inline comment is no entry.
  http = load(
             "[http]\nallowedOrigins = https://pos.example ,\thttp://till:3000,, ; note\n"
             "allowedHosts =\n")
             .Http;
  EXPECT_EQ(http.AllowedOrigins,
            (std::vector<std::string>{"https://pos.example", "http://till:3000"}));
  // An empty value gives a list with no entries, not a list holding one empty string.
  EXPECT_TRUE(http.AllowedHosts.empty());
}

TEST(SettingsTest, UnreadableOrMalformedFileIsAnError) {
  TempDir dir;
  const std::string bad = dir.Write("bad.ini", "[General]\nthis line has no equals sign\n");
  auto malformed = LoadSettingsFile(bad);
  ASSERT_FALSE(malformed);
  // Lines are counted from 1, and the path comes first so the message makes sense by itself.
  EXPECT_EQ(malformed.error().message, bad + ": malformed line 2");

  auto missing = LoadSettingsFile(dir.str() + "/nothing.ini");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + dir.str() + "/nothing.ini: No such file or directory");

  // A directory where the file should be is found, and then cannot be read.
  std::filesystem::create_directory(dir.path() / "kvitra.ini");
  const std::string folder = dir.str() + "/kvitra.ini";
  auto directory = SettingsSource::ForFile(folder).GetSettings();
  ASSERT_FALSE(directory);
  // The message begins with "read" and not "open", so a directory in the file's place is told
  // apart from a missing file.
  EXPECT_EQ(directory.error().message, "read " + folder + ": Is a directory");
}

// Order is precedence: the first candidate that exists is used.
TEST(SettingsTest, CandidatesAreTriedInOrder) {
  EXPECT_EQ(IniCandidates("/cwd", "/app"),
            (std::vector<std::string>{"/cwd/kvitra.ini", "/app/kvitra.ini",
                                      "/etc/kvitra/kvitra.ini", "/opt/kvitra/kvitra.ini"}));
}

// Runs with the current directory switched to `dir` for the duration of the test body.
class CurrentDirectoryGuard {
 public:
  // The old directory is saved in the initialiser list, which runs before the body switches away
  // from it.
  explicit CurrentDirectoryGuard(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Runs also when an ASSERT leaves the test early, so later tests do not inherit the changed
  // directory.
  ~CurrentDirectoryGuard() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// These two paths are fixed and cannot be pointed at a temporary directory, so tests whose outcome
// could depend on them are skipped on machines that have either file.
bool HasSystemWideFile() {
  return std::filesystem::exists("/etc/kvitra/kvitra.ini") ||
         std::filesystem::exists("/opt/kvitra/kvitra.ini");
}

TEST(SettingsTest, CurrentDirectoryWinsOverApplicationDirectory) {
  if (HasSystemWideFile()) GTEST_SKIP() << "machine has a system-wide kvitra.ini";
  TempDir cwd, app;
  // Declared after the temporary directories so that it is destroyed first, and the process has
  // left the directory before its owner goes.
  CurrentDirectoryGuard guard(cwd.path());
  // Taken from the system instead of from cwd, because the current path comes back with symbolic
  // links resolved and may be spelled differently.
  const std::string cwd_dir = std::filesystem::current_path().string();
  // Created before any file exists: the search happens at each call and not in the constructor.
  SettingsSource source(app.str());

  app.Write("kvitra.ini", "[http]\nport = 2\n");
  auto found = source.getIniPath();
  // Without a file in the current directory the application directory's is used ...
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, app.str() + "/kvitra.ini");
  EXPECT_EQ(source.GetSettings()->Http.Port, 2);

  // ... and a file in the current directory wins; the edit is seen at the next call.
  cwd.Write("kvitra.ini", "[http]\nport = 1\n");
  EXPECT_EQ(*source.getIniPath(), cwd_dir + "/kvitra.ini");
  EXPECT_EQ(source.GetSettings()->Http.Port, 1);
  cwd.Write("kvitra.ini", "[http]\nport = 3\n");
  // The same path with new content gives the new port, so neither the path nor the parsed settings
  // may be cached.
  EXPECT_EQ(source.GetSettings()->Http.Port, 3);
}

TEST(SettingsTest, NotFoundListsAllFourCandidates) {
  if (HasSystemWideFile()) GTEST_SKIP() << "machine has a system-wide kvitra.ini";
  TempDir cwd, app;
  CurrentDirectoryGuard guard(cwd.path());
  const std::string cwd_dir = std::filesystem::current_path().string();
  auto s = SettingsSource(app.str()).GetSettings();
  ASSERT_FALSE(s);
  // The message lists the candidates in search order, separated by spaces inside the brackets.
  EXPECT_EQ(s.error().message, "kvitra.ini file not found. [" + cwd_dir + "/kvitra.ini " +
                                   app.str() +
                                   "/kvitra.ini /etc/kvitra/kvitra.ini /opt/kvitra/kvitra.ini]");
}

TEST(SettingsTest, AppDirIsTheAbsoluteDirectoryOfArgumentZero) {
  const std::string cwd = std::filesystem::current_path().string();
  // A bare name resolves to the current directory; the search path is not consulted.
  EXPECT_EQ(*GetAppDir("kvitra"), cwd);
  EXPECT_EQ(*GetAppDir("/opt/kvitra/bin/kvitra"), "/opt/kvitra/bin");
  EXPECT_EQ(*GetAppDir("build/kvitra"), cwd + "/build");
  // Dot and dot-dot parts are folded away, so different spellings of one location give the same
  // directory.
  EXPECT_EQ(*GetAppDir("./build/../build/kvitra"), cwd + "/build");
}

}  // namespace
}  // namespace kvitra
