#include "server/net_server.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/latin1.h"
#include "base/unique_fd.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/replies.h"
#include "server/dispatcher.h"

namespace {

constexpr int kListenBacklog = 100;
constexpr size_t kReadChunk = 64 * 1024;
// Preview bytes go out in pieces of at most this size, so that one write never takes long.
constexpr size_t kPreviewPiece = 15000;
// Previews waiting for one image connection; more only pile up behind a peer that does not
// read.
constexpr size_t kMaxQueuedPreviews = 8;
constexpr guint kAcceptRetryMs = 100;

// Owns an attached GSource: destroying the holder detaches and releases it. Safe to reset
// from inside the source's own callback.
class SourceHolder {
 public:
  SourceHolder() = default;
  ~SourceHolder() { Reset(); }
  SourceHolder(const SourceHolder&) = delete;
  SourceHolder& operator=(const SourceHolder&) = delete;
  void Reset(GSource* source = nullptr) {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    source_ = source;
  }
  bool active() const { return source_ != nullptr; }

 private:
  GSource* source_ = nullptr;
};

GSource* WatchFd(GMainContext* context, int fd, GIOCondition condition, GUnixFDSourceFunc func,
                 gpointer data) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_callback(source, G_SOURCE_FUNC(func), data, nullptr);
  g_source_attach(source, context);
  return source;
}

GSource* StartTimer(GMainContext* context, int64_t delayMs, GSourceFunc func, gpointer data) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delayMs)));
  g_source_set_callback(source, func, data, nullptr);
  g_source_attach(source, context);
  return source;
}

constexpr GIOCondition kReadable = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
constexpr GIOCondition kWritable = static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR);

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

struct NetServer::Impl {
  struct Listener {
    Impl* server = nullptr;
    bool image = false;
    UniqueFd fd;
    SourceHolder watch;
    SourceHolder retry;
  };

  struct CommandConnection {
    CommandConnection(Impl* s, uint64_t connectionId, int socket, const Clock& clock)
        : server(s), id(connectionId), fd(socket), client(connectionId, clock) {}
    Impl* server;
    uint64_t id;
    UniqueFd fd;
    CommandClient client;
    LineFramer framer;
    bool skipLf = false;   // a CR ended the last line; its LF may still come
    std::string outgoing;  // reply bytes the socket did not take yet
    bool closeRequested = false;
    SourceHolder readWatch;
    SourceHolder writeWatch;
    SourceHolder uploadTimer;
  };

  struct ImageConnection {
    struct Send {
      std::shared_ptr<const std::vector<uint8_t>> jpeg;
      size_t offset = 0;
    };
    ImageConnection(Impl* s, uint64_t connectionId, int socket)
        : server(s), id(connectionId), fd(socket) {}
    Impl* server;
    uint64_t id;
    UniqueFd fd;
    int32_t sessionId = 0;
    LineFramer framer;
    std::deque<Send> sends;
    int64_t lastProgressMs = 0;
    SourceHolder readWatch;
    SourceHolder writeWatch;
    SourceHolder stallTimer;
  };

  Impl(DisplayContext& d, MediaStore& m, ProgramRunner& p, LogFile& l, NetServerHooks h,
       GMainContext* c)
      : display(d),
        media(m),
        log(l),
        hooks(std::move(h)),
        context(c),
        services{m, p, [this](int32_t sessionId) { return FindPairedImage(sessionId); }},
        readBuffer(kReadChunk) {
    commandListener.server = this;
    imageListener.server = this;
    imageListener.image = true;
  }

  // ---- servers ----

