/*
 * Takes a wire line, parsed first, or a ready command value. If the client's key role may not run
 * it, it gets the incorrect-command reply; otherwise Carry handles it. Each Carry overload works
 * on the shared Dispatch bundle, changing the display through its procedures and filling the
 * DispatchResult the front acts on. Preview offers and fetches keep per-controller state in the
 * client's PreviewOffer, so a fetch only sends something after an ask has left an offer held.
 */
#include "server/dispatcher.h"

#include "protocol/replies.h"

namespace {

using message::CountdownAction;
using message::InfoItem;
using message::MachineAction;

// The flash colors of the effect commands.
constexpr std::string_view kFlashForeColor = "00FFFF";
constexpr std::string_view kFlashBackColor = "FF5555";
// The color the clock command shows the clock in.
constexpr std::string_view kClockColor = "FEFEFE";

// Bundles what one command works on; replies and other results collect in result, which the caller
// hands back by move.
struct Dispatch {
  CommandClient& client;
  DisplayContext& display;
  DispatchServices& services;
  DispatchResult result;

  void Reply(std::string_view text) { result.replies.emplace_back(text); }
};

// Offers the current preview. A controller that already has the current one is told so
// unless it forces the offer; one that was offered a preview and has not fetched it yet is
// offered the same bytes again, since that is what it will reserve room for.
void OfferPreview(Dispatch& d, bool force) {
  PreviewOffer& offer = d.client.preview;
  // A held offer takes precedence: while one is held the store is not read, and the same size is
  // offered again.
  if (!offer.offered) {
    PreviewStore& store = d.display.preview;
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    uint64_t generation = 0;
    {
      // Bytes and generation are read together under the store's lock so they belong to the same
      // frame.
      std::lock_guard<std::mutex> guard(store.lock);
      jpeg = store.jpeg;
      generation = store.generation;
    }
    // deliveredGeneration is empty until a first fetch, so a first ask is never answered as
    // unchanged. After generation 3 was fetched, an unforced ask while the store is still at 3
    // gets the unchanged reply.
    if (!force && offer.deliveredGeneration == generation) {
      d.Reply(kPreviewUnchangedReply);
      return;
    }
    // No frame yet, or an empty one, is answered as no preview and nothing is held.
    if (!jpeg || jpeg->empty()) {
      d.Reply(kPreviewNoneReply);
      return;
    }
    offer.offered = std::move(jpeg);
    offer.offeredGeneration = generation;
  }
  // The size comes from the held bytes, so repeated asks before a fetch name the same number.
  d.Reply(PreviewReadyReply(static_cast<int64_t>(offer.offered->size())));
}

// Sends the offered preview to the image connection of the same controller.
void FetchPreview(Dispatch& d) {
  PreviewOffer& offer = d.client.preview;
  // A fetch without a held offer sends nothing.
  if (!offer.offered) {
    d.Reply(kPreviewNoneReply);
    return;
  }
  std::optional<uint64_t> target;
  // Session id 0 means the controller never identified, so no lookup is made at all.
  if (d.client.sessionId != 0 && d.services.findImageConnection) {
    target = d.services.findImageConnection(d.client.sessionId, d.client.proof);
  }
  if (!target) {
    // The preview stays held: the controller identifies again and fetches it next time.
    d.Reply(kPreviewNoImageConnectionReply);
    return;
  }
  // The bytes move into the send, the offer is cleared and its generation recorded as delivered,
  // so the next unforced ask of the same frame is answered as unchanged.
  d.result.previewSend = PreviewSend{*target, std::move(offer.offered)};
  offer.offered.reset();
  offer.deliveredGeneration = offer.offeredGeneration;
}

// One procedure per command; each changes the display only through its procedures.
struct Carry {
  // One overload per command alternative, as std::visit needs a callable for each.
  Dispatch& d;

  void operator()(const command::Ping&) const { d.Reply(kPingReply); }

  void operator()(const command::ShowText& c) const {
    // New text stops the running clock and any blinking before it is drawn.
    d.display.clockRunning = 0;
    d.display.blinkMode = 0;
    ShowText(d.display, c.text, c.color, c.style);
  }

  void operator()(const command::ShowClock& c) const {
    DisplayContext& display = d.display;
    display.clockRunning = 0;
    display.blinkMode = 0;
    // The clock command also cancels any countdown before the clock is shown.
    CancelCountdown(display);
    ShowClock(display, false, kClockColor, c.kind);
  }

  void operator()(const command::CountdownStart& c) const {
    StartCountdown(d.display, c.minutes);
  }

  void operator()(const command::CountdownControl& c) const {
    switch (c.action) {
      case CountdownAction::Stop:
        StopCountdown(d.display);
        break;
      case CountdownAction::PauseResume:
        PauseCountdown(d.display);
        break;
      case CountdownAction::Hide:
        HideCountdown(d.display);
        break;
      case CountdownAction::Show:
        ShowCountdownAgain(d.display);
        break;
      case CountdownAction::Query:
        AdvanceCountdown(d.display);  // a countdown that reached zero since counts as finished
        d.Reply(d.display.countdown.Active() ? kCountdownActiveReply : kCountdownIdleReply);
        break;
    }
  }

