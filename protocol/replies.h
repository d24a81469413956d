#pragma once
// The texts the server sends back on the command connection, the image connection's
// identification prefix, and the line ends of both directions; and the replies as values,
// which is how the controller reads them.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// Controller → server lines end CR LF; server → controller lines end LF CR.
inline constexpr std::string_view kControllerLineEnd = "\r\n";
inline constexpr std::string_view kServerLineEnd = "\n\r";

// The first 17 characters of the one line a controller sends on its image connection; the
// session id follows in decimal.
inline constexpr std::string_view kImageIdentificationPrefix = "IMG-MAGIC_Number:";

inline constexpr std::string_view kPingReply = "1#PING";
inline constexpr std::string_view kCountdownActiveReply = "4#0#1";  // running or paused
inline constexpr std::string_view kCountdownIdleReply = "4#0#0";
inline constexpr std::string_view kUploadFailedReply = "250#0";
inline constexpr std::string_view kMachineTextFailedReply = "253#4#0";
inline constexpr std::string_view kPreviewNoneReply = "254#0";
inline constexpr std::string_view kPreviewUnchangedReply = "254#4";
inline constexpr std::string_view kPreviewNoImageConnectionReply = "254#6";
inline constexpr std::string_view kShutdownScheduledReply = "255#89#1";
inline constexpr std::string_view kShutdownRefusedReply = "255#89#0";
inline constexpr std::string_view kIncorrectCommandReply = "0#INCORRECT-CMD!";

// "OK" (slot reset done) and "KILL" (the server ends now) carry their own LF CR in front of
// the LF CR that every reply gets, so on the wire they are "OK" LF CR LF CR. The *Reply forms
// are what the server hands to its reply writer; a receiver's framer turns the wire bytes
// into the line kOkLine (or kKillLine) followed by one empty line.
inline constexpr std::string_view kOkReply = "OK\n\r";
inline constexpr std::string_view kKillReply = "KILL\n\r";
inline constexpr std::string_view kOkLine = "OK";
inline constexpr std::string_view kKillLine = "KILL";

std::string UploadReadyReply(int64_t size);                  // "250#2#" + size
std::string UploadDoneReply(int64_t count, int64_t slot);    // "250#4#" + count + "#" + slot
std::string VersionReply(int64_t version);                   // "253#1#" + version
std::string BuildTextReply(std::string_view buildText);      // "253#2#" + text
std::string MachineTextReply(std::string_view machineText);  // "253#4#" + text
std::string PreviewReadyReply(int64_t size);                 // "254#2#" + size

std::string CountdownStateReply(int64_t state);              // "4#0#" + state
std::string ShutdownReply(bool accepted);                    // "255#89#1", "255#89#0"

// A reply text followed by the server's LF CR, as it goes on the wire.
std::string FrameReply(std::string_view replyText);

namespace reply {

struct Ping {
  bool operator==(const Ping&) const = default;
};
// The answer to the countdown query: 1 while a countdown runs or is paused, 0 otherwise.
struct CountdownState {
  int64_t state = 0;
  bool operator==(const CountdownState&) const = default;
};
struct UploadReady {
  int64_t size = 0;
  bool operator==(const UploadReady&) const = default;
};
struct UploadDone {
  int64_t count = 0;
  int64_t slot = 0;
  bool operator==(const UploadDone&) const = default;
};
// Refused or failed; a "250" without a step reads the same.
struct UploadFailed {
  bool operator==(const UploadFailed&) const = default;
};
struct Version {
  int64_t version = 0;
  bool operator==(const Version&) const = default;
};
struct BuildText {
  std::string text;  // up to the next "#"
  bool operator==(const BuildText&) const = default;
};
// The machine text; "0" when the server could not learn it.
struct MachineText {
  std::string text;  // up to the next "#"
  bool operator==(const MachineText&) const = default;
};
struct PreviewReady {
  int64_t size = 0;
  bool operator==(const PreviewReady&) const = default;
};
struct PreviewNone {
  bool operator==(const PreviewNone&) const = default;
};
struct PreviewUnchanged {
  bool operator==(const PreviewUnchanged&) const = default;
};
struct PreviewNoImageConnection {
  bool operator==(const PreviewNoImageConnection&) const = default;
};
struct Shutdown {
  bool accepted = false;
  bool operator==(const Shutdown&) const = default;
};
// The slot reset is done; the line end it carries itself follows as an empty line.
struct Ok {
  bool operator==(const Ok&) const = default;
};
// The server ends now; the line end it carries itself follows as an empty line.
struct Kill {
  bool operator==(const Kill&) const = default;
};
// The server did not recognise a command: any reply with code 0.
struct IncorrectCommand {
  bool operator==(const IncorrectCommand&) const = default;
};
// A code that no reply has.
struct UnknownCode {
  int64_t code = 0;
  bool operator==(const UnknownCode&) const = default;
};
// A reply code of upload, information, preview or shutdown replies with a step that carries
// nothing to act on.
struct OtherStep {
  int64_t code = 0;
  int64_t step = 0;
  bool operator==(const OtherStep&) const = default;
};
// A line without a leading number other than "OK" and "KILL", the empty line included.
struct NoCode {
  bool operator==(const NoCode&) const = default;
};

}  // namespace reply

using Reply = std::variant<reply::Ping, reply::CountdownState, reply::UploadReady,
                           reply::UploadDone, reply::UploadFailed, reply::Version,
                           reply::BuildText, reply::MachineText, reply::PreviewReady,
                           reply::PreviewNone, reply::PreviewUnchanged,
                           reply::PreviewNoImageConnection, reply::Shutdown, reply::Ok,
                           reply::Kill, reply::IncorrectCommand, reply::UnknownCode,
                           reply::OtherStep, reply::NoCode>;

// What one reply line (without its line end, as the framer gives it) means. Never fails.
// Numbers are read with the same tolerance as the server reads commands.
Reply ParseReply(std::string_view line);

// The line that means reply, without its line end (for Ok and Kill: kOkLine, kKillLine).
// ParseReply gives reply back for every value it can give.
std::string ReplyLine(const Reply& reply);
