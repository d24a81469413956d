/*
 * Tests the trace log end to end in temporary directories: the file names and stamps of both
 * programs, the first lines OpenLog writes, which events each service level writes, the conversion
 * to one byte per character and the size limit. Clocks are injected so that every stamp is
 * predictable. Each test reads the file back while the LogFile is still open, which works because
 * every line reaches the file in a single write.
 */
#include "app/log_file.h"
#include "tests/support/calendar_time.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace {

// A time source that starts at 24 June 2024, 13:04:09 and moves on one second per reading.
LocalTimeSource TickingClock() {
  // The counter lives in a shared_ptr, so every copy of the returned function advances the same
  // second, including the copy that LogFile moves in. OpenLog takes 13:04:09 and the next line
  // gets 13:04:10.
  auto seconds = std::make_shared<int>(9);
  return [seconds] { return CalendarTime(2024, 6, 24, 13, 4, (*seconds)++); };
}

LocalTimeSource FixedClock(const std::tm& time) {
  // Every reading gives the same time, so all lines of a test share one stamp.
  return [time] { return time; };
}

std::string Contents(const std::string& path) {
  // A file that cannot be read gives "<missing>", so the comparison fails with a readable value.
  return ReadWholeFile(path, 1 << 20).value_or("<missing>");
}

// Counts the entries of the directory; used to show that level 0 creates no file.
size_t FilesIn(const std::string& directory) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                           std::filesystem::directory_iterator()));
}

TEST(LogFile, FileNamesAndStampsFollowTheProgramsMasks) {
  const std::tm time = CalendarTime(2024, 6, 24, 13, 4, 9);
  EXPECT_EQ(LogFileName(Program::Server, time), "24.06.24_13-04_TAVO_Server.txt");
  EXPECT_EQ(LogFileName(Program::Controller, time), "24.06.2024-1304_service.txt");
  EXPECT_EQ(LogStamp(Program::Server, time), "13:04:09");
  EXPECT_EQ(LogStamp(Program::Controller, time), "24.06.2024 13:04:09");
  // Single-digit fields come out zero-padded, and %yy keeps only the last two digits of the year.
  EXPECT_EQ(LogFileName(Program::Server, CalendarTime(2009, 1, 2, 3, 5, 0)),
            "09.01.02_03-05_TAVO_Server.txt");
}

TEST(LogFile, OpenWritesTheFirstLines) {
  // Only the server cases begin with the identity line; the controller's file starts directly with
  // its stamp and level.
  struct Case {
    Program program;
    int level;
    const char* name;
    const char* firstLines;
  } cases[] = {
      {Program::Server, 1, "24.06.24_13-04_TAVO_Server.txt",
       "Logging activ: Qor TAVO Server 0.2.3\n13:04:09 ServiceLevel: 1\n"},
      {Program::Server, 3, "24.06.24_13-04_TAVO_Server.txt",
       "Logging activ: Qor TAVO Server 0.2.3\n13:04:09 ServiceLevel: 3\n"},
      {Program::Controller, 2, "24.06.2024-1304_service.txt",
       "24.06.2024 13:04:09 ServiceLevel: 2\n"},
  };
  // Each case gets its own directory and a fresh clock, so files never collide and every first
  // stamp is 13:04:09.
  for (const Case& c : cases) {
    TempDir dir;
    LogFile log(c.program, c.level, TickingClock(), dir.path());
    ASSERT_TRUE(log.OpenLog());
    // The path is the directory and the generated name joined with a slash.
    EXPECT_EQ(log.path(), dir.path() + "/" + c.name);
    EXPECT_EQ(Contents(log.path()), c.firstLines);
  }
}

TEST(LogFile, LevelZeroWritesNoFile) {
  TempDir dir;
  LogFile log(Program::Server, 0, TickingClock(), dir.path());
  // At level 0 OpenLog returns false without creating anything in the directory.
  EXPECT_FALSE(log.OpenLog());
  log.WriteLogLine("dropped");
  log.LogReceivedByte(65);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(FilesIn(dir.path()), 0u);

  LogFile never;  // the log of a run without a service level
  never.WriteLogLine("dropped");
  // A default LogFile has level 0 and no file, so AtLevel is false for every level from 1 up.
  EXPECT_FALSE(never.AtLevel(1));
}

