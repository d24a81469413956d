/*
 * Converts between command lines and the Command variant. ParseCommand reads the code in field 1
 * and, for codes that have sub-commands, hands the line to a parser that switches on field 2 or 3.
 * A code it does not know gives Unrecognised, while an empty line or a reserved code gives
 * Ignored. CommandLine goes the other way through the LineOf visitor, building each line with the
 * message builders the controller sends with, so a parsed command can be written out again.
 * ParseImageIdentification reads the identification line of the image port.
 */
#include "protocol/commands.h"

#include "base/number_text.h"
#include "protocol/command_code.h"
#include "protocol/fields.h"
#include "protocol/replies.h"

namespace {

using message::Code;

// Any number but those of the logo and the blank picture.
constexpr int64_t kNoSuchPicture = -1;
// The identification reads this many characters of its number, so that an overlong number
// is cut the same way on every server.
constexpr size_t kSessionIdDigits = 14;

// UTF-8 continuation bytes have the form 10xxxxxx; masking with 0xC0 keeps only the top two bits
// for the test.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The quoted text is everything after the third "#", so that a text may itself contain "#";
// the first and the last character are its quotation marks. The line is UTF-8 here, and a
// peer may put any character where a quotation mark belongs, so whole characters are
// dropped: cutting one byte of a wider character would leave broken UTF-8 on the display.
std::string_view QuotedText(std::string_view line) {
  // Finds the third separator; with fewer than three, the text is empty.
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t separator = line.find(kFieldSeparator, start);
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
  const std::string_view quoted = line.substr(start);
  if (quoted.empty()) return {};
  // `open` counts the bytes of the first character: one, plus each continuation byte after it.
  size_t open = 1;
  while (open < quoted.size() && IsContinuationByte(quoted[open])) ++open;
  // `close` counts the bytes of the last character, walking back over continuation bytes to its
  // lead byte.
  size_t close = 1;
  while (close < quoted.size() && IsContinuationByte(quoted[quoted.size() - close])) ++close;
  // Example: a quoted part of bytes C2 AB 'H' 'i' C2 BB gives open 2, close 2 and "Hi"; two plain
  // quotation marks give 1 + 1 >= 2, so the text is empty.
  if (open + close >= quoted.size()) return {};
  return quoted.substr(open, quoted.size() - open - close);
}

Command ParseCountdown(std::string_view line) {
  using message::CountdownAction;
  // Field 3 holds the action; only the five named actions give CountdownControl.
  switch (const int64_t action = NumberField(line, 3)) {
    case Code(CountdownAction::Stop):
    case Code(CountdownAction::PauseResume):
    case Code(CountdownAction::Hide):
    case Code(CountdownAction::Show):
    case Code(CountdownAction::Query):
      return command::CountdownControl{static_cast<CountdownAction>(action)};
    default:  // a missing action too: field 2 is the length of a new countdown
      return command::CountdownStart{NumberField(line, 2)};
  }
}

Command ParsePicture(std::string_view line) {
  // Field 3 is passed on as the stretch value; the picture stays empty unless field 2 names the
  // logo or the blank picture.
  command::ShowPicture show{std::nullopt, NumberField(line, 3)};
  switch (NumberField(line, 2)) {
    case Code(message::Picture::Logo):
      show.picture = message::Picture::Logo;
      break;
    case Code(message::Picture::Blank):
      show.picture = message::Picture::Blank;
      break;
    default:
      break;
  }
  return show;
}

Command ParseEffect(std::string_view line) {
  switch (NumberField(line, 2)) {
    case Code(message::Effect::Blink):
      // Field 3 equal to kBlinkOn starts blinking with the interval in field 4; any other value in
      // field 3 stops it.
      if (NumberField(line, 3) == message::kBlinkOn) return command::BlinkOn{NumberField(line, 4)};
      return command::BlinkOff{};
    case Code(message::Effect::FlashText):
      return command::Flash{false};
    case Code(message::Effect::FlashBackground):
      return command::Flash{true};
    default:
      // Unknown effects are Ignored rather than Unrecognised, so CommandLine writes nothing for
      // them.
      return command::Ignored{};
  }
}

Command ParseScreenMode(std::string_view line) {
  // The target is read as an 8-bit number, so 258 asks for the full screen like 2.
  switch (static_cast<uint8_t>(NumberField(line, 2))) {
    case Code(message::ScreenTarget::Window):
      return command::SwitchScreen{message::ScreenTarget::Window};
    case Code(message::ScreenTarget::FullScreen):
      return command::SwitchScreen{message::ScreenTarget::FullScreen};
    default:
      // Any other target leaves the target empty, which CommandLine writes as 0.
      return command::SwitchScreen{};
  }
}

Command ParseUpload(std::string_view line) {
  using message::UploadStep;
  // The slot is field 3 for every step; only an announcement adds the size from field 4.
  const int64_t slot = NumberField(line, 3);
  switch (NumberField(line, 2)) {
    case Code(UploadStep::Announce):
      return command::UploadAnnounce{slot, NumberField(line, 4)};
    case Code(UploadStep::Start):
      return command::UploadStart{slot};
    case Code(UploadStep::ResetSlot):
      return command::SlotReset{slot};
    default:
      // Unrecognised, unlike Ignored, turns back into the line "0" in CommandLine.
      return command::Unrecognised{};
  }
}

Command ParseInfo(std::string_view line) {
  using message::InfoItem;
  switch (const int64_t item = NumberField(line, 2)) {
    case Code(InfoItem::Version):
    case Code(InfoItem::BuildText):
    case Code(InfoItem::MachineText):
      return command::InfoQuery{static_cast<InfoItem>(item)};
    default:
      return command::Ignored{};
  }
}

Command ParsePreview(std::string_view line) {
  switch (NumberField(line, 2)) {
    case Code(message::PreviewStep::Ask):
      // Field 3 equal to kForcePreview asks for a forced preview; any other value asks for a plain
      // one.
      return command::PreviewAsk{NumberField(line, 3) == message::kForcePreview};
    case Code(message::PreviewStep::Fetch):
      return command::PreviewFetch{};
    default:
      return command::Unrecognised{};
  }
}

Command ParseMachine(std::string_view line) {
  using message::MachineAction;
  switch (NumberField(line, 2)) {
    case Code(MachineAction::EndServer):
    case Code(MachineAction::EndServerToo):
      // Both end codes become EndServer, so CommandLine writes EndServer's code back for either of
      // them.
      return command::Machine{MachineAction::EndServer};
    case Code(MachineAction::ShutDownMachine):
      return command::Machine{MachineAction::ShutDownMachine};
    default:
      return command::Unrecognised{};
  }
}

}  // namespace

