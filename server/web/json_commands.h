#pragma once
// The JSON face of the display: a JSON command of the web API (and of any other front that
// speaks JSON) becomes the command the dispatcher carries out, and the display's state
// becomes a JSON document. Knows no sockets and no HTTP; the fronts map the errors to their
// own replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Largest JSON body a command may have. A text is at most 255 characters, so a few KiB hold
// any command with room for escapes.
inline constexpr size_t kMaxJsonCommandBytes = 16 * 1024;

// What a JSON command turned into.
struct JsonCommand {
  // The command as the dispatcher takes it: command lines without their line ends, UTF-8,
  // carried out in order (one, except where the web front offers a step the controller
  // makes with two commands).
  std::vector<std::string> lines;
  // The command ends the server or the machine: carried out only for a caller allowed to.
  bool machine = false;
  // Pause and resume are one toggle for the dispatcher; each is carried out only when the
  // countdown is in the state it leaves, so that pressing "pause" twice keeps it paused.
  enum class Requires { Nothing, CountdownRunning, CountdownPaused };
  Requires requires_ = Requires::Nothing;
};

struct JsonCommandResult {
  std::optional<JsonCommand> command;  // set when the request was good
  std::string error;                   // why not, for the caller; empty when good
  // 404 for an unknown command name, 400 for a bad body.
  int status = 200;
};

// name is the command's path below the API root, e.g. "clock", "countdown/pause", "text";
// body is the request body (may be empty where the command takes no arguments). Nothing is
// carried out here, so a bad request has no effect anywhere.
JsonCommandResult ParseJsonCommand(std::string_view name, std::string_view body);

// A login body, {"key":"…"}: the key as sent (UTF-8), or why the body is bad.
struct LoginRequest {
  std::optional<std::string> key;
  std::string error;  // empty when the key was read
};
LoginRequest ParseLoginRequest(std::string_view body);

// The display as a front reports it.
struct DisplayReport {
  int mode = 0;  // the display mode code
  int64_t clockKind = 0;
  bool clockRunning = false;
  int countdownState = 0;  // 0 never started, 1 running, 3 paused, 9 finished, 10 stopped
  int32_t countdownRemaining = 0;  // seconds
  std::string countdownColor;      // RRGGBB of the stage the remaining time is in
  bool countdownShown = false;
  std::string text;  // the free text (empty unless the text mode is on)
  std::string color;  // RRGGBB foreground
  bool blink = false;
  int blinkInterval = 0;  // ms
  bool flash = false;
  int screenMode = 1;  // 1 window, 2 full screen
  int version = 0;
  std::string role;  // the caller's: "full" or "view"
  // The front asks for a key (the caller has logged in); reported only when true.
  bool login = false;

  bool operator==(const DisplayReport&) const = default;
};

// The report as one JSON object (compact, UTF-8).
std::string DisplayReportJson(const DisplayReport& report);

// {"error":"<message>"}
std::string JsonError(std::string_view message);
