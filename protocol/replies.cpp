/*
 * Builds the server's reply texts the same way the command builders do, and converts one reply
 * line into the Reply variant and back. ParseReply reads field 1 as the code, then either decides
 * directly or hands off to a per-command parser that switches on field 2. Anything unrecognised
 * falls back to OtherStep, UnknownCode or NoCode, so no input fails. ReplyLine visits the variant
 * with LineOf and prints a text that ParseReply turns back into the same value. Field splitting
 * and number reading come from the fields.h helpers.
 */
#include "protocol/replies.h"

#include "protocol/command_code.h"
#include "protocol/fields.h"
#include "protocol/messages.h"

namespace {

using message::Code;
using message::PreviewStep;
using message::UploadStep;

std::string Number(int64_t value) { return std::to_string(value); }

// The reply's code and its fields, joined by the field separator.
template <typename... Fields>
std::string Line(int64_t code, const Fields&... fields) {
  std::string line = Number(code);
  ((line += kFieldSeparator, line += fields), ...);
  return line;
}

std::string Line(CommandCode code, const auto&... fields) { return Line(Code(code), fields...); }

}  // namespace

std::string UploadReadyReply(int64_t size) {
  return Line(CommandCode::UploadCommand, Number(Code(UploadStep::Ready)), Number(size));
}

// Count comes before slot, unlike UploadAnnounce's slot-then-size order: (51234, 3) gives
// "250#4#51234#3".
std::string UploadDoneReply(int64_t count, int64_t slot) {
  return Line(CommandCode::UploadCommand, Number(Code(UploadStep::Done)), Number(count),
              Number(slot));
}

std::string VersionReply(int64_t version) {
  return Line(CommandCode::InfoCommand, Number(Code(message::InfoItem::Version)),
              Number(version));
}

std::string BuildTextReply(std::string_view buildText) {
  return Line(CommandCode::InfoCommand, Number(Code(message::InfoItem::BuildText)), buildText);
}

std::string MachineTextReply(std::string_view machineText) {
  return Line(CommandCode::InfoCommand, Number(Code(message::InfoItem::MachineText)),
              machineText);
}

std::string PreviewReadyReply(int64_t size) {
  return Line(CommandCode::PreviewCommand, Number(Code(PreviewStep::Ready)), Number(size));
}

std::string CountdownStateReply(int64_t state) {
  // The literal "0" in field 2 matches kCountdownActiveReply and kCountdownIdleReply, so
  // CountdownStateReply(1) equals the active constant.
  return Line(CommandCode::CountdownCommand, "0", Number(state));
}

std::string ShutdownReply(bool accepted) {
  return Line(CommandCode::MachineCommand, Number(Code(message::MachineAction::ShutDownMachine)),
              Number(accepted ? message::kShutdownAccepted : 0));
}

// Appends LF CR, the reverse of the controller's CR LF. OK and KILL texts already end in LF CR and
// get it a second time here.
std::string FrameReply(std::string_view replyText) {
  std::string text;
  text.reserve(replyText.size() + kServerLineEnd.size());
  text.append(replyText).append(kServerLineEnd);
  return text;
}

namespace {

Reply ParseUploadReply(std::string_view line) {
  // A missing or non-numeric field reads as 0, so "250" and "250#x" both land on Failed. A missing
  // field 3 or 4 also reads as 0: "250#4#10" gives UploadDone{10, 0}.
  switch (const int64_t step = NumberField(line, 2)) {
    case Code(UploadStep::Ready):
      return reply::UploadReady{NumberField(line, 3)};
    case Code(UploadStep::Done):
      return reply::UploadDone{NumberField(line, 3), NumberField(line, 4)};
    case Code(UploadStep::Failed):
      return reply::UploadFailed{};
    default:
      return reply::OtherStep{Code(CommandCode::UploadCommand), step};
  }
}

Reply ParseInfoReply(std::string_view line) {
  using message::InfoItem;
  // The text fields stop at the next separator and are empty when absent: "253#2#5-44#more" gives
  // "5-44", and "253#4" gives an empty machine text.
  switch (const int64_t item = NumberField(line, 2)) {
    case Code(InfoItem::Version):
      return reply::Version{NumberField(line, 3)};
    case Code(InfoItem::BuildText):
      return reply::BuildText{std::string(Field(line, 3))};
    case Code(InfoItem::MachineText):
      return reply::MachineText{std::string(Field(line, 3))};
    default:
      return reply::OtherStep{Code(CommandCode::InfoCommand), item};
  }
}

Reply ParsePreviewReply(std::string_view line) {
  // Ask and Fetch are controller steps, so a reply carrying them, such as "254#1", becomes
  // OtherStep. Because None is 0, a bare "254" reads as PreviewNone.
  switch (const int64_t step = NumberField(line, 2)) {
    case Code(PreviewStep::Ready):
      return reply::PreviewReady{NumberField(line, 3)};
    case Code(PreviewStep::None):
      return reply::PreviewNone{};
    case Code(PreviewStep::Unchanged):
      return reply::PreviewUnchanged{};
    case Code(PreviewStep::NoImageConnection):
      return reply::PreviewNoImageConnection{};
    default:
      return reply::OtherStep{Code(CommandCode::PreviewCommand), step};
  }
}

Reply ParseMachineReply(std::string_view line) {
  const int64_t step = NumberField(line, 2);
  // Only the shutdown step is recognised. The answer counts as accepted only when field 3 is
  // exactly kShutdownAccepted, so "255#89#2" reads as refused.
  if (step == Code(message::MachineAction::ShutDownMachine)) {
    return reply::Shutdown{NumberField(line, 3) == message::kShutdownAccepted};
  }
  return reply::OtherStep{Code(CommandCode::MachineCommand), step};
}

}  // namespace

