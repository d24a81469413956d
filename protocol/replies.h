#pragma once
// The texts the server sends back on the command connection, the image connection's
// identification prefix, and the line ends of both directions.
#include <cstdint>
#include <string>
#include <string_view>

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
std::string VersionReply(int version);                       // "253#1#" + version
std::string BuildTextReply(std::string_view buildText);      // "253#2#" + text
std::string MachineTextReply(std::string_view machineText);  // "253#4#" + text
std::string PreviewReadyReply(int64_t size);                 // "254#2#" + size

// A reply text followed by the server's LF CR, as it goes on the wire.
std::string FrameReply(std::string_view replyText);
