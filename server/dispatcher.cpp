#include "server/dispatcher.h"

#include "base/number_text.h"
#include "protocol/command_code.h"
#include "protocol/fields.h"
#include "protocol/replies.h"

namespace {

struct Dispatch {
  std::string_view line;
  CommandClient& client;
  DisplayContext& display;
  DispatchServices& services;
  DispatchResult result;

  int64_t Number(size_t field) const { return NumberField(line, field); }
  void Reply(std::string_view text) { result.replies.emplace_back(text); }
};

void Ping(Dispatch& d) { d.Reply(kPingReply); }

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The quoted text is everything after the third "#", so that a text may itself contain "#";
// the first and the last character are its quotation marks. The line is UTF-8 here, and a
// peer may put any character where a quotation mark belongs, so whole characters are
// dropped: cutting one byte of a wider character would leave broken UTF-8 on the display.
std::string_view QuotedText(std::string_view line) {
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t separator = line.find(kFieldSeparator, start);
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
  const std::string_view quoted = line.substr(start);
  if (quoted.empty()) return {};
  size_t open = 1;
  while (open < quoted.size() && IsContinuationByte(quoted[open])) ++open;
  size_t close = 1;
  while (close < quoted.size() && IsContinuationByte(quoted[quoted.size() - close])) ++close;
  if (open + close >= quoted.size()) return {};
  return quoted.substr(open, quoted.size() - open - close);
}

void Text(Dispatch& d) {
  d.display.clockRunning = 0;
  d.display.blinkMode = 0;
  ShowText(d.display, QuotedText(d.line), Field(d.line, 3), d.Number(2));
}

void ShowClockCommand(Dispatch& d) {
  DisplayContext& display = d.display;
  display.clockRunning = 0;
  display.blinkMode = 0;
  CancelCountdown(display);
  ShowClock(display, false, "FEFEFE", d.Number(2));
}

void Countdown(Dispatch& d) {
  switch (d.Number(3)) {
    case 1:
      StopCountdown(d.display);
      break;
    case 2:
      PauseCountdown(d.display);
      break;
    case 3:
      HideCountdown(d.display);
      break;
    case 4:
      ShowCountdownAgain(d.display);
      break;
    case 10:
      AdvanceCountdown(d.display);  // a countdown that reached zero since counts as finished
      d.Reply(d.display.countdown.Active() ? kCountdownActiveReply : kCountdownIdleReply);
      break;
    default:
      StartCountdown(d.display, d.Number(2));
      break;
  }
}

void Picture(Dispatch& d) {
  d.display.clockRunning = 0;
  d.display.blinkMode = 0;
  const int64_t which = d.Number(2);
  if (which == 0) ShowImage(d.display, PictureId::Logo, d.Number(3));
  if (which == 1) ShowImage(d.display, PictureId::Blank, d.Number(3));
}

void Effect(Dispatch& d) {
  DisplayContext& display = d.display;
  switch (d.Number(2)) {
    case 1:
      if (d.Number(3) == 1) {
        display.blinkInterval = static_cast<int16_t>(d.Number(4));
        display.blinkMode = 1;
      } else if (display.blinkMode != 0) {
        BlinkStep(display, true);
        display.blinkMode = 0;
      }
      break;
    case 3:
      StartFlash(display, 1, "00FFFF", "FF5555");
      break;
    case 4:
      StartFlash(display, 2, "00FFFF", "FF5555");
      break;
    default:
      break;
  }
}

void Identify(Dispatch& d) {
  d.client.sessionId = static_cast<int32_t>(NumberFromText(Field(d.line, 2).substr(0, 14)));
}

void ScreenMode(Dispatch& d) { d.result.screenMode = static_cast<uint8_t>(d.Number(2)); }

void Upload(Dispatch& d) {
  switch (d.Number(2)) {
    case 1:
      d.Reply(d.client.upload.Announce(d.Number(3), d.Number(4)));
      break;
    case 3:
      d.client.upload.StartBytes(d.Number(3));
      break;
    case 10:
      d.services.media.ResetSlot(d.Number(3));
      d.result.code = 1;
      break;
    default:
      d.Reply(kIncorrectCommandReply);
      break;
  }
}

void Ignore(Dispatch&) {}

void Info(Dispatch& d) {
  switch (d.Number(2)) {
    case 1:
      d.Reply(ServerVersionReply());
      break;
    case 2:
      d.Reply(ServerBuildReply());
      break;
    case 4: {
      std::optional<std::string>& known = d.services.machineNameReply;
      const std::optional<std::string> reply =
          known ? known : MachineNameReply(d.services.programs);
      if (!reply) break;
      // A program that could not be started may start next time.
      if (*reply != kMachineTextFailedReply) known = reply;
      d.Reply(*reply);
      break;
    }
    default:
      break;
  }
}

// Offers the current preview. A controller that already has the current one is told so
// unless it forces the offer; one that was offered a preview and has not fetched it yet is
// offered the same bytes again, since that is what it will reserve room for.
void OfferPreview(Dispatch& d) {
  PreviewOffer& offer = d.client.preview;
  if (!offer.offered) {
    PreviewStore& store = d.display.preview;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> guard(store.lock);
      jpeg = store.jpeg;
      generation = store.generation;
    }
    const bool force = d.Number(3) == 1;
    if (!force && offer.deliveredGeneration == generation) {
      d.Reply(kPreviewUnchangedReply);
      return;
    }
    if (!jpeg || jpeg->empty()) {
      d.Reply(kPreviewNoneReply);
      return;
    }
    offer.offered = std::move(jpeg);
    offer.offeredGeneration = generation;
  }
  d.Reply(PreviewReadyReply(static_cast<int64_t>(offer.offered->size())));
}

