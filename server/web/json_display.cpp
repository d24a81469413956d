/*
 * Carries out parsed JSON commands on the live display and reads the display back into the report
 * the JSON fronts send. CarryJsonCommand first applies the countdown-state and machine-switch
 * checks, then sends each command line through DispatchCommand in order, handing screen-mode
 * changes and quit requests to the front's hooks. ReportDisplay copies the display's fields into a
 * DisplayReport. Each function reads the countdown state only after AdvanceCountdown has brought
 * it up to date.
 */
#include "server/web/json_display.h"

#include <cstdlib>

#include "protocol/replies.h"
#include "server/clock_countdown.h"
#include "server/machine.h"

namespace {

// Takes the number after the last '#' of the version reply, so a reply ending in "#12" gives 12.
// With no '#', rfind gives npos and npos + 1 wraps to 0, so atoi reads the whole reply; text that
// does not start with digits gives 0.
int VersionNumber() {
  const std::string reply = ServerVersionReply();  // "253#1#" + version
  return std::atoi(reply.c_str() + reply.rfind('#') + 1);
}

}  // namespace

JsonCarryAnswer CarryJsonCommand(const JsonCommand& command, CommandClient& client,
                                 DisplayContext& display, DispatchServices& services,
                                 const JsonCarryHooks& hooks, std::string_view front,
                                 int64_t startedAgoMs) {
  using Requires = JsonCommand::Requires;
  // A failed state check answers 409 before any line is dispatched.
  if (command.requires_ != Requires::Nothing) {
    AdvanceCountdown(display);
    const uint8_t state = display.countdown.state;
    if (command.requires_ == Requires::CountdownRunning && state != CountdownState::Running) {
      return {409, "the countdown is not running"};
    }
    if (command.requires_ == Requires::CountdownPaused && state != CountdownState::Paused) {
      return {409, "the countdown is not paused"};
    }
  }
  // The kill line as first line selects the remoteKill switch, any other machine command
  // remotePowerOff; a refusal answers 403 and dispatches nothing.
  if (command.machine) {
    const bool isKill = command.lines.front() == "255#1";
    const bool allowed =
        isKill ? services.switches.remoteKill : services.switches.remotePowerOff;
    if (!allowed) {
      if (services.note) {
        services.note(std::string("Refused a ") + std::string(front) + " request to " +
                      (isKill ? "end the server: remotekill" : "power the machine off: remotepoweroff") +
                      " is 0");
      }
      return {403, "this server does not take machine commands from the network"};
    }
  }
  // The answer stays 200 unless a reply is the shutdown refusal; the remaining lines are still
  // carried out after such a reply.
  JsonCarryAnswer answer;
  for (const std::string& line : command.lines) {
    // Taken per line, so in a command of several lines only the line that starts the countdown
    // backdates it.
    const bool wasCounting = display.countdownTicking;
    const DispatchResult result = DispatchCommand(line, client, display, services);
    // Only a countdown this command started is moved back; one it resumed keeps its time.
    if (startedAgoMs > 0 && !wasCounting && display.countdownTicking) {
      BackdateCountdown(display, startedAgoMs);
    }
    if (result.screenMode && hooks.switchScreenMode) hooks.switchScreenMode(*result.screenMode);
    for (const std::string& reply : result.replies) {
      if (reply == kShutdownRefusedReply) answer = {500, "the machine could not be shut down"};
    }
    // The 200 is the delay in milliseconds passed to the quit hook; the remaining lines are still
    // dispatched.
    if (result.code < 0 && hooks.quit) hooks.quit(200);
  }
  // Runs once after all lines, also when the answer is 500, but not after the 409 and 403 returns
  // above.
  if (hooks.commandDone) hooks.commandDone();
  return answer;
}

DisplayReport ReportDisplay(DisplayContext& display, int screenMode, std::string role) {
  AdvanceCountdown(display);
  DisplayReport r;
  r.mode = static_cast<int>(display.live.mode);
  r.clockKind = display.clockKind;
  r.clockRunning = display.clockRunning != 0;
  r.countdownState = display.countdown.state;
  r.countdownRemaining = display.countdownRemaining;
  r.countdownColor = std::string(CountdownColor(display.countdown));
  r.countdownShown = display.countdownShown != 0;
  // Left empty unless the display is in text mode.
  if (display.live.mode == DisplayMode::Text) r.text = display.live.text.Str();
  r.color = display.live.foreColor.Str();
  r.blink = display.blinkMode != 0;
  r.blinkInterval = display.blinkInterval;
  r.flash = display.flashActive != 0;
  r.screenMode = screenMode;
  r.version = VersionNumber();
  r.role = std::move(role);
  return r;
}
