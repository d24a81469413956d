#pragma once
// Commands as values: what a command line means, whatever front it came in by. The TCP front
// parses its lines with ParseCommand; other fronts build the values directly. The server
// carries them out with the dispatcher, which never reads a line itself.
//
// ParseCommand decides everything the line's numbers decide, with the server's tolerance: a
// field that does not start with a number reads as 0, numbers may be written "+5", "$1F" or
// "%101", and a sub-code the server has no use for selects the same value as today on the
// wire (a countdown start, an ignored line, or an unrecognised command).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/messages.h"

namespace command {

using message::CountdownAction;
using message::InfoItem;
using message::MachineAction;
using message::Picture;
using message::ScreenTarget;

struct Ping {
  bool operator==(const Ping&) const = default;
};

struct ShowText {
  int64_t style = 0;   // 0 steady; 1, 2, 3 blink (other values are steady too)
  std::string color;  // RRGGBB as sent; the display reads what it can of it
  // As carried on the wire: a backslash followed by "n" is a line break, which the display
  // makes of it.
  std::string text;
  bool operator==(const ShowText&) const = default;
};

struct ShowClock {
  int64_t kind = 0;  // a ClockKind; any other value shows the time
  bool operator==(const ShowClock&) const = default;
};

struct CountdownStart {
  int64_t minutes = 0;
  bool operator==(const CountdownStart&) const = default;
};

// Stop, pause or resume, hide, show, or ask whether a countdown is running.
struct CountdownControl {
  CountdownAction action = CountdownAction::Stop;
  bool operator==(const CountdownControl&) const = default;
};

struct ShowPicture {
  // Nothing for a number the server has no picture for: the clock and blinking stop all the
  // same, and nothing else changes.
  std::optional<Picture> picture;
  int64_t stretch = message::kStretchPicture;  // kStretchPicture fills the frame
  bool operator==(const ShowPicture&) const = default;
};

struct BlinkOn {
  int64_t intervalMs = message::kControllerBlinkMs;  // kept as a signed 16-bit number
  bool operator==(const BlinkOn&) const = default;
};

struct BlinkOff {
  bool operator==(const BlinkOff&) const = default;
};

struct Flash {
  bool background = true;  // else the text color flashes
  bool operator==(const Flash&) const = default;
};

struct Identify {
  int32_t sessionId = 0;
  bool operator==(const Identify&) const = default;
};

struct SwitchScreen {
  std::optional<ScreenTarget> target;  // nothing: the output that is not shown now
  bool operator==(const SwitchScreen&) const = default;
};

struct UploadAnnounce {
  int64_t slot = 0;
  int64_t size = 0;
  bool operator==(const UploadAnnounce&) const = default;
};

struct UploadStart {
  int64_t slot = 0;
  bool operator==(const UploadStart&) const = default;
};

struct SlotReset {
  int64_t slot = 0;
  bool operator==(const SlotReset&) const = default;
};

struct InfoQuery {
  InfoItem item = InfoItem::Version;
  bool operator==(const InfoQuery&) const = default;
};

struct PreviewAsk {
  bool force = false;
  bool operator==(const PreviewAsk&) const = default;
};

struct PreviewFetch {
  bool operator==(const PreviewFetch&) const = default;
};

struct Machine {
  MachineAction action = MachineAction::EndServer;  // EndServer or ShutDownMachine
  bool operator==(const Machine&) const = default;
};

// Accepted without effect and without reply: an empty line, the reserved codes 251 and 252,
// an effect or information item the server does not have.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

// A code, or an upload, preview or machine step, that the server does not know; it answers
// "0#INCORRECT-CMD!".
struct Unrecognised {
  bool operator==(const Unrecognised&) const = default;
};

}  // namespace command

using Command =
    std::variant<command::Ping, command::ShowText, command::ShowClock, command::CountdownStart,
                 command::CountdownControl, command::ShowPicture, command::BlinkOn,
                 command::BlinkOff, command::Flash, command::Identify, command::SwitchScreen,
                 command::UploadAnnounce, command::UploadStart, command::SlotReset,
                 command::InfoQuery, command::PreviewAsk, command::PreviewFetch,
                 command::Machine, command::Ignored, command::Unrecognised>;

// What one command line (without its line end) means. Never fails: every line means one of
// the values above. Text is taken as it stands (the server hands it UTF-8).
Command ParseCommand(std::string_view line);

// The line that means command, without its line end. ParseCommand gives command back for
// every value it can give, except a ShowText whose text holds a CR or a line feed (the line
// carries those as the backslash-n escape or not at all).
std::string CommandLine(const Command& command);

// The session id of an image connection's identification line ("IMG-MAGIC_Number:" and the
// id), read like a number field; nothing for any other line.
std::optional<int32_t> ParseImageIdentification(std::string_view line);