TEST(LogFile, FileThatCannotBeCreatedDropsEveryLineSilently) {
  TempDir dir;
  // The subdirectory does not exist, so open() fails and the log stays closed even at level 3.
  LogFile log(Program::Server, 3, TickingClock(), dir.path() + "/missing");
  EXPECT_FALSE(log.OpenLog());
  log.WriteLogLine("dropped");
  log.LogSent("dropped");
  EXPECT_FALSE(log.IsOpen());
  // path is set only after a successful open, so it stays empty here.
  EXPECT_EQ(log.path(), "");
}

TEST(LogFile, LinesAreStampTwoColonsAndTextWrittenAtOnce) {
  TempDir dir;
  LogFile server(Program::Server, 1, TickingClock(), dir.path());
  ASSERT_TRUE(server.OpenLog());
  // This is the second reading of the ticking clock, hence the stamp 13:04:10.
  server.WriteLogLine("Can't open port 5008");
  // Read back while the log is still open: nothing waits in a buffer.
  EXPECT_EQ(Contents(server.path()),
            "Logging activ: Qor TAVO Server 0.2.3\n13:04:09 ServiceLevel: 1\n"
            "13:04:10 :: Can't open port 5008\n");

  // The second log gets its own clock, which starts again at 13:04:09; the controller stamp
  // carries the full date part of its mask.
  LogFile controller(Program::Controller, 1, TickingClock(), dir.path());
  ASSERT_TRUE(controller.OpenLog());
  controller.WriteLogLine("text");
  EXPECT_EQ(Contents(controller.path()),
            "24.06.2024 13:04:09 ServiceLevel: 1\n24.06.2024 13:04:10 :: text\n");
}

TEST(LogFile, EachLevelWritesItsEvents) {
  struct Case {
    int level;
    const char* expected;  // after the first lines
  } cases[] = {
      {1, "13:04:00 :: error text\n"},
      {2,
       "13:04:00 :: error text\n13:04:00 :: SEND # STRING: 1#OK\n"
       "13:04:00 :: RECEIVE # STRING: 4#5\r\n"},
      {3,
       "13:04:00 :: error text\n13:04:00 :: SEND # STRING: 1#OK\n"
       "13:04:00 :: RECEIVE # STRING: 4#5\r\n13:04:00 :: RECEIVE # CHAR: 52\n"},
  };
  // Every event is sent at every level; only events whose level is at most c.level may appear in
  // the file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    LogFile log(Program::Server, c.level, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 0)), dir.path());
    ASSERT_TRUE(log.OpenLog());
    const std::string firstLines = Contents(log.path());
    log.LogAtLevel(1, "error text");
    log.LogSent("1#OK");
    // The carriage return is written as received, so it stands just before the newline that
    // WriteRaw adds.
    log.LogReceivedLine("4#5\r");
    // The byte '4' is logged as its decimal code, 52.
    log.LogReceivedByte('4');
    EXPECT_EQ(Contents(log.path()), firstLines + c.expected);
    EXPECT_TRUE(log.AtLevel(c.level));
    EXPECT_FALSE(log.AtLevel(c.level + 1));
  }
}

TEST(LogFile, ByteTraceOfAReceivedReply) {
  TempDir dir;
  LogFile log(Program::Controller, 3, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 9)), dir.path());
  ASSERT_TRUE(log.OpenLog());
  const std::string reply = "253#1#23\r";
  // Each byte of the reply gives one level-3 line with its decimal value, and then the whole line
  // follows. The expected codes are the ASCII values of "253#1#23" and 13 for the carriage return.
  for (const char byte : reply) log.LogReceivedByte(static_cast<uint8_t>(byte));
  log.LogReceivedLine(reply);
  const std::string stamp = "24.06.2024 13:04:09 :: ";
  std::string expected = "24.06.2024 13:04:09 ServiceLevel: 3\n";
  for (const char* value : {"50", "53", "51", "35", "49", "35", "50", "51", "13"}) {
    expected += stamp + "RECEIVE # CHAR: " + value + "\n";
  }
  expected += stamp + "RECEIVE # STRING: 253#1#23\r\n";
  EXPECT_EQ(Contents(log.path()), expected);
}

