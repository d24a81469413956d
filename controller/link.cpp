/*
 * Implements the socket side of the controller's link to a display server, together with the
 * reply-line buffer that every connection reads through. Opening resolves the host on a helper
 * thread, then tries each IPv4 address in turn against one shared deadline. OpenImageConnection
 * adds the identification line on top of that. A SocketConnection owns its descriptor and a
 * ReplyLines; Close, and moving out of a connection, reset those lines so that no line from an old
 * socket surfaces later. Among the reads only ReceivePreview waits. Sends are blocking writes,
 * bounded by the send time-out set at connect.
 */
#include "controller/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/latin1.h"
#include "base/unique_fd.h"
#include "codec/jpeg.h"
#include "protocol/messages.h"

// ---------------------------------------------------------------------------------------
// Reply lines

void ReplyLines::Feed(std::string_view bytes, const LinkTrace& trace) {
  // The level gates are strict: with serviceLevel 2 the line traces (above 1) are written, but the
  // per-byte traces (above 2) are not.
  const auto write = [&trace](int aboveLevel, std::string_view head, std::string_view tail) {
    if (trace.serviceLevel > aboveLevel && trace.writeLine) {
      std::string line(head);
      line.append(tail);
      trace.writeLine(line);
    }
  };
  // Collects only the lines this receive completes; a line still missing its end stays inside
  // framer_ for the next Feed.
  std::vector<FramedLine> framed;
  // Byte by byte, so that the trace leaves out exactly the LF that the framer drops as the
  // end of a CR LF: it belongs to no line.
  for (const char c : bytes) {
    if (!framer_.IsLineEndLf(c)) {
      write(2, "RECEIVE # CHAR: ", std::to_string(static_cast<uint8_t>(c)));
    }
    framer_.Feed(std::string_view(&c, 1), framed);
  }
  for (FramedLine& line : framed) {
    if (line.overLong) continue;  // no reply is that long; nothing sensible to act on
    write(1, "RECEIVE # STRING: ", line.WithLineEnd());
    // Stored as received, in Latin-1; the conversion waits until Next hands the line out.
    lines_.push_back(std::move(line.text));
  }
}

std::optional<std::string> ReplyLines::Next() {
  if (lines_.empty()) return std::nullopt;
  // Converted only on hand-out, so the held lines and the trace keep the server's own bytes.
  std::string line = Latin1ToUtf8(lines_.front());
  lines_.pop_front();
  return line;
}

// Drops both the half-received line in the framer and the lines not yet handed out. Close and the
// move operations rely on this so that no line of an earlier socket is returned later.
void ReplyLines::Reset() {
  framer_.Reset();
  lines_.clear();
}

// ---------------------------------------------------------------------------------------
// No connection

namespace {

// Every send fails, every receive yields nothing and it reports itself closed, matching a
// SocketConnection after Close.
class ClosedConnection final : public Connection {
 public:
  bool IsOpen() const override { return false; }
  void Close() override {}
  bool SendMessage(std::string_view) override { return false; }
  ssize_t SendBytes(std::span<const uint8_t>) override { return -1; }
  ReplyState ReplyWaiting() override { return ReplyState::Closed; }
  std::optional<std::string> ReadReplyLine(const LinkTrace&) override { return std::nullopt; }
  std::optional<std::vector<uint8_t>> ReceivePreview(int64_t, int) override { return std::nullopt; }
  size_t DiscardWaitingBytes() override { return 0; }
  int WatchFd() const override { return -1; }
};

}  // namespace

Connection& NoConnection() {
  // Stateless, so one instance serves every thread.
  static ClosedConnection none;
  return none;
}

// ---------------------------------------------------------------------------------------
// SocketConnection

SocketConnection::~SocketConnection() { Close(); }

SocketConnection::SocketConnection(SocketConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), replies_(std::move(other.replies_)) {
  // The source is reset after the move, so it holds no lines or framer state and, with fd -1,
  // behaves as a closed connection.
  other.replies_.Reset();
}

SocketConnection& SocketConnection::operator=(SocketConnection&& other) noexcept {
  // Without this check, Close would shut this socket and the exchange would then leave fd_ at -1.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    replies_ = std::move(other.replies_);
    other.replies_.Reset();
  }
  return *this;
}

void SocketConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Set to -1 even when close fails, so a second Close or the destructor never closes the same
  // number again.
  fd_ = -1;
  replies_.Reset();
}

// ---------------------------------------------------------------------------------------
// Opening

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

int64_t NowMs() { return SystemClock().NowMs(); }