Command ParseCommand(std::string_view line) {
  // Checked first, so an empty line gives Ignored before any field is read.
  if (line.empty()) return command::Ignored{};
  const int64_t code = NumberField(line, 1);
  switch (code) {
    case Code(CommandCode::PingCommand):
      return command::Ping{};
    case Code(CommandCode::TextCommand):
      // Field 2 is the colour and field 3 the style, kept as text; the shown text comes from
      // QuotedText.
      return command::ShowText{NumberField(line, 2), std::string(Field(line, 3)),
                               std::string(QuotedText(line))};
    case Code(CommandCode::ClockCommand):
      return command::ShowClock{NumberField(line, 2)};
    case Code(CommandCode::CountdownCommand):
      return ParseCountdown(line);
    case Code(CommandCode::PictureCommand):
      return ParsePicture(line);
    case Code(CommandCode::EffectCommand):
      return ParseEffect(line);
    case Code(CommandCode::IdentifyCommand):
      return command::Identify{
          static_cast<int32_t>(NumberFromText(Field(line, 2).substr(0, kSessionIdDigits)))};
    case Code(CommandCode::ScreenModeCommand):
      return ParseScreenMode(line);
    case Code(CommandCode::UploadCommand):
      return ParseUpload(line);
    // Array elements are constants, so the reserved codes can serve as case labels.
    case kReservedCodes[0]:
    case kReservedCodes[1]:
      return command::Ignored{};
    case Code(CommandCode::InfoCommand):
      return ParseInfo(line);
    case Code(CommandCode::PreviewCommand):
      return ParsePreview(line);
    case Code(CommandCode::MachineCommand):
      return ParseMachine(line);
    default:
      return command::Unrecognised{};
  }
}

