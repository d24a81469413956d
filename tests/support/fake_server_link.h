#pragma once
// An in-memory display server behind the controller's ServerLink, for tests of the
// controller's logic on one thread without sockets: connections open at once (or are refused
// when the test says so), every line and raw byte the controller sends is recorded, and what
// the test writes is there for the controller's next read. A hook answers command lines as
// they are sent, so a controller that waits for a preview finds it already there.
//
// Connections keep working after the FakeServer is gone, as a socket does after its peer
// vanished: they report the connection closed and every send fails. Raw bytes may be sent
// from the upload writer's thread; everything else runs on the test's thread.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/link.h"

class FakeServer final : public ServerLink {
 public:
  // With imagePort false, opening the image connection fails.
  explicit FakeServer(bool imagePort = true);
  ~FakeServer() override;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // While set, opening a command connection fails, as with nobody behind the port.
  void RefuseConnections(bool refuse);

  // Runs for every command line as the controller sends it, after it was recorded.
  using Hook = std::function<void(FakeServer&, const std::string& line)>;
  void SetHook(Hook hook);

  // Command lines the controller sent, on all command connections together, oldest first.
  std::vector<std::string> Commands() const;
  // Raw bytes (SendBytes) the controller sent on command connections, in order.
  std::vector<uint8_t> RawBytes() const;
  // The session id each image connection identified itself with.
  std::vector<int32_t> ImageSessionIds() const;
  // Hosts the controller opened command connections to.
  std::vector<std::string> Hosts() const;
  // Command connections opened / closed again by the controller.
  int CommandConnections() const;
  int CommandConnectionsClosed() const;
  // Whether the newest image connection is still open on the controller's side.
  bool ImageConnectionOpen() const;

  // Reply text + LF CR / raw bytes on the newest open command connection. False when there is
  // none.
  bool Reply(std::string_view text);
  bool WriteCommandBytes(std::string_view bytes);
  // The server closes the newest open command connection, and stays up for new ones. False
  // when there is none.
  bool HangUpCommand();
  // Bytes on the newest open image connection.
  bool WriteImage(std::span<const uint8_t> bytes);

  // ServerLink
  std::unique_ptr<Connection> OpenCommand(std::string_view host, uint16_t port,
                                          int timeoutMs) override;
  std::unique_ptr<Connection> OpenImage(
      std::string_view host, int32_t sessionId, uint16_t commandPort, int timeoutMs,
      const std::function<bool(Connection&)>& beforeIdentify) override;

  struct Wire;  // what the server and its connections share

 private:
  std::shared_ptr<Wire> wire_;
};

// ---------------------------------------------------------------------------------------
// Implementation

struct FakeServer::Wire {
  struct Peer {
    bool image = false;
    bool open = true;          // not closed by the controller
    bool hungUp = false;       // closed by the server: once read empty, the link reads closed
    std::string toController;  // written by the test, not read yet
  };

  mutable std::mutex mutex;
  FakeServer* server = nullptr;  // nullptr once the server is gone
  bool imagePort = true;
  bool refuse = false;
  Hook hook;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::string> commands;
  std::vector<uint8_t> rawBytes;
  std::vector<int32_t> imageSessionIds;
  std::vector<std::string> hosts;
  int commandOpened = 0;
  int commandClosed = 0;

  std::shared_ptr<Peer> Newest(bool image) const {
    for (auto peer = peers.rbegin(); peer != peers.rend(); ++peer) {
      if ((*peer)->image == image && (*peer)->open) return *peer;
    }
    return nullptr;
  }
};

namespace fake_server_detail {

using Wire = FakeServer::Wire;

class FakeConnection final : public Connection {
 public:
  FakeConnection(std::shared_ptr<Wire> wire, std::shared_ptr<Wire::Peer> peer)
      : wire_(std::move(wire)), peer_(std::move(peer)) {}
  ~FakeConnection() override { Close(); }

  bool IsOpen() const override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    return peer_->open;
  }

