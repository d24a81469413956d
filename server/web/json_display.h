#pragma once
// The JSON command layer on the live display, shared by every front that speaks JSON (the
// web API, its WebSocket, the broker link): a parsed JSON command is carried out through
// the dispatcher with the checks that do not depend on the front (the countdown state a
// pause or resume leaves, the machine switches), and the display is read into the report
// those fronts send. Knows no sockets.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/dispatcher.h"
#include "server/web/json_commands.h"

// What the front does besides the display.
struct JsonCarryHooks {
  // Switches the output: 1 window, 2 full screen, anything else the other one.
  std::function<void(uint8_t target)> switchScreenMode;
  // Ends the server the normal way after the delay.
  std::function<void(int delayMs)> quit;
  // The command has been carried out and may have asked for a new frame.
  std::function<void()> commandDone;
};

// The answer to a carried command: 200 and no error when it was carried out.
struct JsonCarryAnswer {
  int status = 200;
  std::string error;
};

// Carries out a parsed command for `client`, as its front's command client. A countdown
// started by the command counts as started `startedAgoMs` before now (0: now). Machine
// commands are refused unless services.switches allow them; the refusal is noted through
// services.note, naming `front`.
JsonCarryAnswer CarryJsonCommand(const JsonCommand& command, CommandClient& client,
                                 DisplayContext& display, DispatchServices& services,
                                 const JsonCarryHooks& hooks, std::string_view front,
                                 int64_t startedAgoMs = 0);

// The display as the JSON fronts report it; the countdown is caught up with the clock first.
DisplayReport ReportDisplay(DisplayContext& display, int screenMode, std::string role);