  bool OpenListener(Listener& listener, int port) {
    if (port <= 0 || port > 65535) return false;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), kListenBacklog) != 0) {
      return false;
    }
    listener.fd = std::move(fd);
    listener.watch.Reset(WatchFd(context, listener.fd.get(), G_IO_IN, OnAccept, &listener));
    return true;
  }

  void CloseListener(Listener& listener) {
    listener.watch.Reset();
    listener.retry.Reset();
    listener.fd.Reset();
  }

  static gboolean OnAccept(gint, GIOCondition, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    Impl* self = listener->server;
    for (;;) {
      const int fd = accept4(listener->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (WouldBlock()) return G_SOURCE_CONTINUE;
        // Out of descriptors: the listener stays readable, so pause instead of spinning.
        listener->watch.Reset();
        listener->retry.Reset(StartTimer(self->context, kAcceptRetryMs, OnAcceptRetry, listener));
        return G_SOURCE_REMOVE;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (listener->image)
        self->AddImage(fd);
      else
        self->AddCommand(fd);
    }
  }

  static gboolean OnAcceptRetry(gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    listener->retry.Reset();
    listener->watch.Reset(
        WatchFd(listener->server->context, listener->fd.get(), G_IO_IN, OnAccept, listener));
    return G_SOURCE_REMOVE;
  }

  // ---- command connections ----

  void AddCommand(int fd) {
    const uint64_t id = nextId++;
    auto connection = std::make_unique<CommandConnection>(this, id, fd, display.clock);
    connection->readWatch.Reset(
        WatchFd(context, fd, kReadable, OnCommandReadable, connection.get()));
    commandConnections.emplace(id, std::move(connection));
  }

  void RemoveCommand(uint64_t id) {
    const auto found = commandConnections.find(id);
    if (found == commandConnections.end()) return;
    // Pictures that arrived whole are stored even though their reply can no longer go out.
    for (const CompletedUpload& upload : found->second->client.upload.Close()) {
      media.FinishUpload(upload);
    }
    commandConnections.erase(found);
  }

  static gboolean OnCommandReadable(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<CommandConnection*>(data);
    Impl* self = connection->server;
    const ssize_t count = recv(fd, self->readBuffer.data(), self->readBuffer.size(), 0);
    if (count < 0 && (WouldBlock() || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (count <= 0) {
      self->RemoveCommand(connection->id);
      return G_SOURCE_REMOVE;
    }
    if (!self->quitting) {
      self->ProcessCommandBytes(*connection,
                                std::span(self->readBuffer.data(), static_cast<size_t>(count)));
    }
    if (connection->closeRequested) {
      self->RemoveCommand(connection->id);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void ProcessCommandBytes(CommandConnection& c, std::span<const uint8_t> data) {
    while (!data.empty() && !quitting && !c.closeRequested) {
      if (c.client.upload.AwaitingBytes()) {
        if (std::exchange(c.skipLf, false) && data.front() == '\n') {
          data = data.subspan(1);
          continue;
        }
        data = data.subspan(c.client.upload.Feed(data));
        ServiceUpload(c);
        continue;
      }
      // Up to the first line end only: the line may start an upload, and then the bytes
      // behind it are picture bytes, not lines.
      const auto cr = std::find(data.begin(), data.end(), uint8_t{'\r'});
      size_t length = static_cast<size_t>(cr - data.begin());
      if (cr != data.end()) {
        ++length;
        if (length < data.size() && data[length] == '\n') ++length;
      }
      const std::span<const uint8_t> piece = data.first(length);
      data = data.subspan(length);
      c.skipLf = piece.back() == '\r';
      const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
      std::vector<FramedLine> lines;
      if (log.AtLevel(3)) {
        // Byte by byte, so that the trace leaves out exactly the LF that the framer drops as
        // the end of a CR LF: it belongs to no line.
        for (const char byte : text) {
          if (!c.framer.IsLineEndLf(byte)) log.LogReceivedByte(static_cast<uint8_t>(byte));
          c.framer.Feed(std::string_view(&byte, 1), lines);
        }
      } else {
        c.framer.Feed(text, lines);
      }
      for (const FramedLine& line : lines) {
        if (quitting || c.closeRequested) break;
        HandleLine(c, line);
      }
    }
  }

  void HandleLine(CommandConnection& c, const FramedLine& line) {
    // An over-long line is logged by the part the framer kept; its end never came with it.
    log.LogReceivedLine(line.overLong ? line.text : line.WithLineEnd());
    if (line.overLong) {
      SendReply(c, kIncorrectCommandReply);
      return;
    }
    if (line.text.empty()) return;
    const DispatchResult result =
        DispatchCommand(ParseCommand(Latin1ToUtf8(line.text)), c.client, display, services);
    for (const std::string& reply : result.replies) SendReply(c, reply);
    if (result.screenMode && hooks.switchScreenMode) hooks.switchScreenMode(*result.screenMode);
    if (result.previewSend) QueuePreview(*result.previewSend);
    if (result.code > 0) {
      SendReply(c, kOkReply);
    } else if (result.code < 0) {
      SendReply(c, kKillReply);
      BeginQuit();
    }
    if (c.client.upload.AwaitingBytes()) ArmUploadTimer(c);
    if (hooks.commandDone) hooks.commandDone();
  }

  void SendReply(CommandConnection& c, std::string_view text) {
    const std::string wire = Utf8ToLatin1(CutReply(std::string(text)));
    log.LogSent(wire);
    const std::string bytes = wire + std::string(kServerLineEnd);
    std::string_view rest = bytes;
    if (c.outgoing.empty()) {
      const ssize_t written = send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (written < 0 && !WouldBlock() && errno != EINTR) {
        c.closeRequested = true;  // the peer is gone; the reply is lost with it
        return;
      }
      rest.remove_prefix(static_cast<size_t>(std::max<ssize_t>(0, written)));
      if (rest.empty()) return;
    }
    c.outgoing.append(rest);
    if (c.outgoing.size() > NetServer::kMaxPendingReplyBytes) {
      c.closeRequested = true;
      return;
    }
    if (!c.writeWatch.active()) {
      c.writeWatch.Reset(WatchFd(context, c.fd.get(), kWritable, OnCommandWritable, &c));
    }
  }

  static gboolean OnCommandWritable(gint fd, GIOCondition, gpointer data) {
    auto* c = static_cast<CommandConnection*>(data);
    const ssize_t written = send(fd, c->outgoing.data(), c->outgoing.size(), MSG_NOSIGNAL);
    if (written < 0 && (WouldBlock() || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (written < 0) {
      c->server->RemoveCommand(c->id);
      return G_SOURCE_REMOVE;
    }
    c->outgoing.erase(0, static_cast<size_t>(written));
    if (!c->outgoing.empty()) return G_SOURCE_CONTINUE;
    c->writeWatch.Reset();
    return G_SOURCE_REMOVE;
  }

  // ---- uploads ----

  void ServiceUpload(CommandConnection& c) {
    for (UploadEvent& event : c.client.upload.Poll()) {
      if (event.kind == UploadEvent::Kind::Completed) {
        SendReply(c, media.FinishUpload(event.upload));
      } else {
        SendReply(c, kUploadFailedReply);
      }
    }
    ArmUploadTimer(c);
  }

  void ArmUploadTimer(CommandConnection& c) {
    const std::optional<int64_t> due = c.client.upload.NextDueMs();
    if (!due) {
      c.uploadTimer.Reset();
      return;
    }
    c.uploadTimer.Reset(StartTimer(context, *due - display.clock.NowMs(), OnUploadTimer, &c));
  }

  static gboolean OnUploadTimer(gpointer data) {
    auto* c = static_cast<CommandConnection*>(data);
    Impl* self = c->server;
    self->ServiceUpload(*c);  // re-arms (or clears) the timer
    if (c->closeRequested) self->RemoveCommand(c->id);
    return G_SOURCE_REMOVE;
  }

  // ---- image connections ----

  void AddImage(int fd) {
    const uint64_t id = nextId++;
    auto connection = std::make_unique<ImageConnection>(this, id, fd);
    connection->readWatch.Reset(WatchFd(context, fd, kReadable, OnImageReadable, connection.get()));
    imageConnections.emplace(id, std::move(connection));
  }

  void RemoveImage(uint64_t id) {
    const auto found = imageConnections.find(id);
    if (found == imageConnections.end()) return;
    for (size_t i = 0; i < found->second->sends.size(); ++i) PreviewFinished();
    imageConnections.erase(found);
  }

  static gboolean OnImageReadable(gint fd, GIOCondition, gpointer data) {
    auto* connection = static_cast<ImageConnection*>(data);
    Impl* self = connection->server;
    const ssize_t count = recv(fd, self->readBuffer.data(), self->readBuffer.size(), 0);
    if (count < 0 && (WouldBlock() || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (count <= 0) {
      self->RemoveImage(connection->id);
      return G_SOURCE_REMOVE;
    }
    const std::vector<FramedLine> lines = connection->framer.Feed(std::string_view(
        reinterpret_cast<const char*>(self->readBuffer.data()), static_cast<size_t>(count)));
    for (const FramedLine& line : lines) {
      if (line.overLong) continue;
      if (const std::optional<int32_t> sessionId = ParseImageIdentification(line.text)) {
        connection->sessionId = *sessionId;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  // The image connection of the controller with this session id. An image connection that
  // never identified itself belongs to no one.
  std::optional<uint64_t> FindPairedImage(int32_t sessionId) const {
    if (sessionId == 0) return std::nullopt;
    for (const auto& [id, connection] : imageConnections) {
      if (connection->sessionId == sessionId) return id;
    }
    return std::nullopt;
  }

  // A preview has been written, or given up: the preview maker may make the next one.
  void PreviewFinished() {
    display.preview.held = 0;
    display.preview.sent = 1;
  }

  void QueuePreview(const PreviewSend& order) {
    const auto found = imageConnections.find(order.imageConnection);
    if (found == imageConnections.end() || !order.jpeg || order.jpeg->empty() ||
        found->second->sends.size() >= kMaxQueuedPreviews) {
      PreviewFinished();
      return;
    }
    ImageConnection& connection = *found->second;
    connection.sends.push_back({order.jpeg, 0});
    if (connection.sends.size() > 1) return;  // already being written
    connection.lastProgressMs = display.clock.NowMs();
    if (!WritePreviews(connection)) RemoveImage(connection.id);
  }

  // Writes queued preview bytes until the socket is full. False when the peer is gone.
  bool WritePreviews(ImageConnection& c) {
    while (!c.sends.empty()) {
      ImageConnection::Send& send = c.sends.front();
      const size_t piece = std::min(send.jpeg->size() - send.offset, kPreviewPiece);
      const ssize_t written =
          ::send(c.fd.get(), send.jpeg->data() + send.offset, piece, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && WouldBlock()) {
        if (!c.writeWatch.active()) {
          c.writeWatch.Reset(WatchFd(context, c.fd.get(), kWritable, OnImageWritable, &c));
        }
        if (!c.stallTimer.active()) ArmStallTimer(c);
        return true;
      }
      if (written <= 0) return false;
      send.offset += static_cast<size_t>(written);
      c.lastProgressMs = display.clock.NowMs();
      if (send.offset == send.jpeg->size()) {
        c.sends.pop_front();
        PreviewFinished();
      }
    }
    c.writeWatch.Reset();
    c.stallTimer.Reset();
    return true;
  }

  static gboolean OnImageWritable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<ImageConnection*>(data);
    Impl* self = c->server;
    // WritePreviews resets the watch (this source) when everything is out.
    if (!self->WritePreviews(*c)) {
      self->RemoveImage(c->id);
      return G_SOURCE_REMOVE;
    }
    return c->writeWatch.active() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  void ArmStallTimer(ImageConnection& c) {
    const int64_t left = c.lastProgressMs + NetServer::kPreviewStallMs - display.clock.NowMs();
    c.stallTimer.Reset(StartTimer(context, left, OnStallTimer, &c));
  }

  static gboolean OnStallTimer(gpointer data) {
    auto* c = static_cast<ImageConnection*>(data);
    Impl* self = c->server;
    if (self->display.clock.NowMs() - c->lastProgressMs >= NetServer::kPreviewStallMs) {
      // Half a picture is already on its way; the connection cannot carry another one.
      self->RemoveImage(c->id);
      return G_SOURCE_REMOVE;
    }
    self->ArmStallTimer(*c);
    return G_SOURCE_REMOVE;
  }

  // ---- ending ----

  void BeginQuit() {
    quitting = true;
    quitTimer.Reset(StartTimer(context, NetServer::kQuitDelayMs, OnQuitTimer, this));
  }

  static gboolean OnQuitTimer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->quitTimer.Reset();
    if (self->hooks.quit) self->hooks.quit();
    return G_SOURCE_REMOVE;
  }

  void CloseAll() {
    CloseListener(commandListener);
    CloseListener(imageListener);
    while (!commandConnections.empty()) RemoveCommand(commandConnections.begin()->first);
    while (!imageConnections.empty()) RemoveImage(imageConnections.begin()->first);
    quitTimer.Reset();
  }

  DisplayContext& display;
  MediaStore& media;
  LogFile& log;
  NetServerHooks hooks;
  GMainContext* context;
  DispatchServices services;

  Listener commandListener;
  Listener imageListener;
  // Ordered by id, that is in order of connection.
  std::map<uint64_t, std::unique_ptr<CommandConnection>> commandConnections;
  std::map<uint64_t, std::unique_ptr<ImageConnection>> imageConnections;
  uint64_t nextId = 1;
  bool quitting = false;
  SourceHolder quitTimer;
  std::vector<uint8_t> readBuffer;  // every receive lands here; main thread only
};

NetServer::NetServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs,
                     LogFile& log, NetServerHooks hooks, GMainContext* context)
    : impl_(std::make_unique<Impl>(display, media, programs, log, std::move(hooks), context)) {}

NetServer::~NetServer() { impl_->CloseAll(); }

bool NetServer::Open(uint16_t port) {
  const int ports[] = {port, port + 1};
  Impl::Listener* listeners[] = {&impl_->commandListener, &impl_->imageListener};
  for (int i = 0; i < 2; ++i) {
    if (!impl_->OpenListener(*listeners[i], ports[i])) {
      impl_->CloseListener(impl_->commandListener);
      if (impl_->hooks.reportError) {
        impl_->hooks.reportError("Can't create server on port " + std::to_string(ports[i]) + "!");
      }
      return false;
    }
  }
  return true;
}

void NetServer::Close() { impl_->CloseAll(); }

size_t NetServer::CommandClientCount() const { return impl_->commandConnections.size(); }

size_t NetServer::ImageClientCount() const { return impl_->imageConnections.size(); }
