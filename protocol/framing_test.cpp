/*
 * Tests LineFramer against a table of byte streams. Each stream is fed whole, one byte at a time,
 * and split once at every position, and must give the same lines and the same pending state every
 * way. Further tests cover the UTF-8 sizing of the default limit, WithLineEnd, IsLineEndLf, a
 * custom limit, an endless line and Reset. All of them rely on the framer keeping the state of a
 * partial line and of a just-seen CR between Feed calls.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A line ended by a CR alone, with lfBeforeCr false.
FramedLine Line(std::string text) { return FramedLine{std::move(text), false}; }
// The prefix of an over-long line, as the framer reports it.
FramedLine OverLong(std::string prefix) { return FramedLine{std::move(prefix), true}; }
// A line that ended with LF CR, as the server's replies do.
FramedLine Reply(std::string text) { return FramedLine{std::move(text), false, true}; }

// A stream, the lines it must give, and whether the framer still holds or discards a partial line
// after the whole stream.
struct Case {
  const char* name;
  std::string stream;
  std::vector<FramedLine> lines;
  bool pendingAtEnd;
};

std::vector<Case> Cases() {
  // The default limit is 255 * 4 + 13 = 1033 bytes.
  const size_t limit = LineFramer::kDefaultMaxLineLength;
  const std::string xMax(limit, 'x');  // the longest line taken
  const std::string xOver(limit + 1, 'x');
  // Far enough past the limit that the discard path keeps running for many bytes.
  const std::string xFar(limit + 100, 'x');
  // Traces: for "OK\n\r\n\r", the first LF CR gives Reply("OK"). The next LF follows a CR, so it
  // is dropped, and the last CR gives an empty line. In xMax + "\ny\r", the LF brings the buffer
  // to limit + 1 without counting. The "y" then passes the limit, so the report is cut back to
  // xMax.
  return {
      {"empty stream", "", {}, false},
      {"controller CR LF", "4#5\r\n", {Line("4#5")}, false},
      {"server LF CR", "4#0#1\n\r", {Reply("4#0#1")}, false},
      {"two commands in one chunk", "4#5\r\n3#1\r\n", {Line("4#5"), Line("3#1")}, false},
      {"two replies in one chunk",
       "254#2#7000\n\r253#1#23\n\r",
       {Reply("254#2#7000"), Reply("253#1#23")},
       false},
      {"OK with its own line end", "OK\n\r\n\r", {Reply("OK"), Line("")}, false},
      {"KILL with its own line end", "KILL\n\r\n\r", {Reply("KILL"), Line("")}, false},
      {"bare CRs are empty lines", "\r\r", {Line(""), Line("")}, false},
      {"only one LF before CR is line end", "A\n\n\r", {Reply("A\n")}, false},
      {"LF alone does not end a line", "a\nb\r", {Line("a\nb")}, false},
      {"only one LF after CR is line end", "a\r\n\nb\r", {Line("a"), Line("\nb")}, false},
      {"NUL bytes are text", std::string("a\0b\r", 4), {Line(std::string("a\0b", 3))}, false},
      {"line without CR stays pending", "3#1", {}, true},
      {"complete line then a partial one", "1#x\r\n3#", {Line("1#x")}, true},
      {"exactly the limit", xMax + "\r\n", {Line(xMax)}, false},
      {"the limit ending LF CR", xMax + "\n\r", {Reply(xMax)}, false},
      {"one over the limit rejected, next line normal",
       xOver + "\r\n1#ping\r\n",
       {OverLong(xMax), Line("1#ping")},
       false},
      {"LF inside counts once text follows", xMax + "\ny\r", {OverLong(xMax)}, false},
      {"over-long line without CR reported once", xFar, {OverLong(xMax)}, true},
      {"over-long line ended by LF CR",
       xFar + "\n\r4#0#0\n\r",
       {OverLong(xMax), Reply("4#0#0")},
       false},
  };
}

// Feeds stream in the chunks that cut it at the given points.
std::vector<FramedLine> FeedInChunks(LineFramer& framer, const std::string& stream,
                                     const std::vector<size_t>& cuts) {
  std::vector<FramedLine> lines;
  // Cuts must be ascending and within the stream. A cut at 0 feeds an empty first chunk, which
  // must change nothing.
  size_t start = 0;
  for (const size_t cut : cuts) {
    framer.Feed(std::string_view(stream).substr(start, cut - start), lines);
    start = cut;
  }
  // The bytes after the last cut, or the whole stream when there are no cuts.
  framer.Feed(std::string_view(stream).substr(start), lines);
  return lines;
}

void ExpectSameLinesForCuts(const Case& c, const std::vector<size_t>& cuts,
                            const std::string& how) {
  LineFramer framer;
  const std::vector<FramedLine> lines = FeedInChunks(framer, c.stream, cuts);
  // The count is asserted first, so the loop below never indexes past either vector.
  ASSERT_EQ(lines.size(), c.lines.size()) << c.name << ", " << how;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only overLong and text are compared, so lfBeforeCr is not checked here.
    EXPECT_EQ(lines[i].overLong, c.lines[i].overLong) << c.name << ", " << how << ", line " << i;
    EXPECT_EQ(lines[i].text, c.lines[i].text) << c.name << ", " << how << ", line " << i;
  }
  // Ending with a partial line, or inside an over-long one, must be visible whatever the chunking.
  EXPECT_EQ(framer.LinePending(), c.pendingAtEnd) << c.name << ", " << how;
}

TEST(LineFramer, DeliversTheSameLinesHoweverTheStreamIsSplit) {
  for (const Case& c : Cases()) {
    ExpectSameLinesForCuts(c, {}, "all at once");

    std::vector<size_t> everyByte;
    // Cuts at 1 .. size - 1 split every byte into its own chunk, which puts each CR LF and LF CR
    // pair across a Feed call.
    for (size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
    ExpectSameLinesForCuts(c, everyByte, "one byte at a time");

    // Cuts run from 0 to size inclusive, so both empty-chunk ends are covered too.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ExpectSameLinesForCuts(c, {cut}, "split at " + std::to_string(cut));
    }
  }
}

// A peer writing UTF-8 may need four bytes per character: the longest valid text command
// still arrives as one line.
TEST(LineFramer, LongestTextCommandInFourByteCharactersIsOneLine) {
  std::string text;
  for (int i = 0; i < 255; ++i) text += "\xF0\x9F\x98\x80";
  // 12 bytes before the text, 255 * 4 = 1020 text bytes and a closing quote make 1033 bytes,
  // exactly the default limit.
  const std::string command = "2#0#FFFFFF#\"" + text + "\"";
  LineFramer framer;
  EXPECT_EQ(framer.Feed(command + "\r\n"), std::vector<FramedLine>{Line(command)});
  // One more character is beyond any valid text command.
  const std::string tooLong = "2#0#FFFFFF#\"" + text + "\xF0\x9F\x98\x80\"";
  const std::vector<FramedLine> lines = framer.Feed(tooLong + "\r\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].overLong);
}

TEST(LineFramer, LineEndIsKeptForTheLog) {
  LineFramer framer;
  // A CR LF keeps only its CR in WithLineEnd, because the LF is dropped as a line-end byte. A LF
  // CR reply keeps both bytes.
  const std::vector<FramedLine> lines = framer.Feed("1#x\r\n253#1#23\n\r\r");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].WithLineEnd(), "1#x\r");
  EXPECT_EQ(lines[1].WithLineEnd(), "253#1#23\n\r");
  EXPECT_EQ(lines[2].WithLineEnd(), "\r");
}

// The bytes a receive trace leaves out are exactly those the framer drops as CR LF line ends.
TEST(LineFramer, TellsWhichLfEndsACrLf) {
  // IsLineEndLf is asked before each byte is fed, so it reflects the previous byte. Only a LF
  // right after a CR is marked, at positions 2 and 7. The LF after the first marked one becomes
  // text of the next line.
  const std::string stream = "1\r\n\n2\n\r\n\r3\r";
  LineFramer framer;
  std::string marks;
  std::vector<FramedLine> lines;
  for (const char c : stream) {
    marks += framer.IsLineEndLf(c) ? '1' : '0';
    framer.Feed(std::string_view(&c, 1), lines);
  }
  EXPECT_EQ(marks, "00100001000");
  // The second LF after "1" starts the next line; the marked ones are in no line.
  EXPECT_EQ(lines, (std::vector<FramedLine>{Line("1"), Reply("\n2"), Line(""), Line("3")}));
}

TEST(LineFramer, LimitIsAConstructorParameter) {
  // With a limit of 5, "12345" fits. "123456" is reported once with its first five bytes, and its
  // rest up to the CR is discarded, so "ab" comes out normally.
  LineFramer framer(5);
  EXPECT_EQ(framer.Feed("12345\r123456\rab\r"),
            (std::vector<FramedLine>{Line("12345"), OverLong("12345"), Line("ab")}));
}

TEST(LineFramer, EndlessLineWithoutCrIsReportedOnceAndStaysBounded) {
  LineFramer framer;
  const std::string chunk(1000, 'z');
  std::vector<FramedLine> lines;
  // A million bytes with no CR give one report. The framer then keeps discarding instead of
  // buffering, so memory stays bounded.
  for (int i = 0; i < 1000; ++i) framer.Feed(chunk, lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].overLong);
  EXPECT_TRUE(framer.LinePending());
  // This CR ends the discard without producing a line. Its LF is dropped, so the next line is read
  // whole.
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

  // Reset also clears the just-seen CR, so the LF that follows counts as text and starts the line
  // "\nf".
  framer.Feed("abc\r");  // without a reset, a LF now would be dropped as this CR's line end
  framer.Reset();
  EXPECT_EQ(framer.Feed("\nf\r"), std::vector<FramedLine>{Line("\nf")});
}

}  // namespace