TEST(LogFile, SecondOpenInTheSameMinuteReplacesTheFile) {
  TempDir dir;
  {
    // Both times fall in the same minute, so both logs get the same file name; the first log
    // closes at the end of this block.
    LogFile first(Program::Server, 2, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 1)), dir.path());
    ASSERT_TRUE(first.OpenLog());
    first.WriteLogLine("from the first run");
  }
  LogFile second(Program::Server, 1, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 50)), dir.path());
  // O_TRUNC empties the existing file, so only the second run's first lines remain, with its level
  // 1.
  ASSERT_TRUE(second.OpenLog());
  EXPECT_EQ(Contents(second.path()),
            "Logging activ: Qor TAVO Server 0.2.3\n13:04:50 ServiceLevel: 1\n");
}

TEST(LogFile, TextIsWrittenOneBytePerCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xFC\xDF"
       "e"},                             // ü, ß
      {"5 \xE2\x82\xAC", "5 ?"},         // € does not fit in one byte
      {"\xF0\x9F\x98\x80!", "?!"},       // a four-byte character
      {"caf\xE9", "caf\xE9"},            // already one byte per character
      {"\xC3", "\xC3"},                  // cut-off sequence
      {"\xC0\xAF", "\xC0\xAF"},          // overlong form
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Two-byte sequences up to 0xFF become one byte, and characters above 0xFF become "?". Invalid
  // or cut-off sequences pass through byte by byte, and the three-byte std::string keeps its
  // embedded NUL.
  for (const Case& c : cases) EXPECT_EQ(LogTextToLatin1(c.text), c.expected) << c.text;

  TempDir dir;
  LogFile log(Program::Server, 1, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 9)), dir.path());
  ASSERT_TRUE(log.OpenLog());
  const std::string firstLines = Contents(log.path());
  // The UTF-8 text and the raw one-byte text end up as the same bytes in the file.
  log.WriteLogLine("B\xC3\xBChne");
  log.WriteLogBytes("B\xFChne");
  EXPECT_EQ(Contents(log.path()), firstLines + "13:04:09 :: B\xFChne\n13:04:09 :: B\xFChne\n");
}

}  // namespace

namespace {

TEST(LogFile, StopsAtItsSizeLimitWithALastLineSayingSo) {
  TempDir dir;
  const uint64_t limit = 2000;
  // With a 2000-byte limit the byte lines, each about 32 bytes, fill the log long before all 500
  // have been sent.
  LogFile log(Program::Server, 3, FixedClock(CalendarTime(2024, 6, 24, 13, 4, 9)), dir.path(), limit);
  ASSERT_TRUE(log.OpenLog());
  for (int i = 0; i < 500; ++i) log.LogReceivedByte(static_cast<uint8_t>(i));
  const std::string text = Contents(log.path());
  // The first line that would leave less than 200 bytes of room is replaced by the limit line. The
  // file therefore ends below 2000 bytes but within 300 of the limit.
  EXPECT_LE(text.size(), limit);
  EXPECT_GT(text.size(), limit - 300);
  const std::string last = "13:04:09 :: " + std::string(kLogLimitText) + "\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The limit text starts right after the 12-byte stamp "13:04:09 :: " and appears nowhere earlier
  // in the file.
  EXPECT_EQ(text.find(std::string(kLogLimitText)), text.size() - last.size() + 12);
  // Nothing more after the last line.
  log.WriteLogLine("later");
  // full_ is already set, so the later line is dropped and the file stays unchanged.
  EXPECT_EQ(Contents(log.path()), text);
}

}  // namespace
