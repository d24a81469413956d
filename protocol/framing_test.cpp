#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

FramedLine Line(std::string text) { return FramedLine{std::move(text), false}; }
FramedLine OverLong(std::string prefix) { return FramedLine{std::move(prefix), true}; }

struct Case {
  const char* name;
  std::string stream;
  std::vector<FramedLine> lines;
  bool pendingAtEnd;
};

std::vector<Case> Cases() {
  const std::string x300(300, 'x');
  const std::string x301(301, 'x');
  const std::string x400(400, 'x');
  return {
      {"empty stream", "", {}, false},
      {"controller CR LF", "4#5\r\n", {Line("4#5")}, false},
      {"server LF CR", "4#0#1\n\r", {Line("4#0#1")}, false},
      {"two commands in one chunk", "4#5\r\n3#1\r\n", {Line("4#5"), Line("3#1")}, false},
      {"two replies in one chunk",
       "254#2#7000\n\r253#1#23\n\r",
       {Line("254#2#7000"), Line("253#1#23")},
       false},
      {"OK with its own line end", "OK\n\r\n\r", {Line("OK"), Line("")}, false},
      {"KILL with its own line end", "KILL\n\r\n\r", {Line("KILL"), Line("")}, false},
      {"bare CRs are empty lines", "\r\r", {Line(""), Line("")}, false},
      {"only one LF before CR is line end", "A\n\n\r", {Line("A\n")}, false},
      {"LF alone does not end a line", "a\nb\r", {Line("a\nb")}, false},
      {"only one LF after CR is line end", "a\r\n\nb\r", {Line("a"), Line("\nb")}, false},
      {"NUL bytes are text", std::string("a\0b\r", 4), {Line(std::string("a\0b", 3))}, false},
      {"line without CR stays pending", "3#1", {}, true},
      {"complete line then a partial one", "1#x\r\n3#", {Line("1#x")}, true},
      {"exactly 300 characters", x300 + "\r\n", {Line(x300)}, false},
      {"300 characters ending LF CR", x300 + "\n\r", {Line(x300)}, false},
      {"301 characters rejected, next line normal",
       x301 + "\r\n1#ping\r\n",
       {OverLong(x300), Line("1#ping")},
       false},
      {"LF inside counts once text follows", x300 + "\ny\r", {OverLong(x300)}, false},
      {"over-long line without CR reported once", x400, {OverLong(x300)}, true},
      {"over-long line ended by LF CR",
       x400 + "\n\r4#0#0\n\r",
       {OverLong(x300), Line("4#0#0")},
       false},
  };
}

// Feeds stream in the chunks that cut it at the given points.
std::vector<FramedLine> FeedInChunks(LineFramer& framer, const std::string& stream,
                                     const std::vector<size_t>& cuts) {
  std::vector<FramedLine> lines;
  size_t start = 0;
  for (const size_t cut : cuts) {
    framer.Feed(std::string_view(stream).substr(start, cut - start), lines);
    start = cut;
  }
  framer.Feed(std::string_view(stream).substr(start), lines);
  return lines;
}

void ExpectSameLinesForCuts(const Case& c, const std::vector<size_t>& cuts,
                            const std::string& how) {
  LineFramer framer;
  const std::vector<FramedLine> lines = FeedInChunks(framer, c.stream, cuts);
  ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ", " << how;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].overLong, c.lines[i].overLong) << c.name << ", " << how << ", line " << i;
    EXPECT_EQ(lines[i].text, c.lines[i].text) << c.name << ", " << how << ", line " << i;
  }
  EXPECT_EQ(framer.LinePending(), c.pendingAtEnd) << c.name << ", " << how;
}

TEST(LineFramer, DeliversTheSameLinesHoweverTheStreamIsSplit) {
  for (const Case& c : Cases()) {
    ExpectSameLinesForCuts(c, {}, "all at once");

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
    ExpectSameLinesForCuts(c, everyByte, "one byte at a time");

    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ExpectSameLinesForCuts(c, {cut}, "split at " + std::to_string(cut));
    }
  }
}

TEST(LineFramer, LimitIsAConstructorParameter) {
  LineFramer framer(5);
  EXPECT_EQ(framer.Feed("12345\r123456\rab\r"),
            (std::vector<FramedLine>{Line("12345"), OverLong("12345"), Line("ab")}));
}

TEST(LineFramer, EndlessLineWithoutCrIsReportedOnceAndStaysBounded) {
  LineFramer framer;
  const std::string chunk(1000, 'z');
  std::vector<FramedLine> lines;
  for (int i = 0; i < 1000; ++i) framer.Feed(chunk, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].overLong);
  EXPECT_TRUE(framer.LinePending());
  framer.Feed("\r\n1#PING\r\n", lines);
  EXPECT_EQ(lines.back(), Line("1#PING"));
  EXPECT_FALSE(framer.LinePending());
}

TEST(LineFramer, ResetForgetsAPartialLineAndAPendingLineEnd) {
  LineFramer framer;
  framer.Feed("de");
  framer.Reset();
  EXPECT_FALSE(framer.LinePending());
  EXPECT_EQ(framer.Feed("g\r"), std::vector<FramedLine>{Line("g")});

  framer.Feed("abc\r");  // without a reset, a LF now would be dropped as this CR's line end
  framer.Reset();
  EXPECT_EQ(framer.Feed("\nf\r"), std::vector<FramedLine>{Line("\nf")});
}

}  // namespace
