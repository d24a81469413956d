/*
 * Checks NumberFromText against a table of texts and their expected numbers.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  int64_t expected;
};

TEST(NumberFromText, ReadsTheLeadingNumber) {
  // "%102" stops at the first non-binary digit and reads "%10", which is 2; "007" shows that
  // leading zeros do not switch to another base.
  const Case cases[] = {
      {"42", 42},         {"  \t42abc", 42},   {"-7", -7},         {"+9", 9},
      {"$1F", 31},        {"$ff", 255},        {"%101", 5},        {"%102", 2},
      {"abc", 0},         {"", 0},             {"-", 0},           {"$", 0},
      {"23\n\r", 23},     {" -$10", -16},      {"007", 7},         {"1 2", 1},
      {"18446744073709551617", 1},  // 2^64 + 1 wraps instead of failing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NumberFromText(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