  void Close() override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (!peer_->open) return;
    peer_->open = false;
    if (!peer_->image) ++wire_->commandClosed;
    replies_.Reset();
  }

  bool SendMessage(std::string_view text) override {
    FakeServer::Hook hook;
    FakeServer* server = nullptr;
    {
      const std::lock_guard<std::mutex> lock(wire_->mutex);
      if (!peer_->open || wire_->server == nullptr) return false;
      if (peer_->image) return true;  // nothing but the identification is read there
      wire_->commands.emplace_back(text);
      hook = wire_->hook;
      server = wire_->server;
    }
    if (hook) hook(*server, std::string(text));
    return true;
  }

  ssize_t SendBytes(std::span<const uint8_t> bytes) override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (!peer_->open || wire_->server == nullptr) return -1;
    if (!peer_->image) wire_->rawBytes.insert(wire_->rawBytes.end(), bytes.begin(), bytes.end());
    return static_cast<ssize_t>(bytes.size());
  }

  ReplyState ReplyWaiting() override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (replies_.Holding()) return ReplyState::DataWaiting;
    if (!peer_->open) return ReplyState::Closed;
    if (!peer_->toController.empty()) return ReplyState::DataWaiting;
    if (peer_->hungUp) return ReplyState::Closed;
    return wire_->server == nullptr ? ReplyState::Closed : ReplyState::Nothing;
  }

  std::optional<std::string> ReadReplyLine(const LinkTrace& trace) override {
    std::string bytes;
    {
      const std::lock_guard<std::mutex> lock(wire_->mutex);
      if (!replies_.Holding() && peer_->open) {
        // One read takes at most what a socket read would.
        const size_t count = std::min(peer_->toController.size(), kReplyReadSize);
        bytes = peer_->toController.substr(0, count);
        peer_->toController.erase(0, count);
      }
    }
    if (!bytes.empty()) replies_.Feed(bytes, trace);
    return replies_.Next();
  }

  std::optional<std::vector<uint8_t>> ReceivePreview(int64_t size, int) override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (!peer_->open || size < 1 || size > kMaxPreviewSize) return std::nullopt;
    // Whatever has not been written by now never comes: the wait would end at its idle limit.
    const size_t count = std::min(peer_->toController.size(), static_cast<size_t>(size));
    std::vector<uint8_t> block(peer_->toController.begin(),
                               peer_->toController.begin() + static_cast<std::ptrdiff_t>(count));
    peer_->toController.erase(0, count);
    if (block.size() < static_cast<size_t>(size)) return std::nullopt;
    return block;
  }

  size_t DiscardWaitingBytes() override {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (!peer_->open) return 0;
    return std::exchange(peer_->toController, {}).size();
  }

  int WatchFd() const override { return -1; }

 private:
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<Wire::Peer> peer_;
  ReplyLines replies_;
};

}  // namespace fake_server_detail

inline FakeServer::FakeServer(bool imagePort) : wire_(std::make_shared<Wire>()) {
  wire_->server = this;
  wire_->imagePort = imagePort;
}

inline FakeServer::~FakeServer() {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  wire_->server = nullptr;
  wire_->hook = nullptr;
}

inline void FakeServer::RefuseConnections(bool refuse) {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  wire_->refuse = refuse;
}

inline void FakeServer::SetHook(Hook hook) {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  wire_->hook = std::move(hook);
}

inline std::vector<std::string> FakeServer::Commands() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->commands;
}

inline std::vector<uint8_t> FakeServer::RawBytes() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->rawBytes;
}

inline std::vector<int32_t> FakeServer::ImageSessionIds() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->imageSessionIds;
}

inline std::vector<std::string> FakeServer::Hosts() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->hosts;
}

inline int FakeServer::CommandConnections() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->commandOpened;
}

inline int FakeServer::CommandConnectionsClosed() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->commandClosed;
}

inline bool FakeServer::ImageConnectionOpen() const {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  return wire_->Newest(true) != nullptr;
}

inline bool FakeServer::Reply(std::string_view text) {
  std::string bytes(text);
  bytes += "\n\r";
  return WriteCommandBytes(bytes);
}

inline bool FakeServer::WriteCommandBytes(std::string_view bytes) {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  const std::shared_ptr<Wire::Peer> peer = wire_->Newest(false);
  if (!peer) return false;
  peer->toController.append(bytes);
  return true;
}

inline bool FakeServer::HangUpCommand() {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  for (auto peer = wire_->peers.rbegin(); peer != wire_->peers.rend(); ++peer) {
    if (!(*peer)->image && (*peer)->open && !(*peer)->hungUp) {
      (*peer)->hungUp = true;
      return true;
    }
  }
  return false;
}

inline bool FakeServer::WriteImage(std::span<const uint8_t> bytes) {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  const std::shared_ptr<Wire::Peer> peer = wire_->Newest(true);
  if (!peer) return false;
  peer->toController.append(bytes.begin(), bytes.end());
  return true;
}

inline std::unique_ptr<Connection> FakeServer::OpenCommand(std::string_view host, uint16_t, int) {
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  if (host.empty() || wire_->refuse) return nullptr;
  auto peer = std::make_shared<Wire::Peer>();
  wire_->peers.push_back(peer);
  wire_->hosts.emplace_back(host);
  ++wire_->commandOpened;
  return std::make_unique<fake_server_detail::FakeConnection>(wire_, peer);
}

inline std::unique_ptr<Connection> FakeServer::OpenImage(
    std::string_view host, int32_t sessionId, uint16_t, int,
    const std::function<bool(Connection&)>& beforeIdentify) {
  std::unique_ptr<Connection> image;
  {
    const std::lock_guard<std::mutex> lock(wire_->mutex);
    if (host.empty() || wire_->refuse || !wire_->imagePort) return nullptr;
    auto peer = std::make_shared<Wire::Peer>();
    peer->image = true;
    wire_->peers.push_back(peer);
    image = std::make_unique<fake_server_detail::FakeConnection>(wire_, peer);
  }
  // Outside the lock: the check may send on the connection.
  if (beforeIdentify && !beforeIdentify(*image)) return nullptr;
  const std::lock_guard<std::mutex> lock(wire_->mutex);
  wire_->imageSessionIds.push_back(sessionId);
  return image;
}
