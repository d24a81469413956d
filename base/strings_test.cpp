/*
 * Tests Trim against a table of texts and character sets. Also checks that lowercasing and
 * case-blind comparison touch only ASCII letters, leaving UTF-8 and ISO 8859-1 bytes as they are.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Strings, TrimRemovesOnlyTheGivenCharactersAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view characters;
    std::string_view expected;
  };
  const Case cases[] = {
      {" \tkey = value\t ", kBlanks, "key = value"},
      {"value\r\n", kBlanks, "value\r\n"},  // line ends are no blanks
      {" value\r\n", kWhitespace, "value"},
      {" \t \r\n", kWhitespace, ""},
      {"", kBlanks, ""},
      {"a b", kBlanks, "a b"},
      {"\xC3\xA4 ", kBlanks, "\xC3\xA4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text, c.characters), c.expected) << '"' << c.text << '"';
  }
}

TEST(Strings, LetterCaseIsAsciiOnly) {
  EXPECT_EQ(AsciiLowercase("HTTP Http --PORT=5008"), "http http --port=5008");
  // Bytes outside ASCII stay: "Ä" in UTF-8 and in ISO 8859-1.
  EXPECT_EQ(AsciiLowercase("\xC3\x84Z\xC4"), "\xC3\x84z\xC4");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("GERENAL", "gerenal"));
  // The lengths differ, so the size check fails before any byte is compared.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("gerenal", "gerenal "));
  // 0xC4 and 0xE4 differ only by 0x20 but lie outside 'A' to 'Z', so they stay unequal.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC4", "\xE4"));
}

}  // namespace
