/*
 * Checks the logger from the inside out. The first tests feed fixed times and texts to the
 * formatting functions and compare whole strings; the later ones write through Debug, Info and
 * Fatal and look at what reached the capture, the console, the daily file or standard error. Tests
 * that need files write an ini into a TempDir, call LoggingFile on it and only then capture the
 * console. Level and line sink belong to the process, not to a test, so tests that change them put
 * them back before they end.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Builds a local time without asking the clock. The offset is in seconds east of UTC, so 8 * 3600
// is printed as +08:00 and a negative value lies west.
CivilTime At(int y, int mo, int d, int h, int mi, int s, int offset) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  c.offset_seconds = offset;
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
  // Offset zero is written as Z, not as +00:00.
  EXPECT_EQ(FormatLine(Level::kWarning, At(2024, 3, 5, 14, 7, 9, 0), "plain"),
            "time=\"2024-03-05T14:07:09Z\" level=warning msg=plain\n");
  // The offset is -19800 seconds, which gives -05:30. With an empty message the msg field is left
  // out altogether.
  EXPECT_EQ(FormatLine(Level::kError, At(2024, 12, 31, 1, 2, 3, -(5 * 3600 + 30 * 60)), ""),
            "time=\"2024-12-31T01:02:03-05:30\" level=error\n");
  EXPECT_EQ(LevelWord(Level::kFatal), "fatal");
  EXPECT_EQ(LevelWord(Level::kDebug), "debug");
}

TEST(LogFormatTest, CutKeepsWholeCharactersAndNotesTheSize) {
  EXPECT_EQ(CutForLog("short", 5), "short");
  // Each letter takes two bytes, so a limit of 3 falls inside the second one. The cut moves back
  // to 2 bytes, and the note gives the full 6.
  EXPECT_EQ(CutForLog("ЖЖЖ", 3), "Ж ... [cut: 6 bytes in all]");
  // The third argument replaces the measured size: the text has 6 bytes, but the note says 1000.
  EXPECT_EQ(CutForLog("abcdef", 2, 1000), "ab ... [cut: 1000 bytes in all]");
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
  // The level would outlast this test, so it goes back to the one set at the start.
  SetLevel(Level::kInfo);
}

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the caller.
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
  // Comparing the whole file also shows that LoggingFile itself put no line into it.
  EXPECT_EQ(ReadFile(file), console);
}

TEST(LogTest, LoggingFileFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // Neither missing nor deeper exists. The logs directory is made under an existing workDir, but
  // its missing parents are not.
  auto source = SettingsSource::ForFile(
      dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "/missing/deeper\n"));
  EXPECT_FALSE(LoggingFile(source));
  EXPECT_FALSE(LoggingFile(SettingsSource::ForFile(dir.str() + "/no.ini")));
}

// Nothing a disk or a console can do ends the process: a removed log directory is made again,
// a full console or an unopenable file loses lines, each kind of failure said once on standard
// error until writing works again.
TEST(LogTest, WritingGoesOnWhateverTheFilesDo) {
  TempDir dir;
  auto source =
      SettingsSource::ForFile(dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n"));
  ASSERT_TRUE(LoggingFile(source));
  const auto logs = dir.path() / "logs";
  const auto file = std::filesystem::path(
      DailyFileName(logs.string(), ToLocal(std::chrono::system_clock::now())));

  std::filesystem::remove_all(logs);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Info("after the directory went");
  EXPECT_NE(ReadFile(file).find("after the directory went"), std::string::npos);

  // A file where the directory should be: nothing can be opened.
  std::filesystem::remove_all(logs);
  // Creates a regular file named logs, so the daily file's path cannot exist beneath it.
  std::ofstream(logs) << "in the way";
  Info("lost 1");
  Info("lost 2");
  std::filesystem::remove(logs);
  Info("found again");

  // A console on a full device.
  const int console = dup(1);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Every write to /dev/full fails for lack of space, so the console breaks while the daily file
  // still works.
  dup2(full, 1);
  Info("console full 1");
  Info("console full 2");
  dup2(console, 1);
  close(full);
  close(console);
  ::testing::internal::GetCapturedStdout();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  SetLineSinkForTesting(nullptr);

  EXPECT_NE(ReadFile(file).find("found again"), std::string::npos);
  EXPECT_NE(ReadFile(file).find("console full 2"), std::string::npos);
  auto count = [&](std::string_view text) {
    size_t n = 0;
    // The search resumes one character after each hit, and npos ends it.
    for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
      ++n;
    return n;
  };
  // Two lines were lost here, yet the failure is reported once.
  EXPECT_EQ(count("logFile is not created. open " + file.string()), 1u) << errors;
  EXPECT_EQ(count("Logging error: "), 1u) << errors;
}

// Log files hold refused receipts: owner and group only, whatever the umask.
TEST(LogTest, FilesAreOwnerAndGroupOnly) {
  TempDir dir;
  auto source =
      SettingsSource::ForFile(dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n"));
  // With an empty umask the modes the logger asks for arrive unmasked. A stricter umask could hide
  // a mode that is too wide.
  const mode_t before = umask(0);
  Status ready = LoggingFile(source);
  ::testing::internal::CaptureStdout();
  Info("a line");
  ::testing::internal::GetCapturedStdout();
  umask(before);
  SetLineSinkForTesting(nullptr);
  // Checked only now because a failed ASSERT leaves the test at once, which would skip restoring
  // the umask and the sink.
  ASSERT_TRUE(ready);
  using std::filesystem::perms;
  const auto logs = dir.path() / "logs";
  // Mode 0750 for the directory; the file below has 0640.
  EXPECT_EQ(std::filesystem::status(logs).permissions(),
            perms::owner_all | perms::group_read | perms::group_exec);
  EXPECT_EQ(std::filesystem::status(
                DailyFileName(logs.string(), ToLocal(std::chrono::system_clock::now())))
                .permissions(),
            perms::owner_read | perms::owner_write | perms::group_read);
}

TEST(LogTest, LongMessagesAreCutWithTheirSizeNoted) {
  LogCapture capture;
  Info("{}", std::string(3 * kMaxMessageBytes, 'x'));
  ASSERT_EQ(capture.Lines().size(), 1u);
  const std::string line = capture.Lines().front();
  // The 200 spare bytes leave room for the time, the level, the quotes and the cut note.
  EXPECT_LT(line.size(), kMaxMessageBytes + 200);
  EXPECT_NE(line.find("[cut: " + std::to_string(3 * kMaxMessageBytes) + " bytes in all]"),
            std::string::npos);
}

TEST(LogTest, DailyBudgetIsSaidUsedUpOncePerDay) {
  TempDir dir;
  auto source =
      SettingsSource::ForFile(dir.Write("kvitra.ini", "[General]\nworkDir = " + dir.str() + "\n"));
  ASSERT_TRUE(LoggingFile(source));
  ::testing::internal::CaptureStdout();
  Info("a line of some size");
  EXPECT_TRUE(DailyBudgetLeft(1 << 20, "used up"));
  // The message alone has 19 characters, so a budget of 10 is already spent, while the 1048576
  // bytes above were not.
  EXPECT_FALSE(DailyBudgetLeft(10, "used up"));
  EXPECT_FALSE(DailyBudgetLeft(10, "used up"));
  const std::string console = ::testing::internal::GetCapturedStdout();
  SetLineSinkForTesting(nullptr);
  // Both searches also agree when the text is absent, so the next check is needed to show that it
  // was written.
  EXPECT_EQ(console.find("used up"), console.rfind("used up"));
  EXPECT_NE(console.find("level=warning msg=\"used up\""), std::string::npos) << console;
}

TEST(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
  // This style starts the test program afresh for the child instead of going on from a bare fork,
  // which matters if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, so the fatal line has to arrive
  // there before the exit.
  EXPECT_EXIT(Fatal("Kvitra Error: {}", "boom"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Kvitra Error: boom\"");
}

}  // namespace
}  // namespace kvitra::log
