#pragma once
// A stand-in for the display server on 127.0.0.1, for tests of the controller's side: it
// listens on a command port and the image port one above it, accepts any number of
// connections, records every command line and image-connection line it receives, and writes
// whatever the test tells it to. Its own thread serves the sockets, so a controller blocked in
// a receive still gets the bytes that a hook writes in answer to its request.
//
// Every wait ends at a deadline; nothing here sleeps for a fixed time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr int kStandInWaitMs = 5000;

// A port on 127.0.0.1 that is taken (bound) but where nobody listens: connecting to it is
// refused at once. Held until the object goes away.
class ClosedPort {
 public:
  ClosedPort();
  explicit ClosedPort(uint16_t port);  // takes this port; Valid() tells whether that worked
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t Port() const { return port_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class StandInServer {
 public:
  // With imagePort false the port above the command port is taken but refuses connections.
  explicit StandInServer(bool imagePort = true);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  uint16_t CommandPort() const { return commandPort_; }

  // Runs on the server's thread for every command line (without its CR LF), after it was
  // recorded. Set it before the controller connects.
  using Hook = std::function<void(StandInServer&, const std::string& line)>;
  void SetHook(Hook hook);

  // Waits until at least `count` command lines have come (on all command connections
  // together) and returns them all; fewer when the deadline passed first.
  std::vector<std::string> WaitForCommands(size_t count, int timeoutMs = kStandInWaitMs);
  std::vector<std::string> Commands();
  // Waits until `line` has come as command line number `index` or later; the lines from that
  // index up to and including it.
  std::optional<std::vector<std::string>> WaitForCommand(std::string_view line, size_t fromIndex,
                                                         int timeoutMs = kStandInWaitMs);

  // Lines received on image connections.
  std::vector<std::string> WaitForImageLines(size_t count, int timeoutMs = kStandInWaitMs);

  // Waits until `count` command connections were accepted / have been closed by the peer.
  bool WaitForCommandConnections(int count, int timeoutMs = kStandInWaitMs);
  bool WaitForCommandClosed(int count, int timeoutMs = kStandInWaitMs);

  // Writes reply text + LF CR / raw bytes on the newest command connection.
  bool Reply(std::string_view text);
  bool WriteCommandBytes(std::string_view bytes);
  // Writes bytes on the newest image connection.
  bool WriteImage(std::span<const uint8_t> bytes);

 private:
  struct Peer {
    int fd;
    bool image;
    bool open;  // false once the peer closed; the socket itself is closed at the end
    std::string pending;
  };

  void Serve();
  void Accept(int listener, bool image);
  bool ReadFrom(Peer& peer);  // false when the peer closed
  bool WriteAll(int fd, const void* data, size_t size);
  int NewestFd(bool image);

  int commandListener_ = -1;
  int imageListener_ = -1;
  bool imageListening_ = false;  // otherwise the image port is only bound and refuses connects
  uint16_t commandPort_ = 0;
  int wakeFds_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> peers_;
  std::vector<std::string> commands_;
  std::vector<std::string> imageLines_;
  int commandAccepted_ = 0;
  int commandClosed_ = 0;
  Hook hook_;
  std::mutex writeMutex_;

  std::thread thread_;
};
