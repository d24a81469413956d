/*
 * Builds each command line the controller sends as text: a decimal command code, then its fields
 * joined by '#', with no line end. WithLineEnd adds the controller's CR LF as a separate step.
 * Every builder except ImageIdentification goes through Line, which turns enum sub-codes into
 * decimal with Code and Number, so the field order passed to Line fixes the message's shape. Text
 * is the only builder that rewrites its content.
 */
#include "protocol/messages.h"

#include "protocol/command_code.h"
#include "protocol/replies.h"

namespace message {

namespace {

// Plain decimal with a leading minus for negatives and no padding, e.g. -42 gives "-42".
std::string Number(int64_t value) { return std::to_string(value); }

// The command's code and its fields, joined by the field separator.
template <typename... Fields>
std::string Line(CommandCode code, const Fields&... fields) {
  // The fold appends '#' and then each field, in argument order; with no fields the line is the
  // bare code, so Ping gives "1". Each field must be appendable to std::string: a string,
  // string_view or char pointer.
  std::string line = Number(Code(code));
  ((line += '#', line += fields), ...);
  return line;
}

}  // namespace

std::string Identify(int32_t sessionId) {
  return Line(CommandCode::IdentifyCommand, Number(sessionId));
}

std::string ImageIdentification(int32_t sessionId) {
  // No command code and no separator: the id follows the prefix directly, so INT32_MIN gives the
  // prefix then "-2147483648".
  return std::string(kImageIdentificationPrefix) + Number(sessionId);
}

std::string InfoQuery(InfoItem item) { return Line(CommandCode::InfoCommand, Number(Code(item))); }

std::string PreviewAsk(bool force) {
  const std::string ask = Number(Code(PreviewStep::Ask));
  // Only the forced form has a third field; the unforced form ends after the step, as "254#1".
  return force ? Line(CommandCode::PreviewCommand, ask, Number(kForcePreview))
               : Line(CommandCode::PreviewCommand, ask);
}

std::string PreviewFetch() {
  return Line(CommandCode::PreviewCommand, Number(Code(PreviewStep::Fetch)));
}

std::string CountdownQuery() { return Countdown(CountdownAction::Query); }

std::string Countdown(CountdownAction action) {
  // Actions go in field 3 behind a literal "0" in field 2, e.g. Query gives "4#0#10";
  // CountdownStart instead puts the minutes in field 2.
  return Line(CommandCode::CountdownCommand, "0", Number(Code(action)));
}

std::string CountdownStart(int64_t minutes) {
  return Line(CommandCode::CountdownCommand, Number(minutes));
}

std::string Text(std::string_view color, std::string_view text, int64_t style) {
  // The style comes before the color, and the color is appended as given, without any check.
  std::string line = Line(CommandCode::TextCommand, Number(style), color);
  line.append("#\"");
  for (const char c : text) {
    // LF becomes the two characters backslash and n, and CR is dropped, so "one\r\ntwo\r" gives
    // one\ntwo. Every other character, quotation marks included, is copied unchanged.
    if (c == '\n') {
      line.append("\\n");
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  line.push_back('"');
  return line;
}

std::string Clock(ClockKind kind) { return Line(CommandCode::ClockCommand, Number(Code(kind))); }

std::string ShowPicture(Picture picture, int64_t stretch) {
  return Line(CommandCode::PictureCommand, Number(Code(picture)), Number(stretch));
}

std::string BlinkOn(int64_t intervalMs) {
  // Field 3 is the on flag and field 4 the interval; the default gives "201#1#1#600". BlinkOff
  // sends "0" there and has no interval.
  return Line(CommandCode::EffectCommand, Number(Code(Effect::Blink)), Number(kBlinkOn),
              Number(intervalMs));
}

std::string BlinkOff() {
  return Line(CommandCode::EffectCommand, Number(Code(Effect::Blink)), "0");
}

std::string FlashBackground() {
  return Line(CommandCode::EffectCommand, Number(Code(Effect::FlashBackground)));
}

std::string FlashText() { return Line(CommandCode::EffectCommand, Number(Code(Effect::FlashText))); }

std::string ScreenMode(ScreenTarget target) {
  return Line(CommandCode::ScreenModeCommand, Number(Code(target)));
}

std::string UploadAnnounce(int64_t slot, int64_t size) {
  // The slot comes before the size, e.g. slot 3 and size 51234 give "250#1#3#51234".
  return Line(CommandCode::UploadCommand, Number(Code(UploadStep::Announce)), Number(slot),
              Number(size));
}

std::string UploadStart(int64_t slot) {
  return Line(CommandCode::UploadCommand, Number(Code(UploadStep::Start)), Number(slot));
}

std::string SlotReset(int64_t slot) {
  return Line(CommandCode::UploadCommand, Number(Code(UploadStep::ResetSlot)), Number(slot));
}

std::string Machine(MachineAction action) {
  return Line(CommandCode::MachineCommand, Number(Code(action)));
}

std::string Ping() { return Line(CommandCode::PingCommand); }

std::string WithLineEnd(std::string_view text) {
  std::string line;
  // Reserving the exact final size means the two appends never reallocate.
  line.reserve(text.size() + kControllerLineEnd.size());
  line.append(text).append(kControllerLineEnd);
  return line;
}

}  // namespace message
