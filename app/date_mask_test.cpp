/*
 * Checks FormatDateMask against fixed calendar times: every token, text without tokens, stray
 * percent signs, an empty mask and zero padding.
 */
#include "app/date_mask.h"
#include "tests/support/calendar_time.h"

#include <gtest/gtest.h>

namespace {

TEST(DateMask, ReplacesEveryToken) {
  const std::tm t = CalendarTime(2024, 6, 24, 13, 4, 9);
  struct Case {
    const char* mask;
    const char* expected;
  } cases[] = {
      {"%yy.%mm.%dd_%hh-%ii", "24.06.24_13-04"},
      {"%dd.%mm.%yyyy-%hh%ii", "24.06.2024-1304"},
      {"%hh:%ii:%ss", "13:04:09"},
      {"%dd.%mm.%yyyy %hh:%ii:%ss", "24.06.2024 13:04:09"},
      {"no tokens", "no tokens"},
      {"%x %y 100%", "%x %y 100%"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateMask(c.mask, t), c.expected) << c.mask;
}

TEST(DateMask, PadsSmallValuesAndTheYear) {
  // 2005 shows both year paddings: "%yyyy" keeps four digits, while "%yy" gives "05".
  EXPECT_EQ(FormatDateMask("%yyyy/%yy %dd.%mm %hh:%ii:%ss", CalendarTime(2005, 1, 2, 3, 4, 5)),
            "2005/05 02.01 03:04:05");
}

}  // namespace
