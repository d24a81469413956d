#include "tests/support/stand_in_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// A TCP socket bound to 127.0.0.1:port (0 = any free port); -1 when the port is taken.
int BoundSocket(uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of any process the test spawns.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // With port 0 the kernel picks a free port, which PortOf reads back; on failure the socket is
  // closed so nothing leaks.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port actually bound, in host order; needed whenever BoundSocket was given 0.
uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

std::chrono::steady_clock::time_point Deadline(int timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

ClosedPort::ClosedPort() : fd_(BoundSocket(0)) {
  // The port is read from the socket only when binding worked.
  if (fd_ >= 0) port_ = PortOf(fd_);
}

// `port_` is set even when binding fails, so a port someone else holds is still reported as this
// one.
ClosedPort::ClosedPort(uint16_t port) : fd_(BoundSocket(port)), port_(port) {}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

StandInServer::StandInServer(bool imagePort) {
  // The two ports must be neighbours; try until a free pair turns up.
  for (int attempt = 0; attempt < 100 && commandListener_ < 0; ++attempt) {
    const int command = BoundSocket(0);
    if (command < 0) continue;
    const uint16_t port = PortOf(command);
    const int image = port < 65535 ? BoundSocket(static_cast<uint16_t>(port + 1)) : -1;
    if (image < 0) {
      close(command);
      continue;
    }
    commandListener_ = command;
    imageListener_ = image;
    commandPort_ = port;
  }
  if (commandListener_ < 0) return;
  listen(commandListener_, 16);
  // Without an image port the neighbour stays bound but not listening, so connects are refused.
  if (imagePort) listen(imageListener_, 16);
  // The thread starts only once the pipe exists, since the destructor can stop it only through the
  // pipe's write end.
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) return;
  imageListening_ = imagePort;
  thread_ = std::thread([this] { Serve(); });
}

StandInServer::~StandInServer() {
  if (thread_.joinable()) {
    const char stop = 'x';
    // Any event on the read end makes Serve return, so one byte is enough.
    [[maybe_unused]] const ssize_t written = write(wakeFds_[1], &stop, 1);
    thread_.join();
  }
  // Peers are closed only after the thread has ended, matching ReadFrom, which merely shuts them
  // down.
  for (const Peer& peer : peers_) close(peer.fd);
  for (const int fd : {commandListener_, imageListener_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void StandInServer::SetHook(Hook hook) {
  const std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

// The poll list is rebuilt each turn because Accept adds peers and ReadFrom closes them. Entries
// 0–2 are fixed, peers start at index 3, and `peerOf` maps each one back to `peers_`.
void StandInServer::Serve() {
  std::vector<pollfd> entries;
  std::vector<size_t> peerOf;  // entry index -> peer index
  while (true) {
    entries.clear();
    peerOf.clear();
    entries.push_back({wakeFds_[0], POLLIN, 0});
    entries.push_back({commandListener_, POLLIN, 0});
    // A socket that is only bound reports itself as hung up; it is not watched.
    entries.push_back({imageListening_ ? imageListener_ : -1, POLLIN, 0});
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < peers_.size(); ++i) {
        if (!peers_[i].open) continue;
        entries.push_back({peers_[i].fd, POLLIN, 0});
        peerOf.push_back(i);
      }
    }
    // There is no timeout, so only the wake pipe ends the loop; EINTR retries, and any other error
    // ends the thread.
    if (poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[0].revents != 0) return;
    if (entries[1].revents & POLLIN) Accept(commandListener_, false);
    if (entries[2].revents & POLLIN) Accept(imageListener_, true);
    for (size_t e = 3; e < entries.size(); ++e) {
      if (entries[e].revents == 0) continue;
      Peer* peer = nullptr;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The pointer stays valid through ReadFrom because `peers_` grows only in Accept, which
        // runs on this same thread.
        peer = &peers_[peerOf[e - 3]];
      }
      ReadFrom(*peer);
    }
  }
}

void StandInServer::Accept(int listener, bool image) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  peers_.push_back({fd, image, true, {}});
  // Image peers are kept but not counted in `commandAccepted_`.
  if (!image) ++commandAccepted_;
  changed_.notify_all();
}

// Returns false once the peer has closed or failed. MSG_DONTWAIT keeps a spurious wake from
// stalling the thread.
bool StandInServer::ReadFrom(Peer& peer) {
  char buffer[4096];
  const ssize_t count = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (count <= 0) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Kept open until the end so that a writer on another thread never hits a reused number.
    shutdown(peer.fd, SHUT_RDWR);
    peer.open = false;
    if (!peer.image) ++commandClosed_;
    changed_.notify_all();
    return false;
  }
  peer.pending.append(buffer, static_cast<size_t>(count));
  // A line ends at '\r', with an optional '\n' after it. For example, pending "a\r\nb\rc" yields
  // "a" and "b" and keeps "c" for the next read.
  while (true) {
    const size_t cr = peer.pending.find('\r');
    if (cr == std::string::npos) break;
    std::string line = peer.pending.substr(0, cr);
    size_t next = cr + 1;
    if (next < peer.pending.size() && peer.pending[next] == '\n') ++next;
    peer.pending.erase(0, next);
    Hook hook;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      (peer.image ? imageLines_ : commands_).push_back(line);
      if (!peer.image) hook = hook_;
      changed_.notify_all();
    }
    // The hook is copied under the lock but called outside it, since a hook that calls Reply
    // reaches NewestFd, which takes `mutex_` again.
    if (hook) hook(*this, line);
  }
  return true;
}