// Waits until fd is ready for events or timeoutMs pass; retries after signals with the time
// that is left. The poll result: 1 ready, 0 timed out, -1 failed.
int PollFor(int fd, short events, int timeoutMs) {
  // A deadline rather than a fixed timeout, so a poll interrupted by a signal resumes with only
  // the time left; timeoutMs 0 makes one check that does not wait.
  const int64_t deadline = NowMs() + timeoutMs;
  while (true) {
    pollfd entry{fd, events, 0};
    const int64_t left = std::max<int64_t>(0, deadline - NowMs());
    const int result = poll(&entry, 1, static_cast<int>(left));
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Connects one address without blocking longer than timeoutMs; the socket is switched back to
// blocking once connected, because sends are single blocking writes.
int ConnectWithin(const addrinfo& address, int timeoutMs) {
  // UniqueFd closes the socket on every early return; only Release at the end hands the descriptor
  // over. The socket is non-blocking so that connect returns EINPROGRESS at once.
  UniqueFd socketFd(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address.ai_protocol));
  const int fd = socketFd.get();
  if (fd < 0) return -1;

  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return -1;
    if (PollFor(fd, POLLOUT, timeoutMs) != 1) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt ended; SO_ERROR tells a refused or unreachable connect
    // from a successful one.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  // Splits milliseconds into seconds and microseconds: 5000 gives {5, 0}, and 2500 would give {2,
  // 500000}.
  const timeval sendTimeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return socketFd.Release();
}

// Looks the host up within timeoutMs. The lookup runs on a thread of its own, because a name
// server that does not answer can hold getaddrinfo far longer than the connect time-out; a
// lookup given up on finishes in the background and frees its answer itself.
AddrInfoList Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // IPv4 TCP stream sockets only; any getaddrinfo error yields an empty list.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string portText = std::to_string(port);
  if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &found) != 0) return {};
  return AddrInfoList(found);
}

AddrInfoList ResolveWithin(const std::string& host, uint16_t port, int timeoutMs) {
  // The promise is shared with the thread so that it outlives this call when the wait times out.
  // The AddrInfoList inside is released once both the thread and the future are gone; host is
  // captured by value for the same reason.
  auto answer = std::make_shared<std::promise<AddrInfoList>>();
  std::future<AddrInfoList> result = answer->get_future();
  try {
    std::thread([host, port, answer] { answer->set_value(Resolve(host, port)); }).detach();
  } catch (const std::system_error&) {
    return Resolve(host, port);  // no thread to be had: look it up here, as best we can
  }
  // On time-out the caller gets an empty list, the same as a failed lookup.
  if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    return {};
  }
  return result.get();
}

SocketConnection OpenTcp(std::string_view host, uint16_t port, int timeoutMs) {
  if (host.empty()) return {};
  const int64_t started = NowMs();
  const AddrInfoList addresses = ResolveWithin(std::string(host), port, timeoutMs);
  if (!addresses) return {};

  // The deadline counts from before the lookup, so resolving eats into the connect budget. With
  // 5000 ms and a 1200 ms lookup, the first address gets at most 3800 ms, and each later address
  // only what the earlier attempts left.
  const int64_t deadline = started + timeoutMs;
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    const int fd = ConnectWithin(*address, static_cast<int>(left));
    // The first address that connects wins; the rest are not tried.
    if (fd >= 0) return SocketConnection(fd);
  }
  return {};
}

}  // namespace

SocketConnection OpenCommandConnection(std::string_view host, uint16_t port, int timeoutMs) {
  return OpenTcp(host, port, timeoutMs);
}

SocketConnection OpenImageConnection(std::string_view host, int32_t sessionId, uint16_t commandPort,
                                     int timeoutMs,
                                     const std::function<bool(Connection&)>& beforeIdentify) {
  SocketConnection image = OpenTcp(host, ImagePortFor(commandPort), timeoutMs);
  if (!image.IsOpen()) return image;
  if (beforeIdentify) {
    // Returning a default connection destroys image, which closes its socket.
    if (!beforeIdentify(image)) return {};
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdentifyDelayMs));
  }
  if (!image.SendMessage(message::ImageIdentification(sessionId))) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdentifySettleMs));
  return image;
}

std::unique_ptr<Connection> SocketLink::OpenCommand(std::string_view host, uint16_t port,
                                                    int timeoutMs) {
  SocketConnection command = OpenCommandConnection(host, port, timeoutMs);
  if (!command.IsOpen()) return nullptr;
  return std::make_unique<SocketConnection>(std::move(command));
}

std::unique_ptr<Connection> SocketLink::OpenImage(
    std::string_view host, int32_t sessionId, uint16_t commandPort, int timeoutMs,
    const std::function<bool(Connection&)>& beforeIdentify) {
  SocketConnection image =
      OpenImageConnection(host, sessionId, commandPort, timeoutMs, beforeIdentify);
  if (!image.IsOpen()) return nullptr;
  return std::make_unique<SocketConnection>(std::move(image));
}

int32_t SessionIdFromDraw(int64_t draw) {
  // Goes through unsigned types so that the truncation is defined: a draw of 4294967297 (2^32 + 1)
  // gives 1, and 4294967296 gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(draw)));
}

int32_t ChooseSessionId() {
  // One generator per thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(987654321, 9999998887654321);
  while (true) {
    const int32_t id = SessionIdFromDraw(draw(generator));
    // A draw whose low 32 bits are all zero maps to 0 and is drawn again.
    if (id != 0) return id;
  }
}

