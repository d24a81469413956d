/*
 * Pins the exact wire text of each command builder and of the server's reply builders by comparing
 * whole strings. It also feeds framed output through LineFramer, to show that an escaped text
 * stays one line and that a self-terminated reply splits into two. A changed code, sub-code, field
 * order or default argument shows up here as a string mismatch.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/replies.h"

namespace {

// built is the builder's result; expected is the literal text, without a line end except in the
// WithLineEnd and FrameReply cases.
struct Case {
  std::string built;
  const char* expected;
};

TEST(Messages, BuildTheExactTextsTheControllerSends) {
  using namespace message;
  // The cases include edge values: a negative id and INT32_MIN, an empty text, CR handling, and
  // the defaults (style 0, stretch 1, blink interval 600).
  const Case cases[] = {
      {Identify(123456789), "248#123456789"},
      {Identify(-42), "248#-42"},
      {ImageIdentification(-2147483647 - 1), "IMG-MAGIC_Number:-2147483648"},
      {InfoQuery(InfoItem::Version), "253#1"},
      {InfoQuery(InfoItem::BuildText), "253#2"},
      {InfoQuery(InfoItem::MachineText), "253#4"},
      {PreviewAsk(true), "254#1#1"},
      {PreviewAsk(false), "254#1"},
      {PreviewFetch(), "254#3"},
      {CountdownQuery(), "4#0#10"},
      {Countdown(CountdownAction::Stop), "4#0#1"},
      {Countdown(CountdownAction::PauseResume), "4#0#2"},
      {Countdown(CountdownAction::Hide), "4#0#3"},
      {Countdown(CountdownAction::Show), "4#0#4"},
      {CountdownStart(5), "4#5"},
      {CountdownStart(64999), "4#64999"},
      {Text("FFFFFF", "Hello"), "2#0#FFFFFF#\"Hello\""},
      {Text("00FF00", ""), "2#0#00FF00#\"\""},
      {Text("FF0000", "one\ntwo"), "2#0#FF0000#\"one\\ntwo\""},
      {Text("FF0000", "one\r\ntwo\r"), "2#0#FF0000#\"one\\ntwo\""},
      {Clock(ClockKind::Time), "3#0"},
      {Clock(ClockKind::TimeAndDate), "3#1"},
      {Clock(ClockKind::Date), "3#2"},
      {ShowPicture(Picture::Logo), "200#0#1"},
      {ShowPicture(Picture::Blank), "200#1#1"},
      {BlinkOn(), "201#1#1#600"},
      {BlinkOff(), "201#1#0"},
      {FlashBackground(), "201#4"},
      {ScreenMode(ScreenTarget::Window), "249#1"},
      {ScreenMode(ScreenTarget::FullScreen), "249#2"},
      {UploadAnnounce(3, 51234), "250#1#3#51234"},
      {UploadStart(3), "250#3#3"},
      {SlotReset(2), "250#10#2"},
      {Machine(MachineAction::EndServer), "255#1"},
      {Machine(MachineAction::ShutDownMachine), "255#89"},
      {WithLineEnd("4#5"), "4#5\r\n"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported, not just the first.
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Messages, ATextWithLineBreaksStaysOneLineOnTheWire) {
  LineFramer framer;
  // A lone CR is dropped and CR LF becomes backslash-n, so "a\rb\r\nc" gives ab\nc. Only the
  // trailing CR LF from WithLineEnd ends a line.
  const auto lines = framer.Feed(message::WithLineEnd(message::Text("FFFFFF", "a\rb\r\nc")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "2#0#FFFFFF#\"ab\\nc\"");
}

// FrameReply appends LF CR. The OK and KILL reply texts already end in LF CR, so their wire form
// carries it twice.
TEST(Replies, BuildTheExactTextsTheServerSends) {
  const Case cases[] = {
      {UploadReadyReply(51234), "250#2#51234"},
      {UploadDoneReply(51234, 3), "250#4#51234#3"},
      {VersionReply(23), "253#1#23"},
      {BuildTextReply("2-34"), "253#2#2-34"},
      {MachineTextReply("Linux stage 6.1"), "253#4#Linux stage 6.1"},
      {PreviewReadyReply(7000), "254#2#7000"},
      {FrameReply(kPingReply), "1#PING\n\r"},
      {FrameReply(kOkReply), "OK\n\r\n\r"},
      {FrameReply(kKillReply), "KILL\n\r\n\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Replies, SelfTerminatedRepliesFrameAsTheirLineAndOneEmptyLine) {
  // For both OK and KILL, the framer must yield the bare word and then one empty line; the two
  // flags in each FramedLine are compared exactly as given.
  for (const auto& [reply, line] : {std::pair{kOkReply, kOkLine}, {kKillReply, kKillLine}}) {
    LineFramer framer;
    EXPECT_EQ(framer.Feed(FrameReply(reply)),
              (std::vector<FramedLine>{{std::string(line), false, true}, {"", false, false}}));
  }
}

}  // namespace