namespace {

// One line per value, from the builders the controller sends with.
struct LineOf {
  // std::visit needs one overload for each alternative of Command, so a new command kind needs one
  // here too.
  std::string operator()(const command::Ping&) const { return message::Ping(); }
  std::string operator()(const command::ShowText& c) const {
    return message::Text(c.color, c.text, c.style);
  }
  std::string operator()(const command::ShowClock& c) const {
    // Any kind is carried, not only those of message::Clock.
    return std::to_string(Code(CommandCode::ClockCommand)) + kFieldSeparator +
           std::to_string(c.kind);
  }
  std::string operator()(const command::CountdownStart& c) const {
    return message::CountdownStart(c.minutes);
  }
  std::string operator()(const command::CountdownControl& c) const {
    return message::Countdown(c.action);
  }
  std::string operator()(const command::ShowPicture& c) const {
    if (c.picture) return message::ShowPicture(*c.picture, c.stretch);
    // Without a picture, kNoSuchPicture is written, so the line parses back to an empty picture.
    return message::ShowPicture(static_cast<message::Picture>(kNoSuchPicture), c.stretch);
  }
  std::string operator()(const command::BlinkOn& c) const { return message::BlinkOn(c.intervalMs); }
  std::string operator()(const command::BlinkOff&) const { return message::BlinkOff(); }
  std::string operator()(const command::Flash& c) const {
    return c.background ? message::FlashBackground() : message::FlashText();
  }
  std::string operator()(const command::Identify& c) const {
    return message::Identify(c.sessionId);
  }
  std::string operator()(const command::SwitchScreen& c) const {
    // 0 is neither output, so the server switches to the other one.
    return message::ScreenMode(c.target.value_or(static_cast<message::ScreenTarget>(0)));
  }
  std::string operator()(const command::UploadAnnounce& c) const {
    return message::UploadAnnounce(c.slot, c.size);
  }
  std::string operator()(const command::UploadStart& c) const {
    return message::UploadStart(c.slot);
  }
  std::string operator()(const command::SlotReset& c) const { return message::SlotReset(c.slot); }
  std::string operator()(const command::InfoQuery& c) const { return message::InfoQuery(c.item); }
  std::string operator()(const command::PreviewAsk& c) const {
    return message::PreviewAsk(c.force);
  }
  std::string operator()(const command::PreviewFetch&) const { return message::PreviewFetch(); }
  std::string operator()(const command::Machine& c) const { return message::Machine(c.action); }
  // Ignored gives an empty line, which ParseCommand reads back as Ignored.
  std::string operator()(const command::Ignored&) const { return {}; }
  std::string operator()(const command::Unrecognised&) const {
    return std::to_string(kIncorrectCommandCode);  // code 0 is no command
  }
};

}  // namespace

std::string CommandLine(const Command& command) { return std::visit(LineOf{}, command); }

std::optional<int32_t> ParseImageIdentification(std::string_view line) {
  // A line without the prefix gives nothing; after the prefix, the whole rest is read as the
  // number and narrowed to 32 bits.
  if (!line.starts_with(kImageIdentificationPrefix)) return std::nullopt;
  return static_cast<int32_t>(NumberFromText(line.substr(kImageIdentificationPrefix.size())));
}
