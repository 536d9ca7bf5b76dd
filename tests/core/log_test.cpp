#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log_format.h"
#include "core/log_setup.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kvitra::log {
namespace {

using kvitra::testing::LogCapture;
using kvitra::testing::TempDir;

CivilTime At(int y, int mo, int d, int h, int mi, int s, int offset) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  c.offsetSeconds = offset;
  return c;
}

TEST(LogFormatTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Kvitra", "Kvitra"},
      {"a-b.c/d@e^f_g+h9", "a-b.c/d@e^f_g+h9"},
      {"Kvitra Start", "\"Kvitra Start\""},
      {"", ""},
      {"key=value", "\"key=value\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"Баримт", "\"Баримт\""},  // printable Cyrillic stays as it is
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.out) << c.in;
}

TEST(LogFormatTest, FormatsTheLine) {
  EXPECT_EQ(FormatLine(Level::kInfo, At(2024, 3, 5, 14, 7, 9, 8 * 3600), "Kvitra Start"),
            "time=\"2024-03-05T14:07:09+08:00\" level=info msg=\"Kvitra Start\"\n");
  EXPECT_EQ(FormatLine(Level::kWarning, At(2024, 3, 5, 14, 7, 9, 0), "plain"),
            "time=\"2024-03-05T14:07:09Z\" level=warning msg=plain\n");
  EXPECT_EQ(FormatLine(Level::kError, At(2024, 12, 31, 1, 2, 3, -(5 * 3600 + 30 * 60)), ""),
            "time=\"2024-12-31T01:02:03-05:30\" level=error\n");
  EXPECT_EQ(LevelWord(Level::kFatal), "fatal");
  EXPECT_EQ(LevelWord(Level::kDebug), "debug");
}

TEST(LogFormatTest, DailyFileFollowsTheLocalDate) {
  EXPECT_EQ(DailyFileName("/w/logs", At(2024, 3, 5, 23, 59, 59, 0)), "/w/logs/20240305.log");
  EXPECT_EQ(DailyFileName("/w/logs", At(2024, 3, 6, 0, 0, 0, 0)), "/w/logs/20240306.log");
  EXPECT_EQ(DailyFileName("/logs", At(2024, 1, 2, 0, 0, 0, 0)), "/logs/20240102.log");
}

TEST(LogTest, ReleaseLevelDropsDebugLines) {
  LogCapture capture;
  SetLevel(Level::kInfo);
  Debug("SEQ: {}", 5);
  Info("seen {}", 1);
  EXPECT_FALSE(capture.Contains("SEQ"));
  EXPECT_TRUE(capture.Contains("level=info msg=\"seen 1\""));
  SetLevel(Level::kDebug);
  Debug("SEQ: {}", 6);
  EXPECT_TRUE(capture.Contains("level=debug msg=\"SEQ: 6\""));
  SetLevel(Level::kInfo);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogTest, LoggingFileWritesToConsoleAndDailyFile) {
  TempDir dir;
  auto source =
      SettingsSource::ForFile(dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n"));
  ASSERT_TRUE(LoggingFile(source));
  EXPECT_EQ(LogDirectory(), dir.str() + "/logs");
  ::testing::internal::CaptureStdout();
  Info("to the file");
  const std::string console = ::testing::internal::GetCapturedStdout();
  SetLineSinkForTesting(nullptr);

  const auto file = std::filesystem::path(
      DailyFileName(dir.str() + "/logs", ToLocal(std::chrono::system_clock::now())));
  EXPECT_NE(console.find("level=info msg=\"to the file\"\n"), std::string::npos);
  EXPECT_EQ(ReadFile(file), console);
}

TEST(LogTest, LoggingFileFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  auto source = SettingsSource::ForFile(
      dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "/missing/deeper\n"));
  EXPECT_FALSE(LoggingFile(source));
  EXPECT_FALSE(LoggingFile(SettingsSource::ForFile(dir.str() + "/no.ini")));
}

TEST(LogDeathTest, MissingLogDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto source =
      SettingsSource::ForFile(dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n"));
  EXPECT_EXIT(
      {
        if (!LoggingFile(source)) std::exit(3);
        std::filesystem::remove_all(dir.path() / "logs");
        Info("lost");
      },
      ::testing::ExitedWithCode(255), "logFile is not created. open .*/logs/[0-9]{8}\\.log: ");
}

TEST(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("Kvitra Error: {}", "boom"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Kvitra Error: boom\"");
}

}  // namespace
}  // namespace kvitra::log
