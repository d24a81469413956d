/*
 * Table tests of field splitting and field numbers. Each case checks the text, the number and the
 * numeric flag of one field together, so a 0 from "0" can be told apart from a 0 from text.
 */
#include "protocol/fields.h"

#include <gtest/gtest.h>

namespace {

// The expected text of field number in line, its NumberField value, and whether FieldIsNumeric
// holds.
struct Case {
  const char* line;
  size_t number;
  const char* text;
  int64_t value;
  bool numeric;
};

TEST(Fields, ReadTextAndNumberOfAField) {
  // Edge cases: a trailing "\n\r" stays in the last field but does not disturb its number. Empty
  // fields occur between adjacent separators and after a trailing one. A lone "+" or "$g" is not a
  // number.
  const Case cases[] = {
      {"4#0#1\n\r", 3, "1\n\r", 1, true},  // a reply's line end stays in its last field
      {"253#1#23\n\r", 3, "23\n\r", 23, true},
      {"4#5\r", 2, "5\r", 5, true},
      {"1#$1F", 2, "$1F", 31, true},
      {"1#%101", 2, "%101", 5, true},
      {"4#-7", 2, "-7", -7, true},
      {"4# \t12", 2, " \t12", 12, true},
      {"abc#1", 1, "abc", 0, false},
      {"OK", 1, "OK", 0, false},
      {"0#INCORRECT-CMD!", 1, "0", 0, true},
      {"0#INCORRECT-CMD!", 2, "INCORRECT-CMD!", 0, false},
      {"4#5", 3, "", 0, false},  // missing field
      {"4#5", 0, "", 0, false},  // fields count from 1
      {"", 1, "", 0, false},
      {"a##b", 2, "", 0, false},
      {"a##b", 3, "b", 0, false},
      {"4#5#", 3, "", 0, false},
      {"2#0#FFFFFF#\"hi\"", 4, "\"hi\"", 0, false},
      {"9#$g", 2, "$g", 0, false},
      {"9#+", 2, "+", 0, false},
  };
  // The failure message names the line and field number, so a failing row can be found in the
  // table.
  for (const Case& c : cases) {
    const std::string where =
        std::string("line \"") + c.line + "\" field " + std::to_string(c.number);
    EXPECT_EQ(Field(c.line, c.number), c.text) << where;
    EXPECT_EQ(NumberField(c.line, c.number), c.value) << where;
    EXPECT_EQ(FieldIsNumeric(c.line, c.number), c.numeric) << where;
  }
}

TEST(Fields, CountFieldsAtEverySeparator) {
  EXPECT_EQ(FieldCount(""), 1u);
  EXPECT_EQ(FieldCount("1"), 1u);
  EXPECT_EQ(FieldCount("250#4#7000#1"), 4u);
  EXPECT_EQ(FieldCount("##"), 3u);
}

}  // namespace
