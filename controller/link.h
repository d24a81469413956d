#pragma once
// The controller's side of the sockets: the command connection (commands out, reply lines
// in, raw upload bytes out) and the image connection (one identification line out, preview
// JPEG bytes in). Plain POSIX sockets; no window code here.
//
// Texts cross this boundary as UTF-8: SendMessage writes them as one byte per character
// (ISO 8859-1) and ReadReplyLine turns the received bytes back into UTF-8.
//
// A write to a connection that the server has closed fails and returns false / -1; it never
// raises SIGPIPE (every write uses MSG_NOSIGNAL). Writes give up after kSendTimeoutMs when a
// server stops reading, so a hung server cannot hold the window or the upload writer forever.
//
// Threads: reads (ReplyWaiting, ReadReplyLine, ReceivePreview, DiscardWaitingBytes) belong to
// one thread. SendMessage and SendBytes may run on another thread at the same time, but the
// caller must keep CloseConnection, moving or destroying a Connection apart from any send on
// it (the connection module serialises them).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command_code.h"
#include "protocol/framing.h"

inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr int kSendTimeoutMs = 5000;
// OpenImageConnection pauses this long after connecting and after its identification line, so
// that the line reaches the server in a receive of its own.
inline constexpr int kIdentifyDelayMs = 50;
inline constexpr int kIdentifySettleMs = 10;
inline constexpr size_t kReplyReadSize = 1022;  // bytes taken per ReadReplyLine read
inline constexpr size_t kPreviewPieceSize = 16000;
inline constexpr int kPreviewIdleLimitMs = 400;
// No preview is larger than this; an announcement above it is refused before anything is
// reserved.
inline constexpr int64_t kMaxPreviewSize = 16 * 1024 * 1024;

// Receive traces for the log. writeLine gets "RECEIVE # CHAR: " + the byte's value for every
// byte of a line (its line end included, the LF behind a CR not) when serviceLevel is above
// 2, and "RECEIVE # STRING: " + the line as received, with its line end, for every reply
// line when serviceLevel is above 1.
struct LinkTrace {
  int serviceLevel = 0;
  std::function<void(std::string_view line)> writeLine;
};

enum class ReplyState { Nothing, DataWaiting, Closed };

// One TCP connection to the server; owns its socket and the reply lines received on it but
// not yet read. A default-constructed Connection is "none".
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  friend void CloseConnection(Connection& connection);
  friend ReplyState ReplyWaiting(Connection& connection);
  friend std::optional<std::string> ReadReplyLine(Connection& connection, const LinkTrace& trace);

  int fd_ = -1;
  LineFramer framer_;
  std::deque<std::string> lines_;  // complete reply lines not yet handed out, Latin-1
};

// Opens a TCP connection to host (a host name or an IPv4 address) and port within timeoutMs,
// which covers the connect of every address the name resolves to. Returns a closed
// Connection on failure or when host is empty; showing the error is the caller's part.
Connection OpenCommandConnection(std::string_view host, uint16_t port = kDefaultCommandPort,
                                 int timeoutMs = kConnectTimeoutMs);

// Opens the image connection (commandPort + 1) and identifies it: waits kIdentifyDelayMs,
// writes "IMG-MAGIC_Number:" + sessionId + CR LF in one write, waits kIdentifySettleMs. Blocks
// for the connect plus these 60 ms. A closed Connection when the connect or the write fails.
Connection OpenImageConnection(std::string_view host, int32_t sessionId,
                               uint16_t commandPort = kDefaultCommandPort,
                               int timeoutMs = kConnectTimeoutMs);

void CloseConnection(Connection& connection);

// A new random session id for a connect: the low 32 bits of a draw from 987654321 to
// 9999998887654321, read as signed. Never 0, the server's mark of a connection that has not
// identified itself.
int32_t ChooseSessionId();
// The low 32 bits of draw as a signed number.
int32_t SessionIdFromDraw(int64_t draw);

// Writes text + CR LF as ISO 8859-1 (characters above 255 left out) in one write. True when
// every byte was written; false when the connection is closed or the write failed. Never
// waits for a reply.
bool SendMessage(Connection& connection, std::string_view text);

// One write of bytes; the count written or -1.
ssize_t SendBytes(Connection& connection, std::span<const uint8_t> bytes);

// Without waiting: DataWaiting when a reply line is held or bytes are waiting, Closed when
// the server closed the connection (or there is none), else Nothing.
ReplyState ReplyWaiting(Connection& connection);

// The next reply line in UTF-8 without its line end, or nothing when no complete line has
// arrived yet. Hands out a line held from an earlier read first; otherwise reads once (at
// most kReplyReadSize bytes, without waiting). Lines longer than the framer's limit are
// dropped. A line that was only a line end (the tail of "OK" LF CR LF CR) comes back as an
// empty string; passing over it is the reply handler's part.
std::optional<std::string> ReadReplyLine(Connection& connection, const LinkTrace& trace = {});

// Reads a preview of `size` bytes from the image connection, in pieces of at most
// kPreviewPieceSize, and returns them. Nothing when size is below 1 or above
// kMaxPreviewSize (refused before reserving memory), when no byte arrives for more than
// idleLimitMs, or when the server closes the connection first. Holds the calling thread
// for the transfer plus at most idleLimitMs of silence.
std::optional<std::vector<uint8_t>> ReceivePreview(Connection& image, int64_t size,
                                                   int idleLimitMs = kPreviewIdleLimitMs);

// Throws away whatever is waiting on the connection now and returns how many bytes that
// was. Call it on the image connection right before asking for a preview ("254#3"): bytes of
// an earlier preview that arrived after ReceivePreview gave up would otherwise be taken as
// the start of the next one, and every later preview would come out shifted.
size_t DiscardWaitingBytes(Connection& connection);

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes, rows top to bottom, R G B
};

// Pictures above this many pixels are not decoded: a few bytes of JPEG header can claim a
// picture of gigabytes.
inline constexpr int64_t kMaxDecodePixels = 4096 * 4096;

// Decodes a JPEG into RGB. Nothing on any failure, including a damaged or cut-off picture
// that the decoder could only partly read.
std::optional<RgbImage> DecodeJpeg(std::span<const uint8_t> jpeg);