// ---------------------------------------------------------------------------------------
// Sending

ssize_t SocketConnection::SendBytes(std::span<const uint8_t> bytes) {
  if (!IsOpen()) return -1;
  while (true) {
    // One send; on this blocking socket it can still return fewer bytes than asked, or -1 after
    // the send time-out, and that count is passed back unchanged. Only EINTR is retried.
    const ssize_t written = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written >= 0 || errno != EINTR) return written;
  }
}

bool SocketConnection::SendMessage(std::string_view text) {
  const std::string bytes = Utf8ToLatin1(message::WithLineEnd(text));
  const ssize_t written =
      SendBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // A short write counts as failure, because the rest of the line never went out.
  return written == static_cast<ssize_t>(bytes.size());
}

// ---------------------------------------------------------------------------------------
// Receiving

ReplyState SocketConnection::ReplyWaiting() {
  // Held lines are reported before the socket is checked, so lines read before a close can still
  // be drained.
  if (replies_.Holding()) return ReplyState::DataWaiting;
  if (!IsOpen()) return ReplyState::Closed;
  // poll also reports the socket readable at end of stream, so the one-byte peek is what tells
  // data from a close; the peeked byte stays in the socket.
  if (PollFor(fd_, POLLIN, 0) != 1) return ReplyState::Nothing;
  char byte = 0;
  const ssize_t peeked = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return ReplyState::DataWaiting;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ReplyState::Nothing;
  }
  return ReplyState::Closed;  // orderly close (0) or a reset
}

std::optional<std::string> SocketConnection::ReadReplyLine(const LinkTrace& trace) {
  // At most one recv per call, and none while a line is held. If that recv completes no line,
  // nothing is returned and the partial line waits in the framer; a recv returning 0 or an error
  // feeds nothing.
  if (!replies_.Holding() && IsOpen()) {
    char buffer[kReplyReadSize];
    ssize_t count = -1;
    do {
      count = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) replies_.Feed(std::string_view(buffer, static_cast<size_t>(count)), trace);
  }
  return replies_.Next();
}

std::optional<std::vector<uint8_t>> SocketConnection::ReceivePreview(int64_t size,
                                                                     int idleLimitMs) {
  // Checked before the vector is sized, so an oversized announcement reserves nothing.
  if (!IsOpen() || size < 1 || size > kMaxPreviewSize) return std::nullopt;
  std::vector<uint8_t> block(static_cast<size_t>(size));
  size_t received = 0;
  int64_t lastDataMs = NowMs();
  while (received < block.size()) {
    const int64_t idleMs = NowMs() - lastDataMs;
    if (idleMs > idleLimitMs) return std::nullopt;
    // The extra millisecond lets the poll end just past the idle limit. With a limit of 400 and
    // 150 ms already idle it waits 251 ms; if nothing came, the next pass sees 401 > 400 and gives
    // up.
    const int ready = PollFor(fd_, POLLIN, static_cast<int>(idleLimitMs - idleMs + 1));
    if (ready < 0) return std::nullopt;
    // A quiet poll only loops back to the idle check; it is not a failure by itself.
    if (ready == 0) continue;
    // Each recv is capped at one piece, and the idle clock restarts only when bytes actually
    // arrive.
    const size_t piece = std::min(block.size() - received, kPreviewPieceSize);
    const ssize_t count = recv(fd_, block.data() + received, piece, MSG_DONTWAIT);
    if (count > 0) {
      received += static_cast<size_t>(count);
      lastDataMs = NowMs();
    } else if (count == 0) {
      return std::nullopt;  // the server closed the connection; nothing more can come
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::nullopt;
    }
  }
  return block;
}

size_t SocketConnection::DiscardWaitingBytes() {
  if (!IsOpen()) return 0;
  size_t discarded = 0;
  uint8_t buffer[kPreviewPieceSize];
  // Bounded, so that a peer that never stops sending cannot hold the caller here.
  while (discarded < static_cast<size_t>(kMaxPreviewSize)) {
    // Stops at the first recv that finds nothing waiting, at a close or at an error. The total can
    // pass kMaxPreviewSize by less than one buffer.
    const ssize_t count = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) {
      discarded += static_cast<size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return discarded;
}

// ---------------------------------------------------------------------------------------
// Decoding

std::optional<RgbImage> DecodeJpeg(std::span<const uint8_t> jpeg) {
  DecodeLimits limits;
  limits.maxSide = 65535;
  limits.maxPixels = kMaxDecodePixels;
  DecodeResult decoded = ::DecodeJpeg(jpeg, limits, PixelFormat::Rgb);
  // Any status other than Decoded gives nothing; otherwise the decoded pixel buffer is moved into
  // the result.
  if (decoded.status != DecodeStatus::Decoded) return std::nullopt;
  RgbImage image;
  image.width = decoded.image.width;
  image.height = decoded.image.height;
  image.pixels = std::move(decoded.image.pixels);
  return image;
}