// Sends the offered preview to the image connection of the same controller.
void FetchPreview(Dispatch& d) {
  PreviewOffer& offer = d.client.preview;
  if (!offer.offered) {
    d.Reply(kPreviewNoneReply);
    return;
  }
  std::optional<uint64_t> target;
  if (d.client.sessionId != 0 && d.services.findImageConnection) {
    target = d.services.findImageConnection(d.client.sessionId);
  }
  if (!target) {
    // The preview stays held: the controller identifies again and fetches it next time.
    d.Reply(kPreviewNoImageConnectionReply);
    return;
  }
  d.result.previewSend = PreviewSend{*target, std::move(offer.offered)};
  offer.offered.reset();
  offer.deliveredGeneration = offer.offeredGeneration;
}

void Preview(Dispatch& d) {
  switch (d.Number(2)) {
    case 1:
      OfferPreview(d);
      break;
    case 3:
      FetchPreview(d);
      break;
    default:
      d.Reply(kIncorrectCommandReply);
      break;
  }
}

void Machine(Dispatch& d) {
  switch (d.Number(2)) {
    case 1:
    case 88:
      d.result.code = -1;
      break;
    case 89: {
      const PowerOffResult powerOff = PowerOff(d.services.programs);
      if (powerOff.reply) d.Reply(*powerOff.reply);
      if (powerOff.endServer) d.result.code = -1;
      break;
    }
    default:
      d.Reply(kIncorrectCommandReply);
      break;
  }
}

struct CommandRow {
  int code;
  void (*handler)(Dispatch&);
};

constexpr int Code(CommandCode code) { return static_cast<int>(code); }

// Tested in this order.
constexpr CommandRow kCommands[] = {
    {Code(CommandCode::PingCommand), Ping},
    {Code(CommandCode::TextCommand), Text},
    {Code(CommandCode::ClockCommand), ShowClockCommand},
    {Code(CommandCode::CountdownCommand), Countdown},
    {Code(CommandCode::PictureCommand), Picture},
    {Code(CommandCode::EffectCommand), Effect},
    {Code(CommandCode::IdentifyCommand), Identify},
    {Code(CommandCode::ScreenModeCommand), ScreenMode},
    {Code(CommandCode::UploadCommand), Upload},
    {251, Ignore},
    {252, Ignore},
    {Code(CommandCode::InfoCommand), Info},
    {Code(CommandCode::PreviewCommand), Preview},
    {Code(CommandCode::MachineCommand), Machine},
};

}  // namespace

DispatchResult DispatchCommand(std::string_view line, CommandClient& client,
                               DisplayContext& display, DispatchServices& services) {
  Dispatch d{line, client, display, services, {}};
  if (line.empty()) return d.result;
  const int64_t code = d.Number(1);
  for (const CommandRow& row : kCommands) {
    if (row.code == code) {
      row.handler(d);
      return d.result;
    }
  }
  d.Reply(kIncorrectCommandReply);
  return d.result;
}
