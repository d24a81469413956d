/*
 * Checks ParseReply and ReplyLine against each other. Every canonical reply text must parse to its
 * value, and that value must print to the same text. Self-terminated replies must frame as their
 * word followed by an empty line that means nothing. Tolerant spellings must parse as the
 * controller reads them, and their printed line must parse back to the same value, though not
 * necessarily to the same text.
 */
#include "protocol/replies.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/framing.h"

namespace {

struct RoundTrip {
  // reply is the value that built must parse to, and the value whose printed line must equal
  // built.
  std::string built;  // by the builder or text the server replies with
  Reply reply;
};

// Prints the value through ReplyLine so failure messages show the line it stands for.
std::string Described(const Reply& reply) { return "\"" + ReplyLine(reply) + "\""; }

// Every reply the server sends, as the controller's framer hands it over: the line means the
// value, and the value's line is the reply again.
TEST(Replies, EveryBuiltReplyParsesToItsValueAndBack) {
  // Named constants and builder outputs appear side by side. Because the second check requires
  // ReplyLine to reproduce built exactly, each constant must equal its builder's output, e.g.
  // kCountdownActiveReply and CountdownStateReply(1).
  const RoundTrip cases[] = {
      {std::string(kPingReply), reply::Ping{}},
      {std::string(kCountdownActiveReply), reply::CountdownState{1}},
      {std::string(kCountdownIdleReply), reply::CountdownState{0}},
      {CountdownStateReply(1), reply::CountdownState{1}},
      {UploadReadyReply(51234), reply::UploadReady{51234}},
      {UploadDoneReply(51234, 3), reply::UploadDone{51234, 3}},
      {std::string(kUploadFailedReply), reply::UploadFailed{}},
      {VersionReply(23), reply::Version{23}},
      {BuildTextReply("2-34"), reply::BuildText{"2-34"}},
      {MachineTextReply("Linux stage 6.1"), reply::MachineText{"Linux stage 6.1"}},
      {MachineTextReply(""), reply::MachineText{""}},
      {std::string(kMachineTextFailedReply), reply::MachineText{"0"}},
      {PreviewReadyReply(7000), reply::PreviewReady{7000}},
      {std::string(kPreviewNoneReply), reply::PreviewNone{}},
      {std::string(kPreviewUnchangedReply), reply::PreviewUnchanged{}},
      {std::string(kPreviewNoImageConnectionReply), reply::PreviewNoImageConnection{}},
      {std::string(kShutdownScheduledReply), reply::Shutdown{true}},
      {std::string(kShutdownRefusedReply), reply::Shutdown{false}},
      {ShutdownReply(true), reply::Shutdown{true}},
      {ShutdownReply(false), reply::Shutdown{false}},
      {std::string(kIncorrectCommandReply), reply::IncorrectCommand{}},
      {std::string(kOkLine), reply::Ok{}},
      {std::string(kKillLine), reply::Kill{}},
  };
  for (const RoundTrip& c : cases) {
    const Reply parsed = ParseReply(c.built);
    EXPECT_EQ(parsed, c.reply) << c.built << " parsed as " << Described(parsed);
    EXPECT_EQ(ReplyLine(c.reply), c.built);
  }
}

// The wire forms of "OK" and "KILL" carry a line end of their own: the receiver gets their
// line and then an empty one, which means nothing.
TEST(Replies, SelfTerminatedRepliesReadAsTheirValueAndNothing) {
  for (const auto& [text, value] :
       {std::pair<std::string_view, Reply>{kOkReply, reply::Ok{}}, {kKillReply, reply::Kill{}}}) {
    LineFramer framer;
    // FrameReply adds a second LF CR after the one already in the text, so the framer must return
    // exactly two lines.
    const std::vector<FramedLine> lines = framer.Feed(FrameReply(text));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ParseReply(lines[0].text), value);
    // The empty line left by the doubled line end carries no code and parses as NoCode.
    EXPECT_EQ(ParseReply(lines[1].text), Reply{reply::NoCode{}});
  }
}

struct Tolerant {
  const char* line;
  Reply reply;
};

TEST(Replies, ReadOtherSpellingsAndStepsLikeTheController) {
  // Missing fields read as 0 ("4" gives CountdownState{0}), text after a field's number is ignored
  // per field, and prefixed spellings such as "$FA#2#$10" and "255#89#%1" read as shown.
  const Tolerant cases[] = {
      {"", reply::NoCode{}},
      {"OK2", reply::NoCode{}},
      {"abc#1", reply::NoCode{}},
      {"0", reply::IncorrectCommand{}},
      {"$0#x", reply::IncorrectCommand{}},
      {"9#x", reply::UnknownCode{9}},
      {"-4#0#1", reply::UnknownCode{-4}},
      {"1#anything", reply::Ping{}},
      {"+4#9#7", reply::CountdownState{7}},
      {"4", reply::CountdownState{0}},
      {"$FA#2#$10", reply::UploadReady{16}},
      {"250", reply::UploadFailed{}},
      {"250#x", reply::UploadFailed{}},
      {"250#7", reply::OtherStep{250, 7}},
      {"250#4#10", reply::UploadDone{10, 0}},
      {"253#1# 22", reply::Version{22}},
      {"253#2#5-44#more", reply::BuildText{"5-44"}},
      {"253#4", reply::MachineText{""}},
      {"253#3#x", reply::OtherStep{253, 3}},
      {"254#2", reply::PreviewReady{0}},
      {"254#2#-5", reply::PreviewReady{-5}},
      {"254#1", reply::OtherStep{254, 1}},
      {"255#89#2", reply::Shutdown{false}},
      {"255#89#%1", reply::Shutdown{true}},
      {"255#1", reply::OtherStep{255, 1}},
  };
  for (const Tolerant& c : cases) {
    const Reply parsed = ParseReply(c.line);
    EXPECT_EQ(parsed, c.reply) << "\"" << c.line << "\" parsed as " << Described(parsed);
    // This checks that the value survives a print and parse round trip, not the text: "250#x"
    // prints as "250#0", which parses to UploadFailed again.
    EXPECT_EQ(ParseReply(ReplyLine(parsed)), parsed) << "\"" << c.line << "\"";
  }
}

}  // namespace