std::vector<std::string> StandInServer::Commands() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> StandInServer::WaitForCommands(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, Deadline(timeoutMs), [&] { return commands_.size() >= count; });
  return commands_;
}

std::optional<std::vector<std::string>> StandInServer::WaitForCommand(std::string_view line,
                                                                      size_t fromIndex,
                                                                      int timeoutMs) {
  // Returns the commands from `fromIndex` through the first match. For example, with {A,B,C,B},
  // fromIndex 1 and line "B", it returns {B}. It returns nullopt when the deadline passes first.
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::vector<std::string>> found;
  changed_.wait_until(lock, Deadline(timeoutMs), [&] {
    for (size_t i = fromIndex; i < commands_.size(); ++i) {
      if (commands_[i] == line) {
        found.emplace(commands_.begin() + static_cast<std::ptrdiff_t>(fromIndex),
                      commands_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> StandInServer::WaitForImageLines(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, Deadline(timeoutMs), [&] { return imageLines_.size() >= count; });
  return imageLines_;
}

bool StandInServer::WaitForCommandConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, Deadline(timeoutMs), [&] { return commandAccepted_ >= count; });
}

bool StandInServer::WaitForCommandClosed(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, Deadline(timeoutMs), [&] { return commandClosed_ >= count; });
}

// Searches newest first. -1 means no open peer, which WriteAll turns into false.
int StandInServer::NewestFd(bool image) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto peer = peers_.rbegin(); peer != peers_.rend(); ++peer) {
    if (peer->image == image && peer->open) return peer->fd;
  }
  return -1;
}

// `writeMutex_` keeps writes from tests and hooks from interleaving without holding `mutex_`,
// which the server thread needs. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool StandInServer::WriteAll(int fd, const void* data, size_t size) {
  if (fd < 0) return false;
  const std::lock_guard<std::mutex> lock(writeMutex_);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool StandInServer::Reply(std::string_view text) {
  std::string bytes(text);
  // For example, Reply("OK") sends "OK\n\r".
  bytes += "\n\r";
  return WriteCommandBytes(bytes);
}

bool StandInServer::WriteCommandBytes(std::string_view bytes) {
  return WriteAll(NewestFd(false), bytes.data(), bytes.size());
}

bool StandInServer::WriteImage(std::span<const uint8_t> bytes) {
  return WriteAll(NewestFd(true), bytes.data(), bytes.size());
}
