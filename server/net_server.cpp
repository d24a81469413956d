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

#include "base/glib_sources.h"
#include "base/latin1.h"
#include "base/unique_fd.h"
#include "protocol/access_proof.h"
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
// Lines of one connection carried out per loop pass; the rest wait for the next pass, in
// order, so that one large write of commands cannot hold the display or the other peers.
constexpr size_t kLinesPerPass = 32;
// The kernel's send room of a command connection. Replies are a few bytes each, so a real
// controller never needs much; a peer that sends commands without reading its replies
// fills it soon and is then cut off by the reply cap.
constexpr int kCommandSendBuffer = 32 * 1024;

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

// The key check of one connection while it lasts: the challenge, and the timer that closes
// the connection when the answer does not come in time or after a refusal.
struct AccessCheck {
  Challenge challenge;
  bool Waiting() const { return challenge.state == Challenge::State::Waiting; }
  bool Refused() const { return challenge.state == Challenge::State::Refused; }
};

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
        : server(s), id(connectionId), fd(socket), client(connectionId, clock, &s->uploadBudget) {}
    Impl* server;
    uint64_t id;
    UniqueFd fd;
    CommandClient client;
    LineFramer framer;
    bool skipLf = false;   // a CR ended the last line; its LF may still come
    std::string outgoing;  // reply bytes the socket did not take yet
    std::string inbox;     // bytes received; those from inboxUsed on are not carried out yet
    size_t inboxUsed = 0;
    bool corked = false;   // replies wait for the end of the batch of lines being carried out
    bool closeRequested = false;
    std::optional<AccessCheck> access;  // only on a server with a key
    std::string address;   // the peer's address, for the per-address cap
    int64_t lastInputMs = 0;
    SourceHolder readWatch;
    SourceHolder resume;    // carries on with the inbox in the next loop pass
    SourceHolder idleTimer;
    SourceHolder writeWatch;
    SourceHolder uploadTimer;
    SourceHolder accessTimer;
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
    KeyProof proof = KeyProof::None;    // the key this connection proved
    std::optional<AccessCheck> access;  // only on a server with a key
    std::string address;
    LineFramer framer;
    std::deque<Send> sends;
    int64_t lastProgressMs = 0;
    SourceHolder readWatch;
    SourceHolder writeWatch;
    SourceHolder stallTimer;
    SourceHolder accessTimer;
  };

  Impl(DisplayContext& d, MediaStore& m, ProgramRunner& p, LogFile& l, NetServerHooks h,
       GMainContext* c, AccessConfig a, NetServerLimits lim)
      : limits(lim),
        display(d),
        media(m),
        log(l),
        hooks(std::move(h)),
        context(c),
        access(std::move(a)),
        gate(access.keys, d.clock),
        services{m, p,
                 [this](int32_t sessionId, KeyProof proof) {
                   return FindPairedImage(sessionId, proof);
                 }},
        machine(p, c),
        readBuffer(kReadChunk) {
    commandListener.server = this;
    imageListener.server = this;
    services.runMachine = [this](MachineRequest what, uint64_t connection) {
      machine.Request(what, [this, what, connection](const MachineAnswer& answer) {
        MachineAnswered(what, connection, answer);
      });
    };
    imageListener.image = true;
    services.switches = access.switches;
    services.note = [this](std::string_view text) { Note(text); };
  }

  void Note(std::string_view text) {
    if (hooks.note) hooks.note(text);
  }

  // ---- servers ----

  bool OpenListener(Listener& listener, int port) {
    if (port <= 0 || port > 65535) return false;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(access.listenAddress.value_or(INADDR_ANY));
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
      sockaddr_in peer{};
      socklen_t peerLength = sizeof peer;
      const int fd = accept4(listener->fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (WouldBlock()) return G_SOURCE_CONTINUE;
        // Out of descriptors: the listener stays readable, so pause instead of spinning.
        listener->watch.Reset();
        listener->retry.Reset(StartTimer(self->context, kAcceptRetryMs, OnAcceptRetry, listener));
        return G_SOURCE_REMOVE;
      }
      UniqueFd accepted(fd);
      const Ipv4 peerAddress = ntohl(peer.sin_addr.s_addr);
      // Strangers are closed before a byte is read and before they count against any cap.
      if (!self->MayConnect(peerAddress)) continue;
      const std::string address = Ipv4Text(peerAddress);
      if (!self->Admit(address)) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (listener->image) {
        self->AddImage(accepted.Release(), peerAddress, address);
      } else {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kCommandSendBuffer, sizeof kCommandSendBuffer);
        self->AddCommand(accepted.Release(), peerAddress, address);
      }
    }
  }

  // ---- access ----

  bool MayConnect(Ipv4 address) {
    const char* why = nullptr;
    if (!access.allowFrom.Allows(address)) {
      why = "it is not in allowfrom";
    } else if (gate.Blocked(address)) {
      why = "of too many wrong keys";
    } else {
      return true;
    }
    if (refusalNotes.ShouldReport(address, display.clock.NowMs())) {
      Note("Refused connections from " + Ipv4Text(address) + " because " + why);
    }
    return false;
  }

  // Starts the key check of a new connection: `check` stays empty on a server without a key.
  // False when the connection cannot be challenged: it is then closed and its place freed.
  bool BeginAccessCheck(int fd, Ipv4 peerAddress, const std::string& address,
                        std::optional<AccessCheck>& check) {
    if (!gate.KeyRequired()) return true;
    std::optional<std::string> nonce = RandomNonceHex();
    if (!nonce) {
      // Without a fresh nonce the check could be replayed; nobody gets in instead.
      Note("The system's random source failed; a connection was closed");
      UniqueFd closing(fd);
      Release(address);
      return false;
    }
    check = AccessCheck{gate.Begin(peerAddress, std::move(*nonce))};
    return true;
  }

  void ArmAccessTimer(SourceHolder& timer, const AccessCheck& check, GSourceFunc func,
                      gpointer data) {
    const int64_t due = check.Waiting() ? gate.DeadlineMs(check.challenge)
                                        : display.clock.NowMs() + AccessGate::kRefusalCloseDelayMs;
    timer.Reset(StartTimer(context, due - display.clock.NowMs(), func, data));
  }

  void Remove(CommandConnection& c) { RemoveCommand(c.id); }
  void Remove(ImageConnection& c) { RemoveImage(c.id); }

  // Closes a connection whose answer did not come in time, or whose refusal pause is over.
  template <typename Connection>
  static gboolean OnAccessTimer(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    Impl* self = c->server;
    c->accessTimer.Reset();
    if (c->access && (c->access->Refused() || self->gate.Expired(c->access->challenge))) {
      self->Remove(*c);
    } else if (c->access && c->access->Waiting()) {
      self->ArmAccessTimer(c->accessTimer, *c->access, OnAccessTimer<Connection>, c);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean OnAcceptRetry(gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    listener->retry.Reset();
    listener->watch.Reset(
        WatchFd(listener->server->context, listener->fd.get(), G_IO_IN, OnAccept, listener));
    return G_SOURCE_REMOVE;
  }

  // ---- command connections ----

  // Whether a new connection from this address may stay. At a cap it is closed at once, and
  // the first refusal of a run of them is logged.
  bool Admit(const std::string& address) {
    const size_t total = commandConnections.size() + imageConnections.size();
    const size_t fromAddress = perAddress[address];
    if (total < limits.maxConnections && fromAddress < limits.maxConnectionsPerAddress) {
      refusing = false;
      ++perAddress[address];
      return true;
    }
    if (!refusing) {
      refusing = true;
      log.LogAtLevel(1, "Connection limit reached: connections from " + address +
                            " are closed (" + std::to_string(total) + " open, " +
                            std::to_string(fromAddress) + " from this address)");
    }
    ++refusedConnections;
    return false;
  }

  void Release(const std::string& address) {
    const auto found = perAddress.find(address);
    if (found == perAddress.end()) return;
    if (--found->second == 0) perAddress.erase(found);
  }

  void AddCommand(int fd, Ipv4 peerAddress, const std::string& address) {
    std::optional<AccessCheck> check;
    if (!BeginAccessCheck(fd, peerAddress, address, check)) return;
    const uint64_t id = nextId++;
    auto connection = std::make_unique<CommandConnection>(this, id, fd, display.clock);
    CommandConnection& c = *connection;
    c.address = address;
    c.lastInputMs = display.clock.NowMs();
    c.readWatch.Reset(WatchFd(context, fd, kReadable, OnCommandReadable, &c));
    ArmIdleTimer(c);
    commandConnections.emplace(id, std::move(connection));
    if (check) {
      c.access = std::move(check);
      ArmAccessTimer(c.accessTimer, *c.access, OnAccessTimer<CommandConnection>, &c);
      SendReply(c, c.access->challenge.Greeting());
      if (c.closeRequested) RemoveCommand(id);
    }
  }

  // A command connection that has sent nothing for this long is closed; a controller polls
  // many times a minute.
  void ArmIdleTimer(CommandConnection& c) {
    const int64_t left = c.lastInputMs + limits.idleTimeoutMs - display.clock.NowMs();
    c.idleTimer.Reset(StartTimer(context, left, OnIdleTimer, &c));
  }

  static gboolean OnIdleTimer(gpointer data) {
    auto* c = static_cast<CommandConnection*>(data);
    Impl* self = c->server;
    if (self->display.clock.NowMs() - c->lastInputMs >= self->limits.idleTimeoutMs &&
        !c->client.upload.AwaitingBytes()) {
      self->RemoveCommand(c->id);
      return G_SOURCE_REMOVE;
    }
    self->ArmIdleTimer(*c);
    return G_SOURCE_REMOVE;
  }

  void RemoveCommand(uint64_t id) {
    const auto found = commandConnections.find(id);
    if (found == commandConnections.end()) return;
    // Pictures that arrived whole are stored even though their reply can no longer go out.
    for (CompletedUpload& upload : found->second->client.upload.Close()) {
      media.FinishUpload(std::move(upload), [](const std::string&) {});
    }
    Release(found->second->address);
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
    connection->lastInputMs = self->display.clock.NowMs();
    if (!self->quitting) {
      connection->inbox.append(reinterpret_cast<const char*>(self->readBuffer.data()),
                               static_cast<size_t>(count));
      self->WorkInbox(*connection);
    }
    if (connection->closeRequested) {
      self->RemoveCommand(connection->id);
      return G_SOURCE_REMOVE;
    }
    // WorkInbox stops the reading (this source) while lines are left for the next pass.
    return connection->readWatch.active() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Carries out a bounded number of the connection's received lines. While some are left,
  // nothing more is read from the peer (its bytes wait in the kernel, and a peer that goes
  // on writing is slowed down by TCP) and the rest follows in the next loop pass.
  void WorkInbox(CommandConnection& c) {
    size_t lines = kLinesPerPass;
    c.corked = true;
    const std::span<const uint8_t> waiting(
        reinterpret_cast<const uint8_t*>(c.inbox.data()) + c.inboxUsed, c.inbox.size() - c.inboxUsed);
    c.inboxUsed += ProcessCommandBytes(c, waiting, lines);
    c.corked = false;
    if (c.inboxUsed == c.inbox.size()) {
      c.inbox.clear();
      c.inboxUsed = 0;
    }
    if (!c.writeWatch.active()) Flush(c);
    if (c.closeRequested || quitting) return;
    if (!c.inbox.empty()) {
      c.readWatch.Reset();
      if (!c.resume.active()) c.resume.Reset(StartTimer(context, 0, OnResume, &c));
      return;
    }
    c.resume.Reset();
    if (!c.readWatch.active()) {
      c.readWatch.Reset(WatchFd(context, c.fd.get(), kReadable, OnCommandReadable, &c));
    }
  }

  static gboolean OnResume(gpointer data) {
    auto* c = static_cast<CommandConnection*>(data);
    Impl* self = c->server;
    c->resume.Reset();
    if (!self->quitting) self->WorkInbox(*c);
    if (c->closeRequested) self->RemoveCommand(c->id);
    return G_SOURCE_REMOVE;
  }

  // Returns how many bytes were used; stops early when `lines` runs out.
  size_t ProcessCommandBytes(CommandConnection& c, std::span<const uint8_t> data,
                             size_t& lines) {
    const size_t total = data.size();
    // A refused connection waits for its close; nothing it sends is looked at.
    if (c.access && c.access->Refused()) return total;
    while (!data.empty() && !quitting && !c.closeRequested && lines > 0) {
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
      std::vector<FramedLine> framed;
      if (log.AtLevel(3)) {
        // Byte by byte, so that the trace leaves out exactly the LF that the framer drops as
        // the end of a CR LF: it belongs to no line.
        for (const char byte : text) {
          if (!c.framer.IsLineEndLf(byte)) log.LogReceivedByte(static_cast<uint8_t>(byte));
          c.framer.Feed(std::string_view(&byte, 1), framed);
        }
      } else {
        c.framer.Feed(text, framed);
      }
      for (const FramedLine& line : framed) {
        if (quitting || c.closeRequested || (c.access && c.access->Refused())) break;
        HandleLine(c, line);
        if (lines > 0) --lines;
      }
    }
    return total - data.size();
  }

  // Before a correct answer, every line goes to the key check and none is carried out.
  void CheckAccessLine(CommandConnection& c, const FramedLine& line) {
    AccessCheck& check = *c.access;
    const AccessGate::Verdict verdict =
        gate.OnLine(check.challenge, line.overLong ? std::string_view("-") : line.text);
    if (!verdict.reply.empty()) SendReply(c, verdict.reply);
    if (!verdict.decided) return;
    if (check.Refused()) {
      ArmAccessTimer(c.accessTimer, check, OnAccessTimer<CommandConnection>, &c);
      return;
    }
    c.client.proof = check.challenge.proof;
    c.accessTimer.Reset();
  }

  void HandleLine(CommandConnection& c, const FramedLine& line) {
    // An over-long line is logged by the part the framer kept; its end never came with it.
    log.LogReceivedLine(line.overLong ? line.text : line.WithLineEnd());
    if (c.access && c.access->Waiting()) {
      CheckAccessLine(c, line);
      return;
    }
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
    if (c.client.upload.NextDueMs()) ArmUploadTimer(c);
    if (hooks.commandDone) hooks.commandDone();
  }

  void SendReply(CommandConnection& c, std::string_view text) {
    const std::string wire = Utf8ToLatin1(CutReply(std::string(text)));
    log.LogSent(wire);
    const bool waiting = !c.outgoing.empty();
    c.outgoing.append(wire);
    c.outgoing.append(kServerLineEnd);
    if (c.outgoing.size() > NetServer::kMaxPendingReplyBytes) {
      c.closeRequested = true;
      return;
    }
    // While a batch of lines is carried out, their replies go out together at its end.
    if (!c.corked && !waiting) Flush(c);
  }

  // Writes what the socket takes of the pending replies now, and watches for room for the
  // rest.
  void Flush(CommandConnection& c) {
    if (c.outgoing.empty() || c.closeRequested) return;
    const ssize_t written = send(c.fd.get(), c.outgoing.data(), c.outgoing.size(), MSG_NOSIGNAL);
    if (written < 0 && !WouldBlock() && errno != EINTR) {
      c.closeRequested = true;  // the peer is gone; the replies are lost with it
      return;
    }
    c.outgoing.erase(0, static_cast<size_t>(std::max<ssize_t>(0, written)));
    if (c.outgoing.empty()) return;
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

  // ---- machine programs ----

  void MachineAnswered(MachineRequest what, uint64_t id, const MachineAnswer& answer) {
    if (quitting) return;
    if (what == MachineRequest::MachineName && answer.reply &&
        *answer.reply != kMachineTextFailedReply) {
      services.machineNameReply = answer.reply;
    }
    const auto found = commandConnections.find(id);
    if (found != commandConnections.end()) {
      CommandConnection& c = *found->second;
      if (answer.reply) SendReply(c, *answer.reply);
      if (answer.endServer) SendReply(c, kKillReply);
      if (c.closeRequested) RemoveCommand(id);
    }
    // The power-off is scheduled: the server ends even when the asking peer has gone.
    if (answer.endServer) BeginQuit();
  }

  // ---- uploads ----

  void ServiceUpload(CommandConnection& c) {
    for (UploadEvent& event : c.client.upload.Poll()) {
      if (event.kind == UploadEvent::Kind::Completed) {
        // The reply follows once the picture and the configuration are on disk; the
        // connection may be gone by then.
        media.FinishUpload(std::move(event.upload), [this, id = c.id](const std::string& reply) {
          const auto found = commandConnections.find(id);
          if (found == commandConnections.end()) return;
          CommandConnection& connection = *found->second;
          SendReply(connection, reply);
          if (connection.closeRequested) RemoveCommand(id);
        });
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

  void AddImage(int fd, Ipv4 peerAddress, const std::string& address) {
    std::optional<AccessCheck> check;
    if (!BeginAccessCheck(fd, peerAddress, address, check)) return;
    const uint64_t id = nextId++;
    auto connection = std::make_unique<ImageConnection>(this, id, fd);
    ImageConnection& c = *connection;
    c.address = address;
    c.readWatch.Reset(WatchFd(context, fd, kReadable, OnImageReadable, &c));
    imageConnections.emplace(id, std::move(connection));
    if (check) {
      c.access = std::move(check);
      ArmAccessTimer(c.accessTimer, *c.access, OnAccessTimer<ImageConnection>, &c);
      if (!SendImageLine(c, c.access->challenge.Greeting())) RemoveImage(id);
    }
  }

  // The few lines of the key check on an image connection. They are sent before any preview
  // can be queued, into a fresh socket buffer; a line the socket does not take at once means
  // a peer that does not read, and the connection is dropped.
  bool SendImageLine(ImageConnection& c, std::string_view text) {
    const std::string bytes = std::string(text) + std::string(kServerLineEnd);
    const ssize_t written = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return written == static_cast<ssize_t>(bytes.size());
  }

  // False when the connection must be closed now.
  bool CheckImageAccessLine(ImageConnection& c, const FramedLine& line) {
    AccessCheck& check = *c.access;
    const AccessGate::Verdict verdict =
        gate.OnLine(check.challenge, line.overLong ? std::string_view("-") : line.text);
    if (!verdict.reply.empty() && !SendImageLine(c, verdict.reply)) return false;
    if (!verdict.decided) return true;
    if (check.Refused()) {
      ArmAccessTimer(c.accessTimer, check, OnAccessTimer<ImageConnection>, &c);
      return true;
    }
    c.proof = check.challenge.proof;
    c.accessTimer.Reset();
    return true;
  }

  void RemoveImage(uint64_t id) {
    const auto found = imageConnections.find(id);
    if (found == imageConnections.end()) return;
    for (size_t i = 0; i < found->second->sends.size(); ++i) PreviewFinished();
    Release(found->second->address);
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
    if (connection->access && connection->access->Refused()) return G_SOURCE_CONTINUE;
    const std::vector<FramedLine> lines = connection->framer.Feed(std::string_view(
        reinterpret_cast<const char*>(self->readBuffer.data()), static_cast<size_t>(count)));
    for (const FramedLine& line : lines) {
      if (connection->access && connection->access->Refused()) break;
      if (connection->access && connection->access->Waiting()) {
        if (!self->CheckImageAccessLine(*connection, line)) {
          self->RemoveImage(connection->id);
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (line.overLong) continue;
      if (const std::optional<int32_t> sessionId = ParseImageIdentification(line.text)) {
        connection->sessionId = *sessionId;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  // The image connection of the controller with this session id that proved the same key
  // as the asking command connection. An image connection that never identified itself
  // belongs to no one, and a session id alone (it travels in clear) never pairs a connection
  // that proved no key, or another key, with one that did.
  std::optional<uint64_t> FindPairedImage(int32_t sessionId, KeyProof proof) const {
    if (sessionId == 0) return std::nullopt;
    for (const auto& [id, connection] : imageConnections) {
      if (connection->sessionId == sessionId && connection->proof == proof) return id;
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

  NetServerLimits limits;
  UploadBudget uploadBudget{limits.uploadBudgetBytes};
  DisplayContext& display;
  MediaStore& media;
  LogFile& log;
  NetServerHooks hooks;
  GMainContext* context;
  const AccessConfig access;
  AccessGate gate;
  RefusalNotes refusalNotes;
  DispatchServices services;
  MachineCommands machine;

  Listener commandListener;
  Listener imageListener;
  // Ordered by id, that is in order of connection.
  std::map<uint64_t, std::unique_ptr<CommandConnection>> commandConnections;
  std::map<uint64_t, std::unique_ptr<ImageConnection>> imageConnections;
  uint64_t nextId = 1;
  std::map<std::string, size_t> perAddress;  // open connections of both kinds by peer address
  bool refusing = false;                     // the last connection was refused at a cap
  uint64_t refusedConnections = 0;
  bool quitting = false;
  SourceHolder quitTimer;
  std::vector<uint8_t> readBuffer;  // every receive lands here; main thread only
};

NetServer::NetServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs,
                     LogFile& log, NetServerHooks hooks, GMainContext* context,
                     AccessConfig access, NetServerLimits limits)
    : impl_(std::make_unique<Impl>(display, media, programs, log, std::move(hooks), context,
                                   std::move(access), limits)) {}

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

uint64_t NetServer::RefusedConnections() const { return impl_->refusedConnections; }

const AccessConfig& NetServer::Access() const { return impl_->access; }

AccessGate& NetServer::Gate() { return impl_->gate; }
