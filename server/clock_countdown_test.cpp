/*
 * Checks the clock and countdown helpers against fixed expectations. It covers each kind's label
 * and text for one calendar time, the bar split of clock texts, and the countdown split with its
 * text and color at each stage boundary. It also covers the round trip through the shared record
 * and the 16-bit wrap of countdown lengths. The parameterised suites run one check per row, so a
 * new kind or boundary is added as a row.
 */
#include "server/clock_countdown.h"
#include "tests/support/calendar_time.h"

#include <gtest/gtest.h>

#include "server/display_state.h"

namespace {

// One row per kind: the number sent, the label expected above the clock, and the text expected for
// 09:05:03 on 7 March 2025.
struct ClockCase {
  int64_t kind;
  std::string_view label;
  std::string_view text;
};

class ClockKinds : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockKinds, LabelAndTextOfKind) {
  const ClockCase& c = GetParam();
  EXPECT_EQ(ClockLabel(c.kind), c.label);
  EXPECT_EQ(FormatClockText(c.kind, CalendarTime(2025, 3, 7, 9, 5, 3)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, ClockKinds,
    testing::Values(ClockCase{0, "Time", "09:05:03"},
                    ClockCase{1, "Time / Date", "09:05:03|07.03.2025"},
                    ClockCase{2, "Date", "07.03.2025"},
                    // Unknown kinds fall back to the plain time clock.
                    ClockCase{3, "Time", "09:05:03"}, ClockCase{-1, "Time", "09:05:03"}));

TEST(ClockText, TimeAndDateSplitAtTheBar) {
  const ClockTextParts parts = SplitClockText("23:59:58|31.12.1999");
  EXPECT_EQ(parts.time, "23:59:58");
  EXPECT_EQ(parts.date, "31.12.1999");
}

TEST(ClockText, SingleLineHasNoDate) {
  const ClockTextParts parts = SplitClockText("07.03.2025");
  EXPECT_EQ(parts.time, "07.03.2025");
  EXPECT_TRUE(parts.date.empty());
}

TEST(ClockText, KindOfUnknownValueIsTime) {
  EXPECT_EQ(ClockKindOf(1), ClockKind::TimeDate);
  EXPECT_EQ(ClockKindOf(2), ClockKind::Date);
  EXPECT_EQ(ClockKindOf(0), ClockKind::Time);
  // Were the kind cut to 8 bits first, 257 would become 1 and give TimeDate.
  EXPECT_EQ(ClockKindOf(257), ClockKind::Time);  // not cut to 8 bits
}

// One row per remaining time: the seconds left, the split expected, and its text and color.
struct SplitCase {
  int32_t remaining;
  CountdownTime time;
  std::string_view text;
  std::string_view color;
};

class CountdownTexts : public testing::TestWithParam<SplitCase> {};

TEST_P(CountdownTexts, SplitTextAndColorStage) {
  const SplitCase& c = GetParam();
  const CountdownTime time = SplitCountdownSeconds(c.remaining);
  EXPECT_EQ(time.hours, c.time.hours);
  EXPECT_EQ(time.minutes, c.time.minutes);
  EXPECT_EQ(time.seconds, c.time.seconds);
  EXPECT_EQ(FormatCountdownText(time), c.text);
  EXPECT_EQ(CountdownColor(time), c.color);
}

// Rows sit on both sides of each color change (119/120 and 179/180 seconds). Among the long ones,
// 6000 minutes are 360000 seconds or 100 hours, and 65535 minutes are 3932100 seconds: 1092 hours
// (3931200 seconds) plus 900 seconds, shown as 15 minutes.
INSTANTIATE_TEST_SUITE_P(
    Stages, CountdownTexts,
    testing::Values(SplitCase{0, {0, 0, 0}, "00:00:00", "FF2200"},
                    SplitCase{59, {0, 0, 59}, "00:00:59", "FF2200"},
                    SplitCase{119, {0, 1, 59}, "00:01:59", "FF2200"},
                    SplitCase{120, {0, 2, 0}, "00:02:00", "EEFF00"},
                    SplitCase{179, {0, 2, 59}, "00:02:59", "EEFF00"},
                    SplitCase{180, {0, 3, 0}, "00:03:00", "FFFFFF"},
                    SplitCase{3599, {0, 59, 59}, "00:59:59", "FFFFFF"},
                    // With hours left the minutes do not choose the stage.
                    SplitCase{3600 + 59, {1, 0, 59}, "01:00:59", "FFFFFF"},
                    SplitCase{3600 + 150, {1, 2, 30}, "01:02:30", "FFFFFF"},
                    SplitCase{99 * 3600 + 3599, {99, 59, 59}, "99:59:59", "FFFFFF"},
                    // Hours of three and four digits are shown whole.
                    SplitCase{6000 * 60, {100, 0, 0}, "100:00:00", "FFFFFF"},
                    SplitCase{6000 * 60 - 1, {99, 59, 59}, "99:59:59", "FFFFFF"},
                    SplitCase{65535 * 60, {1092, 15, 0}, "1092:15:00", "FFFFFF"}));

TEST(CountdownText, ReadsTheSharedRecord) {
  CountdownState countdown;
  // 2 h 4 min 9 s is 7449 seconds; each part must land in its own field of the record and give the
  // same text back.
  StoreCountdownTime(countdown, 2 * 3600 + 4 * 60 + 9);
  EXPECT_EQ(countdown.remainHours, 2);
  EXPECT_EQ(countdown.remainMinutes, 4);
  EXPECT_EQ(countdown.remainSeconds, 9);
  EXPECT_EQ(FormatCountdownText(countdown), "02:04:09");
  EXPECT_EQ(CountdownColor(countdown), "FFFFFF");
}

TEST(CountdownMinutesTest, KeptModulo65536) {
  EXPECT_EQ(CountdownMinutes(5), 5);
  EXPECT_EQ(CountdownMinutes(65535), 65535);
  EXPECT_EQ(CountdownMinutes(65536), 0);
  EXPECT_EQ(CountdownMinutes(65536 + 7), 7);
  // -1 wraps to 65535, the largest length, whose start of 3932100 seconds still fits an int32.
  EXPECT_EQ(CountdownMinutes(-1), 65535);
  EXPECT_EQ(CountdownStartSeconds(65535), 65535 * 60);
}

}  // namespace