  void operator()(const command::ShowPicture& c) const {
    d.display.clockRunning = 0;
    d.display.blinkMode = 0;
    // The clock and blink flags are cleared even when no picture is named; nothing else changes
    // then.
    if (!c.picture) return;
    // Every picture other than the logo is shown as the blank picture.
    const PictureId id = *c.picture == message::Picture::Logo ? PictureId::Logo : PictureId::Blank;
    ShowImage(d.display, id, c.stretch);
  }

  void operator()(const command::BlinkOn& c) const {
    // The interval is kept as a signed 16-bit value: 70000 becomes 4464.
    d.display.blinkInterval = static_cast<int16_t>(c.intervalMs);
    d.display.blinkMode = 1;
  }

  void operator()(const command::BlinkOff&) const {
    DisplayContext& display = d.display;
    // Switching off blinking that is not running changes nothing; otherwise one last BlinkStep
    // with true is taken before the mode is cleared.
    if (display.blinkMode == 0) return;
    BlinkStep(display, true);
    display.blinkMode = 0;
  }

  void operator()(const command::Flash& c) const {
    StartFlash(d.display, c.background ? kFlashBackground : kFlashForeground, kFlashForeColor,
               kFlashBackColor);
  }

  void operator()(const command::Identify& c) const { d.client.sessionId = c.sessionId; }

  void operator()(const command::SwitchScreen& c) const {
    // With no target the result carries kOtherScreenMode (0).
    d.result.screenMode = c.target ? static_cast<uint8_t>(*c.target) : kOtherScreenMode;
  }

  void operator()(const command::UploadAnnounce& c) const {
    d.Reply(d.client.upload.Announce(c.slot, c.size));
  }

  void operator()(const command::UploadStart& c) const { d.client.upload.StartBytes(c.slot); }

  void operator()(const command::SlotReset& c) const {
    d.services.media.ResetSlot(c.slot);
    // Code 1 makes the front write OK as well, even when the reset changed nothing.
    d.result.code = 1;
  }

  void operator()(const command::InfoQuery& c) const {
    switch (c.item) {
      case InfoItem::Version:
        d.Reply(ServerVersionReply());
        break;
      case InfoItem::BuildText:
        d.Reply(ServerBuildReply());
        break;
      case InfoItem::MachineText: {
        std::optional<std::string>& known = d.services.machineNameReply;
        // Until a name is known, a runMachine hook takes the request and answers the connection
        // later, so no reply is added here.
        if (!known && d.services.runMachine) {
          d.services.runMachine(MachineRequest::MachineName, d.client.connection);
          break;
        }
        const std::optional<std::string> reply =
            known ? known : MachineNameReply(d.services.programs);
        if (!reply) break;
        // A program that could not be started may start next time.
        if (*reply != kMachineTextFailedReply) known = reply;
        d.Reply(*reply);
        break;
      }
    }
  }

  void operator()(const command::PreviewAsk& c) const { OfferPreview(d, c.force); }

  void operator()(const command::PreviewFetch&) const { FetchPreview(d); }

  // Refusals are noted when a note hook exists and answered like an unknown command, leaving the
  // code at 0.
  void Refuse(std::string_view why) const {
    if (d.services.note) d.services.note(why);
    d.Reply(kIncorrectCommandReply);
  }

  void operator()(const command::Machine& c) const {
    switch (c.action) {
      case MachineAction::EndServer:
      case MachineAction::EndServerToo:
        // Both end-server actions share the remotekill switch; allowed, they end with code -1.
        if (!d.services.switches.remoteKill) {
          Refuse("Refused to end the server from a controller: remotekill is 0");
          break;
        }
        d.result.code = -1;
        break;
      case MachineAction::ShutDownMachine: {
        if (!d.services.switches.remotePowerOff) {
          Refuse("Refused to power the machine off from a controller: remotepoweroff is 0");
          break;
        }
        // With the hook, power-off runs beside the loop and this command adds no reply.
        if (d.services.runMachine) {
          d.services.runMachine(MachineRequest::PowerOff, d.client.connection);
          break;
        }
        // The direct run may reply, ask to end the server, both or neither.
        const PowerOffResult powerOff = PowerOff(d.services.programs);
        if (powerOff.reply) d.Reply(*powerOff.reply);
        if (powerOff.endServer) d.result.code = -1;
        break;
      }
    }
  }

  void operator()(const command::Ignored&) const {}

  void operator()(const command::Unrecognised&) const { d.Reply(kIncorrectCommandReply); }
};

}  // namespace

DispatchResult DispatchCommand(const Command& command, CommandClient& client,
                               DisplayContext& display, DispatchServices& services) {
  Dispatch d{client, display, services, {}};
  // The role check comes before the visit, so a refused command touches neither display nor client
  // state.
  if (!RoleMayRun(RoleOf(client.proof), command)) {
    d.Reply(kIncorrectCommandReply);
    return std::move(d.result);
  }
  std::visit(Carry{d}, command);
  return std::move(d.result);
}

DispatchResult DispatchCommand(std::string_view line, CommandClient& client,
                               DisplayContext& display, DispatchServices& services) {
  // The parsed line is handled exactly like a ready command value, role check included.
  return DispatchCommand(ParseCommand(line), client, display, services);
}