Reply ParseReply(std::string_view line) {
  // A line without a numeric code is compared whole with OK and KILL, so "OK2", "abc#1" and the
  // empty line all give NoCode.
  if (!FieldIsNumeric(line, 1)) {
    if (line == kOkLine) return reply::Ok{};
    if (line == kKillLine) return reply::Kill{};
    return reply::NoCode{};
  }
  // The tests show that other spellings of the code are accepted: "+4" reads as 4, "$FA" as 250,
  // and "-4" becomes UnknownCode{-4}.
  switch (const int64_t code = NumberField(line, 1)) {
    case kIncorrectCommandCode:
      return reply::IncorrectCommand{};
    case Code(CommandCode::PingCommand):
      // Anything after the code is ignored: "1#anything" is a Ping.
      return reply::Ping{};
    case Code(CommandCode::CountdownCommand):
      // Field 2 is ignored and the state comes from field 3: "+4#9#7" gives 7, which prints back
      // as "4#0#7".
      return reply::CountdownState{NumberField(line, 3)};
    case Code(CommandCode::UploadCommand):
      return ParseUploadReply(line);
    case Code(CommandCode::InfoCommand):
      return ParseInfoReply(line);
    case Code(CommandCode::PreviewCommand):
      return ParsePreviewReply(line);
    case Code(CommandCode::MachineCommand):
      return ParseMachineReply(line);
    default:
      return reply::UnknownCode{code};
  }
}

namespace {

// Provides one overload per Reply alternative; std::visit does not compile unless every
// alternative is handled, so a new alternative needs an overload here. Fixed replies print their
// canonical constant, so "250#x" prints back as "250#0".
struct LineOf {
  std::string operator()(const reply::Ping&) const { return std::string(kPingReply); }
  std::string operator()(const reply::CountdownState& r) const {
    return CountdownStateReply(r.state);
  }
  std::string operator()(const reply::UploadReady& r) const { return UploadReadyReply(r.size); }
  std::string operator()(const reply::UploadDone& r) const {
    return UploadDoneReply(r.count, r.slot);
  }
  std::string operator()(const reply::UploadFailed&) const {
    return std::string(kUploadFailedReply);
  }
  std::string operator()(const reply::Version& r) const { return VersionReply(r.version); }
  std::string operator()(const reply::BuildText& r) const { return BuildTextReply(r.text); }
  std::string operator()(const reply::MachineText& r) const { return MachineTextReply(r.text); }
  std::string operator()(const reply::PreviewReady& r) const {
    return PreviewReadyReply(r.size);
  }
  std::string operator()(const reply::PreviewNone&) const {
    return std::string(kPreviewNoneReply);
  }
  std::string operator()(const reply::PreviewUnchanged&) const {
    return std::string(kPreviewUnchangedReply);
  }
  std::string operator()(const reply::PreviewNoImageConnection&) const {
    return std::string(kPreviewNoImageConnectionReply);
  }
  std::string operator()(const reply::Shutdown& r) const { return ShutdownReply(r.accepted); }
  std::string operator()(const reply::Ok&) const { return std::string(kOkLine); }
  std::string operator()(const reply::Kill&) const { return std::string(kKillLine); }
  std::string operator()(const reply::IncorrectCommand&) const {
    return std::string(kIncorrectCommandReply);
  }
  // UnknownCode prints as its bare code, and OtherStep as code and step with any later fields
  // dropped. Both parse back to the same value.
  std::string operator()(const reply::UnknownCode& r) const { return Line(r.code); }
  std::string operator()(const reply::OtherStep& r) const { return Line(r.code, Number(r.step)); }
  // An empty line, which ParseReply reads as NoCode again.
  std::string operator()(const reply::NoCode&) const { return {}; }
};

}  // namespace

std::string ReplyLine(const Reply& reply) { return std::visit(LineOf{}, reply); }
