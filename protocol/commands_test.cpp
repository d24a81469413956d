/*
 * Checks the protocol's command reading and writing from three sides, all through ParseCommand and
 * CommandLine: every line built with the message builders parses to its value and writes back to
 * the same line; lines written some other way parse to the value the server has always given them;
 * and the canonical line of any parsed value parses back to that value. A last test reads the
 * image connection's identification line with ParseImageIdentification.
 */
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.h"

namespace {

using message::CountdownAction;
using message::InfoItem;
using message::MachineAction;
using message::Picture;
using message::ScreenTarget;

// One case for both directions: ParseCommand(built) must equal command, and CommandLine(command)
// must equal built byte for byte.
struct RoundTrip {
  std::string built;  // by the builder the controller sends with
  Command command;
};

// Every message the controller sends, and the commands the server understands besides: the
// built line means the value, and the value's line is the built line again.
TEST(Commands, EveryBuiltMessageParsesToItsValueAndBack) {
  // The builders fill in defaults the values must match: ShowPicture without a stretch carries 1
  // and BlinkOn() carries 600. A text's real line break is built as a backslash and "n", so the
  // value holds that escape rather than the line feed. The smallest int32 is written -2147483647 -
  // 1 because the literal 2147483648 does not fit an int, so negating it would not give an int32.
  const RoundTrip cases[] = {
      {message::Ping(), command::Ping{}},
      {message::Identify(123456789), command::Identify{123456789}},
      {message::Identify(-2147483647 - 1), command::Identify{-2147483647 - 1}},
      {message::InfoQuery(InfoItem::Version), command::InfoQuery{InfoItem::Version}},
      {message::InfoQuery(InfoItem::BuildText), command::InfoQuery{InfoItem::BuildText}},
      {message::InfoQuery(InfoItem::MachineText), command::InfoQuery{InfoItem::MachineText}},
      {message::PreviewAsk(true), command::PreviewAsk{true}},
      {message::PreviewAsk(false), command::PreviewAsk{false}},
      {message::PreviewFetch(), command::PreviewFetch{}},
      {message::CountdownQuery(), command::CountdownControl{CountdownAction::Query}},
      {message::Countdown(CountdownAction::Stop), command::CountdownControl{CountdownAction::Stop}},
      {message::Countdown(CountdownAction::PauseResume),
       command::CountdownControl{CountdownAction::PauseResume}},
      {message::Countdown(CountdownAction::Hide), command::CountdownControl{CountdownAction::Hide}},
      {message::Countdown(CountdownAction::Show), command::CountdownControl{CountdownAction::Show}},
      {message::CountdownStart(1), command::CountdownStart{1}},
      {message::CountdownStart(64999), command::CountdownStart{64999}},
      {message::Text("FFFFFF", "Hello"), command::ShowText{0, "FFFFFF", "Hello"}},
      {message::Text("00FF00", ""), command::ShowText{0, "00FF00", ""}},
      {message::Text("FF0000", "one\ntwo"), command::ShowText{0, "FF0000", "one\\ntwo"}},
      {message::Text("FF0000", "a#b \"q\""), command::ShowText{0, "FF0000", "a#b \"q\""}},
      {message::Text("FF0000", "blinks", 2), command::ShowText{2, "FF0000", "blinks"}},
      {message::Text("FFFFFF", "Gr\u00fc\u00dfe \u20ac"),
       command::ShowText{0, "FFFFFF", "Gr\u00fc\u00dfe \u20ac"}},
      {message::Clock(message::ClockKind::Time), command::ShowClock{0}},
      {message::Clock(message::ClockKind::TimeAndDate), command::ShowClock{1}},
      {message::Clock(message::ClockKind::Date), command::ShowClock{2}},
      {message::ShowPicture(Picture::Logo), command::ShowPicture{Picture::Logo, 1}},
      {message::ShowPicture(Picture::Blank), command::ShowPicture{Picture::Blank, 1}},
      {message::ShowPicture(Picture::Logo, 0), command::ShowPicture{Picture::Logo, 0}},
      {message::BlinkOn(), command::BlinkOn{600}},
      {message::BlinkOn(250), command::BlinkOn{250}},
      {message::BlinkOff(), command::BlinkOff{}},
      {message::FlashBackground(), command::Flash{true}},
      {message::FlashText(), command::Flash{false}},
      {message::ScreenMode(ScreenTarget::Window), command::SwitchScreen{ScreenTarget::Window}},
      {message::ScreenMode(ScreenTarget::FullScreen),
       command::SwitchScreen{ScreenTarget::FullScreen}},
      {message::UploadAnnounce(3, 51234), command::UploadAnnounce{3, 51234}},
      {message::UploadStart(3), command::UploadStart{3}},
      {message::SlotReset(2), command::SlotReset{2}},
      {message::Machine(MachineAction::EndServer), command::Machine{MachineAction::EndServer}},
      {message::Machine(MachineAction::ShutDownMachine),
       command::Machine{MachineAction::ShutDownMachine}},
  };
  for (const RoundTrip& c : cases) {
    const Command parsed = ParseCommand(c.built);
    // On failure, the message shows the canonical line of what was actually parsed, which is
    // usually easier to read than the variant.
    EXPECT_EQ(parsed, c.command) << c.built << " parsed as " << CommandLine(parsed);
    // The second check proves the canonical writer reproduces the builder's exact spelling, not
    // just a line that means the same thing.
    EXPECT_EQ(CommandLine(c.command), c.built);
  }
}

struct Tolerant {
  const char* line;
  Command command;
};

// Lines no controller of ours sends, read the way the server has always read them.
TEST(Commands, ReadOtherSpellingsAndSubCodesAsTheServerDoes) {
  // Worked readings: "$FF" and "%11111111" both read 255, and "$59" reads 89. A field that is
  // missing or not numeric reads 0, so "200#1" gets stretch 0 and "201#1#1" gets interval 0.
  // "$258" reads 600, and "$A" reads 10. For the 17-digit session id, only the leading fourteen
  // digits are read before the value is narrowed to 32 bits. The text quotes are the first and
  // last characters, not bytes, so the two-byte and three-byte UTF-8 marks are removed whole. A
  // text of a single character, or none, comes out empty.
  const Tolerant cases[] = {
      {"", command::Ignored{}},
      {"abc", command::Unrecognised{}},
      {"0#INCORRECT-CMD!", command::Unrecognised{}},
      {"7#1", command::Unrecognised{}},
      {"1#anything#at all", command::Ping{}},
      {" \t1", command::Ping{}},
      {"+1", command::Ping{}},
      {"$FF#1", command::Machine{MachineAction::EndServer}},
      {"+255#89", command::Machine{MachineAction::ShutDownMachine}},
      {"%11111111#$59", command::Machine{MachineAction::ShutDownMachine}},
      {"255#88", command::Machine{MachineAction::EndServer}},
      {"255#7", command::Unrecognised{}},
      {"255", command::Unrecognised{}},
      {"251#x", command::Ignored{}},
      {"252", command::Ignored{}},
      // The countdown's field 3 decides; any other action starts field 2's minutes.
      {"4#7#3", command::CountdownControl{CountdownAction::Hide}},
      {"4#5#99", command::CountdownStart{5}},
      {"4#5", command::CountdownStart{5}},
      {"4#$1F", command::CountdownStart{31}},
      {"4#-3", command::CountdownStart{-3}},
      {"4#x", command::CountdownStart{0}},
      {"4", command::CountdownStart{0}},
      {"4#0#$A", command::CountdownControl{CountdownAction::Query}},
      {"3#7", command::ShowClock{7}},
      {"3", command::ShowClock{0}},
      {"200#5#1", command::ShowPicture{std::nullopt, 1}},
      {"200#1", command::ShowPicture{Picture::Blank, 0}},
      {"201#1#1", command::BlinkOn{0}},
      {"201#1#+1#$258", command::BlinkOn{600}},
      {"201#1#2#600", command::BlinkOff{}},
      {"201#2", command::Ignored{}},
      {"201", command::Ignored{}},
      {"249#258", command::SwitchScreen{ScreenTarget::FullScreen}},
      {"249#3", command::SwitchScreen{}},
      {"249#x", command::SwitchScreen{}},
      {"248#12345678901234567", command::Identify{static_cast<int32_t>(12345678901234)}},
      {"248#x", command::Identify{0}},
      {"250#1#3", command::UploadAnnounce{3, 0}},
      {"250#2#3", command::Unrecognised{}},
      {"250", command::Unrecognised{}},
      {"253#9", command::Ignored{}},
      {"253#4#x", command::InfoQuery{InfoItem::MachineText}},
      {"254#1#2", command::PreviewAsk{false}},
      {"254#1#$1", command::PreviewAsk{true}},
      {"254#2", command::Unrecognised{}},
      // Everything after the third "#" is the quoted text; its first and last characters,
      // whatever they are, are the quotation marks.
      {"2#0#FFFFFF#\"a#b\"", command::ShowText{0, "FFFFFF", "a#b"}},
      {"2#1#FF0000#xhellox", command::ShowText{1, "FF0000", "hello"}},
      {"2#0#FFFFFF#\"\"", command::ShowText{0, "FFFFFF", ""}},
      {"2#0#FFFFFF#\"", command::ShowText{0, "FFFFFF", ""}},
      {"2#0#FFFFFF", command::ShowText{0, "FFFFFF", ""}},
      {"2#x#GG", command::ShowText{0, "GG", ""}},
      {"2#0#FFFFFF#\u00abhi\u00bb", command::ShowText{0, "FFFFFF", "hi"}},
      {"2#0#FFFFFF#\u20ac\u00e9\u20ac", command::ShowText{0, "FFFFFF", "\u00e9"}},
      {"2#0#FFFFFF#\u00e9\u00e9", command::ShowText{0, "FFFFFF", ""}},
  };
  // This only checks the parse. These spellings are not canonical, so writing them back would not
  // give the same line.
  for (const Tolerant& c : cases) {
    const Command parsed = ParseCommand(c.line);
    EXPECT_EQ(parsed, c.command) << "\"" << c.line << "\" parsed as " << CommandLine(parsed);
  }
}

// The canonical line of a value read from a tolerant spelling means the same value.
TEST(Commands, TheLineOfAParsedValueMeansTheSameValue) {
  // A mix of odd spellings, empty and unknown lines, negative, missing and non-numeric numbers,
  // and a hex number wider than 64 bits. Each is parsed once, then its canonical line must parse
  // back to the same value.
  const char* lines[] = {"4#7#3",         "200#5#0",      "249#258",          "249#x",
                         "255#88",        "abc",          "",                 "251",
                         "2#9#F#xa#bx",   "201#1#1#-5",   "248#-99999999999", "3#-1",
                         "250#1#-2#$FF",  "4#$FFFFFFFFFFFFFFFF"};
  for (const char* line : lines) {
    const Command parsed = ParseCommand(line);
    const std::string canonical = CommandLine(parsed);
    EXPECT_EQ(ParseCommand(canonical), parsed) << "\"" << line << "\" written as " << canonical;
  }
}

// The id is read like a number field: "$1F" reads 31, text after the number is ignored, no number
// reads 0, and 4294967297 (2^32 + 1) keeps its low 32 bits, giving 1. The prefix must match with
// exact case, and any other line gives nothing.
TEST(Commands, ReadTheImageConnectionsIdentification) {
  for (const int32_t id : {1, -42, 2147483647, -2147483647 - 1}) {
    EXPECT_EQ(ParseImageIdentification(message::ImageIdentification(id)), id);
  }
  EXPECT_EQ(ParseImageIdentification("IMG-MAGIC_Number:"), 0);
  EXPECT_EQ(ParseImageIdentification("IMG-MAGIC_Number: $1F tail"), 31);
  EXPECT_EQ(ParseImageIdentification("IMG-MAGIC_Number:4294967297"), 1);  // cut to 32 bits
  EXPECT_EQ(ParseImageIdentification("IMG-MAGIC_number:5"), std::nullopt);
  EXPECT_EQ(ParseImageIdentification("248#5"), std::nullopt);
  EXPECT_EQ(ParseImageIdentification(""), std::nullopt);
}

}  // namespace
