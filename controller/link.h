#pragma once
// The controller's link to one display server: the command connection (commands out, reply
// lines in, raw upload bytes out) and the image connection (one identification line out,
// preview JPEG bytes in). The session and the actions see only the Connection and ServerLink
// interfaces below, so their logic runs in tests against an in-memory server; the socket
// implementation (plain POSIX sockets, no window code) is the only one the program uses.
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
// caller must keep Close, moving or destroying a connection apart from any send on it (the
// session serialises them).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// The reply lines of one command connection: cuts the bytes of each receive into lines,
// traces them, and keeps the lines not handed out yet. Lines longer than the framer's limit
// are dropped. Every Connection implementation reads its replies through one of these.
class ReplyLines {
 public:
  // The bytes of one receive.
  void Feed(std::string_view bytes, const LinkTrace& trace);
  bool Holding() const { return !lines_.empty(); }
  // The oldest line not handed out yet, in UTF-8.
  std::optional<std::string> Next();
  void Reset();

 private:
  LineFramer framer_;
  std::deque<std::string> lines_;  // complete reply lines not yet handed out, Latin-1
};

// One connection to the server. A connection that failed to open, or was closed, stays
// closed: every send fails and nothing is received.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual bool IsOpen() const = 0;
  // Closes the connection; held reply lines are forgotten.
  virtual void Close() = 0;

  // Writes text + CR LF as ISO 8859-1 (characters above 255 left out) in one write. True when
  // every byte was written; false when the connection is closed or the write failed. Never
  // waits for a reply.
  virtual bool SendMessage(std::string_view text) = 0;
  // One write of bytes; the count written or -1.
  virtual ssize_t SendBytes(std::span<const uint8_t> bytes) = 0;

  // Without waiting: DataWaiting when a reply line is held or bytes are waiting, Closed when
  // the server closed the connection (or it is not open), else Nothing.
  virtual ReplyState ReplyWaiting() = 0;

  // The next reply line in UTF-8 without its line end, or nothing when no complete line has
  // arrived yet. Hands out a line held from an earlier read first; otherwise reads once (at
  // most kReplyReadSize bytes, without waiting). A line that was only a line end (the tail of
  // "OK" LF CR LF CR) comes back as an empty string; passing over it is the reply handler's
  // part.
  virtual std::optional<std::string> ReadReplyLine(const LinkTrace& trace) = 0;

  // Reads a preview of `size` bytes from the image connection and returns them. Nothing when
  // size is below 1 or above kMaxPreviewSize (refused before reserving memory), when no byte
  // arrives for more than idleLimitMs, or when the server closes the connection first. Holds
  // the calling thread for the transfer plus at most idleLimitMs of silence.
  virtual std::optional<std::vector<uint8_t>> ReceivePreview(int64_t size, int idleLimitMs) = 0;

  // Throws away whatever is waiting on the connection now and returns how many bytes that
  // was. Call it on the image connection right before asking for a preview ("254#3"): bytes
  // of an earlier preview that arrived after ReceivePreview gave up would otherwise be taken
  // as the start of the next one, and every later preview would come out shifted.
  virtual size_t DiscardWaitingBytes() = 0;

  // The descriptor a main loop watches for replies; -1 when there is none (closed, or not a
  // socket).
  virtual int WatchFd() const = 0;
};

// A connection that is never open; what the session hands out while it has none.
Connection& NoConnection();

// Opens the connections to a server.
class ServerLink {
 public:
  virtual ~ServerLink() = default;

  // Opens the command connection to host (a host name or an IPv4 address) and port within
  // timeoutMs. Nothing on failure or when host is empty; showing the error is the caller's
  // part.
  virtual std::unique_ptr<Connection> OpenCommand(std::string_view host, uint16_t port,
                                                  int timeoutMs) = 0;

  // Opens the image connection (commandPort + 1) and identifies it with
  // "IMG-MAGIC_Number:" + sessionId. Nothing when the connect or the identification fails.
  // `beforeIdentify` (when set) runs on the open connection before the identification line
  // goes out, to answer a server's key check; false from it abandons the connection.
  virtual std::unique_ptr<Connection> OpenImage(
      std::string_view host, int32_t sessionId, uint16_t commandPort, int timeoutMs,
      const std::function<bool(Connection&)>& beforeIdentify) = 0;
};

// ---------------------------------------------------------------------------------------
// Sockets

// One TCP connection to the server; owns its socket and the reply lines received on it but
// not yet read. A default-constructed SocketConnection is closed.
class SocketConnection final : public Connection {
 public:
  SocketConnection() = default;
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override;
  SocketConnection(SocketConnection&& other) noexcept;
  SocketConnection& operator=(SocketConnection&& other) noexcept;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  int Fd() const { return fd_; }

  bool IsOpen() const override { return fd_ >= 0; }
  void Close() override;
  bool SendMessage(std::string_view text) override;
  ssize_t SendBytes(std::span<const uint8_t> bytes) override;
  ReplyState ReplyWaiting() override;
  std::optional<std::string> ReadReplyLine(const LinkTrace& trace) override;
  std::optional<std::vector<uint8_t>> ReceivePreview(int64_t size, int idleLimitMs) override;
  size_t DiscardWaitingBytes() override;
  int WatchFd() const override { return fd_; }

 private:
  int fd_ = -1;
  ReplyLines replies_;
};

// Opens a TCP connection to host and port within timeoutMs, which covers the connect of every
// address the name resolves to. A closed connection on failure or when host is empty.
SocketConnection OpenCommandConnection(std::string_view host, uint16_t port = kDefaultCommandPort,
                                       int timeoutMs = kConnectTimeoutMs);

// Opens the image connection (commandPort + 1) and identifies it: waits kIdentifyDelayMs,
// writes "IMG-MAGIC_Number:" + sessionId + CR LF in one write, waits kIdentifySettleMs. Blocks
// for the connect plus these 60 ms. A closed connection when the connect or the write fails.
// With `beforeIdentify`, that runs in place of the first wait (it takes about as long when
// the server asks nothing); false from it abandons the connection.
SocketConnection OpenImageConnection(std::string_view host, int32_t sessionId,
                                     uint16_t commandPort = kDefaultCommandPort,
                                     int timeoutMs = kConnectTimeoutMs,
                                     const std::function<bool(Connection&)>& beforeIdentify = {});

// The program's link: TCP sockets.
class SocketLink final : public ServerLink {
 public:
  std::unique_ptr<Connection> OpenCommand(std::string_view host, uint16_t port,
                                          int timeoutMs) override;
  std::unique_ptr<Connection> OpenImage(
      std::string_view host, int32_t sessionId, uint16_t commandPort, int timeoutMs,
      const std::function<bool(Connection&)>& beforeIdentify) override;
};

// A new random session id for a connect: the low 32 bits of a draw from 987654321 to
// 9999998887654321, read as signed. Never 0, the server's mark of a connection that has not
// identified itself.
int32_t ChooseSessionId();
// The low 32 bits of draw as a signed number.
int32_t SessionIdFromDraw(int64_t draw);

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
