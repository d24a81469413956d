#include "base/latin1.h"

#include <gtest/gtest.h>

namespace {

struct Pair {
  std::string utf8;
  std::string latin1;
};

TEST(Latin1, RoundTripsEveryCharacterUpTo255) {
  const Pair pairs[] = {
      {"", ""},
      {"4#0#1", "4#0#1"},
      {"Gr\u00fc\u00dfe", std::string("Gr\xfc\xdf") + "e"},
      {"\u00a0\u00e9\u00ff", "\xa0\xe9\xff"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(Utf8ToLatin1(p.utf8), p.latin1) << p.utf8;
    EXPECT_EQ(Latin1ToUtf8(p.latin1), p.utf8) << p.utf8;
  }

  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToLatin1(Latin1ToUtf8(everyByte)), everyByte);
}

TEST(Latin1, LeavesOutWhatHasNoByte) {
  const Pair cases[] = {
      {"5 \u20ac", "5 "},                      // above 255
      {"a\U0001F600b", "ab"},                  // four-byte character
      {"\xc3", ""},                            // truncated at the end
      {"\xc3(", "("},                          // truncated before another character
      {"\xe2\x82(x", "(x"},                    // three-byte start cut short
      {std::string("\x80") + "abc", "abc"},    // stray continuation byte
      {"\xc0\xaf", ""},                        // overlong form of "/"
      {"\xc1\xbf", ""},                        // overlong
      {"\xed\xa0\x80", ""},                    // surrogate
      {"\xf4\x90\x80\x80", ""},                // beyond the last code point
      {std::string("\xff\xfe") + "ok", "ok"},  // bytes that never start a character
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(Utf8ToLatin1(c.utf8), c.latin1) << "input of " << c.utf8.size() << " bytes";
  }
}

TEST(Utf8, OneCharacterAndTheLengthOfWhatIsBroken) {
  struct Case {
    std::string text;
    bool valid;
    uint32_t code;
    size_t length;
  };
  const Case cases[] = {
      {"a", true, 'a', 1},
      {"\xc3\xa4x", true, 0xE4, 2},
      {"\xe2\x82\xac", true, 0x20AC, 3},
      {"\xf0\x9f\x98\x80", true, 0x1F600, 4},
      {"\x80", false, 0, 1},                  // stray continuation byte
      {"\xe2\x82(", false, 0, 2},             // cut short by "("
      {"\xc3", false, 0, 1},                  // cut short by the end
      {"\xc0\xaf", false, 0, 2},              // overlong
      {"\xed\xa0\x80", false, 0, 3},          // surrogate
      {"\xf4\x90\x80\x80", false, 0, 4},      // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    const Utf8Char decoded = DecodeUtf8Char(c.text);
    EXPECT_EQ(decoded.valid, c.valid) << c.text.size() << " bytes";
    if (c.valid) {
      EXPECT_EQ(decoded.code, c.code);
    }
    EXPECT_EQ(decoded.length, c.length) << c.text.size() << " bytes";
  }
}

TEST(Utf8, TextForTheScreenLeavesOutNulAndReplacesBrokenBytes) {
  EXPECT_EQ(ValidUtf8("Gr\u00fc\u00dfe \u20ac"), "Gr\u00fc\u00dfe \u20ac");
  EXPECT_EQ(ValidUtf8(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(ValidUtf8("\xfc" "ber"), "\ufffd" "ber");  // ISO 8859-1 "ü" is no UTF-8
  EXPECT_EQ(ValidUtf8("x\xc3"), "x\ufffd");
  EXPECT_EQ(ValidUtf8(""), "");
}

}  // namespace
