/*
 * Tests the box title format, the error report's log line and box, and the stream boxes. Recording
 * boxes stand in for a display, and a temporary directory holds the log.
 */
#include "app/message_box.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/log_file.h"
#include "base/atomic_file.h"
#include "tests/support/recording_message_boxes.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(MessageBox, ProgramBoxIsTitledWithTheProgramNameAndSuffix) {
  RecordingMessageBoxes boxes(kBoxAnswerYes);
  // The recording boxes answer Yes here, and ProgramBox passes that answer back unchanged.
  EXPECT_EQ(ProgramBox(boxes, Program::Server, "Really?", kBoxYesNo, "Service"), kBoxAnswerYes);
  ProgramBox(boxes, Program::Controller, "ERROR: Can't read config file!", kBoxError, "Info");
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[0].title, "Qor TAVO Server Service");
  EXPECT_EQ(boxes.boxes[0].flags, kBoxYesNo);
  EXPECT_EQ(boxes.boxes[1].title, "Qor TAVO Controller Info");
  EXPECT_EQ(boxes.boxes[1].text, "ERROR: Can't read config file!");
  // The flag is compared as its raw value, which is kBoxError.
  EXPECT_EQ(boxes.boxes[1].flags, 8);
}

TEST(MessageBox, ReportErrorLogsFirstWhenAServiceLevelIsSet) {
  // tm_year counts from 1900 and tm_mon from 0. The server stamp 13:04:07 shows only the hour,
  // minute and second fields.
  std::tm time{};
  time.tm_year = 124;
  time.tm_mon = 5;
  time.tm_mday = 24;
  time.tm_hour = 13;
  time.tm_min = 4;
  time.tm_sec = 7;
  for (const int level : {0, 1}) {
    SCOPED_TRACE(level);
    TempDir dir;
    LogFile log(
        Program::Server, level, [time] { return time; }, dir.path());
    // The result is ignored: at level 0 OpenLog fails as intended, and ReportError must still show
    // the box.
    log.OpenLog();
    RecordingMessageBoxes boxes;
    ReportError(boxes, log, "Can't open port 5008");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, "Qor TAVO Server Error");
    EXPECT_EQ(boxes.boxes[0].text, "Can't open port 5008");
    EXPECT_EQ(boxes.boxes[0].flags, kBoxError);
    // The identity line and the level line come from OpenLog; the report adds one stamped line.
    if (level > 0) {
      EXPECT_EQ(ReadWholeFile(log.path(), 4096).value_or(""),
                "Logging activ: Qor TAVO Server 0.2.3\n13:04:07 ServiceLevel: 1\n"
                "13:04:07 :: Can't open port 5008\n");
    } else {
      EXPECT_FALSE(log.IsOpen());
    }
  }
}

TEST(MessageBox, WithoutADisplayBoxesGoToTheStreamAndYesNoAnswersNo) {
  std::ostringstream out;
  StreamMessageBoxes boxes(out);
  EXPECT_EQ(boxes.Show("Qor TAVO Server Info", "Deep Info\rBuild: 34", kBoxInformation),
            kBoxAnswerOk);
  EXPECT_EQ(boxes.Show("Qor TAVO Server Service", "Really End?", kBoxYesNo), kBoxAnswerNo);
  EXPECT_EQ(out.str(),
            "Qor TAVO Server Info: Deep Info\nBuild: 34\n"
            "Qor TAVO Server Service: Really End?\n");
}

}  // namespace
