// Network figures of the display server over real loopback sockets. The bench starts its own
// `server --headless` in a temporary HOME and, as the baseline, a bare line-reply server built
// into this program that answers the same lines with canned replies and no display behind
// them. Every figure is printed beside the same measurement against the baseline (or a raw
// loopback copy, or an idle `sleep` process for CPU) taken in the same run. Nothing is
// asserted; only loopback traffic is made.
//
// The server's own CPU use idle and with the clock running is measured by server_cpu.py;
// this program measures it with controllers connected.
//
// Usage: net_bench [--server=PATH] [--controller=PATH] [--rows=FILE] [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/command_code.h"  // the preview's size

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kServerLineEnd = "\n\r";
constexpr int64_t kPollIntervalMs = 700;  // the controller's preview timer
constexpr int kWaitMs = 10000;            // any single wait for a reply or a byte

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * values.size())) - 1);
  return values[index];
}

// ---------------------------------------------------------------------------------------
// Sockets

bool SetNoDelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  SetNoDelay(fd.get());
  return fd;
}

// A listening socket on a loopback port chosen by the kernel.
UniqueFd Listen(uint16_t& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 128) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool SendLine(int fd, std::string_view line) { return SendAll(fd, std::string(line) + "\r\n"); }

// Waits until fd is readable or the wait ends. False on time-out.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Reads the next reply line (text before the server's LF CR) from a command connection.
std::optional<std::string> ReadReply(int fd, std::string& buffer, int timeoutMs = kWaitMs) {
  for (;;) {
    const size_t end = buffer.find(kServerLineEnd);
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + kServerLineEnd.size());
      return line;
    }
    if (!WaitReadable(fd, timeoutMs)) return std::nullopt;
    char chunk[65536];
    const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(count));
  }
}

bool ReadExactly(int fd, std::vector<uint8_t>& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, kWaitMs)) return false;
    const ssize_t count = recv(fd, out.data() + got, size - got, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    got += static_cast<size_t>(count);
  }
  return true;
}

// The field after "254#2#" (or another prefix), read as a number; -1 when the line is not
// that reply.
int64_t NumberAfter(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return -1;
  return std::strtoll(std::string(line.substr(prefix.size())).c_str(), nullptr, 10);
}

// One controller's pair of connections, identified the way a controller identifies them.
struct ControllerLink {
  UniqueFd command;
  UniqueFd image;
  std::string buffer;
};

std::optional<ControllerLink> ConnectController(uint16_t port, int32_t sessionId,
                                                bool withImage = true) {
  ControllerLink link;
  link.command = Connect(port);
  if (!link.command.valid()) return std::nullopt;
  if (withImage) {
    link.image = Connect(static_cast<uint16_t>(port + 1));
    if (!link.image.valid()) return std::nullopt;
    if (!SendLine(link.image.get(), "IMG-MAGIC_Number:" + std::to_string(sessionId))) {
      return std::nullopt;
    }
    if (!SendLine(link.command.get(), "248#" + std::to_string(sessionId))) return std::nullopt;
  }
  return link;
}

// ---------------------------------------------------------------------------------------
// Processes

struct CpuTicks {
  bool ok = false;
  double seconds = 0;  // utime + stime
};

CpuTicks ReadCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  // After the command name: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
  }
  return {true, static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// The environment of this process with HOME replaced and DISPLAY removed: children run in
// a home of their own and never on the operator's screen.
std::vector<std::string> ChildEnvironment(const fs::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("HOME=")) continue;
    if (text.starts_with("DISPLAY=")) continue;
    env.emplace_back(text);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

// Starts a program with its output in a file; returns its pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& workDir, const fs::path& outputFile) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0 || chdir(workDir.c_str()) != 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  setpgid(0, 0);  // its own group, so that nothing it starts outlives the bench
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// Waits for a child to end; true when it did within the time.
bool WaitChild(pid_t pid, int timeoutMs) {
  const int64_t end = NowNs() + int64_t{timeoutMs} * 1000000;
  while (NowNs() < end) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

void EndChild(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitChild(pid, graceMs)) return;
  kill(pid, SIGKILL);
  WaitChild(pid, 5000);
}

std::optional<fs::path> MakeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

// A command port whose image port (one above) is free as well.
std::optional<uint16_t> FreePortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = 0;
    { UniqueFd probe = Listen(port); }
    if (port == 0 || port >= 65535) continue;
    uint16_t first = port, second = static_cast<uint16_t>(port + 1);
    UniqueFd a = Listen(first);
    UniqueFd b = Listen(second);
    if (a.valid() && b.valid()) return port;
  }
  return std::nullopt;
}

// The display server under test, in its own temporary HOME.
class ServerProcess {
 public:
  ~ServerProcess() { Stop(); }

  bool Start(const std::string& binary) {
    const auto home = MakeTempDir("qortavo-bench-");
    const auto port = FreePortPair();
    if (!home || !port) return false;
    home_ = *home;
    port_ = *port;
    pid_ = Spawn({binary, "--headless", "--port=" + std::to_string(port_)}, ChildEnvironment(home_),
                 home_, home_ / "server-output.txt");
    if (pid_ < 0) return false;
    // Ready once the image port (opened second) accepts.
    const int64_t end = NowNs() + 15'000'000'000;
    while (NowNs() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Connect(static_cast<uint16_t>(port_ + 1)).valid()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      if (auto link = ConnectController(port_, 0, false)) SendLine(link->command.get(), "255#1");
      if (!WaitChild(pid_, 3000)) EndChild(pid_, 2000);
      pid_ = -1;
    }
    if (!home_.empty()) {
      std::error_code ignored;
      fs::remove_all(home_, ignored);
      home_.clear();
    }
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  std::string Output() const {
    std::ifstream file(home_ / "server-output.txt");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path home_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// An idle `sleep` process: the CPU floor any process pays for merely existing.
class SleepProcess {
 public:
  SleepProcess() {
    if (const auto dir = MakeTempDir("qortavo-sleep-")) {
      dir_ = *dir;
      pid_ = Spawn({"/bin/sleep", "3600"}, ChildEnvironment(dir_), dir_, "/dev/null");
    }
  }
  ~SleepProcess() {
    EndChild(pid_, 1000);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------
// Baseline: a bare line-reply server. One thread with epoll, as lean as such a server gets:
// "1" → "1#PING", "248#id" stores the session, "254#1..." offers a canned JPEG, "254#3"
// writes it to the image connection of the same session, anything else "0#INCORRECT-CMD!".

class BaselineServer {
 public:
  BaselineServer() {
    uint16_t port = 0;
    // The image port must be the command port + 1, as with the real server.
    for (int attempt = 0; attempt < 200 && !imageListener_.valid(); ++attempt) {
      port = 0;
      commandListener_ = Listen(port);
      uint16_t imagePort = static_cast<uint16_t>(port + 1);
      if (port != 0 && port < 65535) imageListener_ = Listen(imagePort);
    }
    port_ = port;
    // Accepting stops at "no more waiting", never blocks the loop.
    fcntl(commandListener_.get(), F_SETFL, O_NONBLOCK);
    fcntl(imageListener_.get(), F_SETFL, O_NONBLOCK);
    epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Watch(commandListener_.get(), EPOLLIN);
    Watch(imageListener_.get(), EPOLLIN);
    Watch(wake_.get(), EPOLLIN);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BaselineServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  bool ok() const { return imageListener_.valid() && epoll_.valid(); }
  uint16_t port() const { return port_; }
  void SetPreview(std::vector<uint8_t> jpeg) {
    const std::lock_guard<std::mutex> lock(mutex_);
    preview_ = std::make_shared<const std::vector<uint8_t>>(std::move(jpeg));
  }

 private:
  struct Connection {
    UniqueFd fd;
    bool image = false;
    int32_t sessionId = 0;
    std::string in;
    std::string out;  // bytes the socket did not take yet
  };

  void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_.get(), op, fd, &event);
  }

  void Loop() {
    epoll_event events[64];
    for (;;) {
      const int count = epoll_wait(epoll_.get(), events, 64, -1);
      if (count < 0 && errno == EINTR) continue;
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) return;
        if (fd == commandListener_.get() || fd == imageListener_.get()) {
          Accept(fd, fd == imageListener_.get());
          continue;
        }
        const auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& c = *found->second;
        bool alive = true;
        if (events[i].events & EPOLLOUT) alive = Flush(c);
        if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) alive = Read(c);
        if (!alive) connections_.erase(found);
      }
    }
  }

  void Accept(int listener, bool image) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      SetNoDelay(fd);
      auto c = std::make_unique<Connection>();
      c->fd = UniqueFd(fd);
      c->image = image;
      Watch(fd, EPOLLIN);
      connections_.emplace(fd, std::move(c));
    }
  }

  bool Read(Connection& c) {
    char chunk[65536];
    for (;;) {
      const ssize_t count = recv(c.fd.get(), chunk, sizeof chunk, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (count <= 0) return false;
      c.in.append(chunk, static_cast<size_t>(count));
    }
    size_t start = 0;
    for (;;) {
      const size_t cr = c.in.find('\r', start);
      if (cr == std::string::npos) break;
      std::string_view line(c.in.data() + start, cr - start);
      if (!line.empty() && line.front() == '\n') line.remove_prefix(1);
      if (!HandleLine(c, line)) return false;
      start = cr + 1;
    }
    c.in.erase(0, start);
    return true;
  }

  bool HandleLine(Connection& c, std::string_view line) {
    if (c.image) {
      constexpr std::string_view kMagic = "IMG-MAGIC_Number:";
      if (line.starts_with(kMagic)) c.sessionId = std::atoi(std::string(line.substr(17)).c_str());
      return true;
    }
    if (line == "1" || line.starts_with("1#")) return Write(c, "1#PING\n\r");
    if (line.starts_with("248#")) {
      c.sessionId = std::atoi(std::string(line.substr(4)).c_str());
      return true;
    }
    std::shared_ptr<const std::vector<uint8_t>> preview;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      preview = preview_;
    }
    if (line.starts_with("254#1")) {
      if (!preview) return Write(c, "254#0\n\r");
      return Write(c, "254#2#" + std::to_string(preview->size()) + "\n\r");
    }
    if (line == "254#3") {
      for (auto& [fd, other] : connections_) {
        if (other->image && other->sessionId == c.sessionId && preview) {
          Write(*other, std::string(preview->begin(), preview->end()));
          return true;
        }
      }
      return Write(c, "254#6\n\r");
    }
    return Write(c, "0#INCORRECT-CMD!\n\r");
  }

  bool Write(Connection& c, std::string_view bytes) {
    if (c.out.empty()) {
      const ssize_t written = send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      bytes.remove_prefix(static_cast<size_t>(std::max<ssize_t>(0, written)));
      if (bytes.empty()) return true;
      Watch(c.fd.get(), EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    }
    c.out.append(bytes);
    return true;
  }

  bool Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t written = send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (written <= 0) return false;
      c.out.erase(0, static_cast<size_t>(written));
    }
    Watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  UniqueFd commandListener_;
  UniqueFd imageListener_;
  UniqueFd epoll_;
  UniqueFd wake_;
  uint16_t port_ = 0;
  std::map<int, std::unique_ptr<Connection>> connections_;  // loop thread only
  std::mutex mutex_;
  std::shared_ptr<const std::vector<uint8_t>> preview_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Measurements

struct Latencies {
  std::vector<double> ms;
  int errors = 0;
};

// Round trips of "1" → "1#PING" from one controller, one at a time.
Latencies PingOne(uint16_t port, int count) {
  Latencies result;
  auto link = ConnectController(port, 0, false);
  if (!link) {
    result.errors = count;
    return result;
  }
  for (int i = -count / 10; i < count; ++i) {  // the first tenth warms up, uncounted
    const int64_t start = NowNs();
    if (!SendLine(link->command.get(), "1")) {
      ++result.errors;
      break;
    }
    const auto reply = ReadReply(link->command.get(), link->buffer);
    const int64_t end = NowNs();
    if (!reply || *reply != "1#PING") {
      ++result.errors;
      if (!reply) break;  // no answer at all: the connection is no use any more
      continue;
    }
    if (i >= 0) result.ms.push_back(static_cast<double>(end - start) / 1e6);
  }
  return result;
}

// Many controllers at once on one epoll loop in this thread. Each polls previews every
// 700 ms ("254#1", fetching what is offered over its image connection) and, when asked,
// pings ("1") one at a time with a pause between; ping round trips are recorded.
class ControllerLoad {
 public:
  struct Stats {
    Latencies pings;
    int previews = 0;      // previews received whole (counted only while recording)
    int previewBytes = 0;  // of the last one
    int notNew = 0;        // "254#4"
    int refused = 0;       // "254#0" / "254#6"
    int unexpected = 0;    // any other reply
    int connectFailures = 0;
  };

  ControllerLoad(uint16_t port, int count, int pingPauseMs)
      : pingPauseNs_(int64_t{pingPauseMs} * 1000000), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    std::mt19937 random(12345);
    const int64_t now = NowNs();
    for (int i = 0; i < count; ++i) {
      auto link = ConnectController(port, 1000 + i);
      if (!link) {
        ++stats_.connectFailures;
        continue;
      }
      auto c = std::make_unique<Controller>();
      c->link = std::move(*link);
      fcntl(c->link.command.get(), F_SETFL, O_NONBLOCK);
      fcntl(c->link.image.get(), F_SETFL, O_NONBLOCK);
      // Spread over the period, as controllers started at different moments are.
      c->nextPollNs = now + kPollIntervalMs * 1000000 * i / std::max(1, count);
      c->nextPingNs = now + static_cast<int64_t>(random() % 50) * 1000000;
      Watch(c->link.command.get(), controllers_.size() * 2);
      Watch(c->link.image.get(), controllers_.size() * 2 + 1);
      controllers_.push_back(std::move(c));
    }
  }

  // Runs the load for this long; pings are recorded only when record is true.
  void Run(int64_t durationMs, bool record) {
    const int64_t end = NowNs() + durationMs * 1000000;
    epoll_event events[128];
    for (int64_t now = NowNs(); now < end; now = NowNs()) {
      int64_t due = end;
      for (auto& c : controllers_) {
        if (pingPauseNs_ > 0 && c->pingSentNs == 0) due = std::min(due, c->nextPingNs);
        due = std::min(due, c->nextPollNs);
      }
      const int timeoutMs = static_cast<int>(std::max<int64_t>(0, (due - now + 999999) / 1000000));
      const int count = epoll_wait(epoll_.get(), events, 128, timeoutMs);
      for (int i = 0; i < count; ++i) {
        Controller& c = *controllers_[events[i].data.u64 / 2];
        if (events[i].data.u64 % 2 == 0) {
          ReadCommand(c, record);
        } else {
          ReadImage(c, record);
        }
      }
      now = NowNs();
      for (auto& c : controllers_) {
        if (pingPauseNs_ > 0 && c->pingSentNs == 0 && now >= c->nextPingNs) {
          c->pingSentNs = now;
          SendLine(c->link.command.get(), "1");
        }
        if (now >= c->nextPollNs) {
          c->nextPollNs += kPollIntervalMs * 1000000;
          SendLine(c->link.command.get(), "254#1");
        }
      }
    }
  }

  const Stats& stats() const { return stats_; }
  size_t connected() const { return controllers_.size(); }

 private:
  struct Controller {
    ControllerLink link;
    int64_t pingSentNs = 0;  // 0: no ping outstanding
    int64_t nextPingNs = 0;
    int64_t nextPollNs = 0;
    size_t imageRemaining = 0;
  };

  void Watch(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }

  void ReadCommand(Controller& c, bool record) {
    char chunk[16384];
    const ssize_t count = recv(c.link.command.get(), chunk, sizeof chunk, 0);
    if (count <= 0) return;
    c.link.buffer.append(chunk, static_cast<size_t>(count));
    for (size_t end; (end = c.link.buffer.find(kServerLineEnd)) != std::string::npos;) {
      const std::string line = c.link.buffer.substr(0, end);
      c.link.buffer.erase(0, end + kServerLineEnd.size());
      if (line == "1#PING" && c.pingSentNs != 0) {
        const int64_t now = NowNs();
        if (record) stats_.pings.ms.push_back(static_cast<double>(now - c.pingSentNs) / 1e6);
        c.pingSentNs = 0;
        c.nextPingNs = now + pingPauseNs_;
      } else if (const int64_t size = NumberAfter(line, "254#2#"); size >= 0) {
        // An offer while the previous picture is still coming in is left alone, as the
        // controller does.
        if (size > 0 && c.imageRemaining == 0) {
          c.imageRemaining = static_cast<size_t>(size);
          stats_.previewBytes = static_cast<int>(size);
          SendLine(c.link.command.get(), "254#3");
        }
      } else if (line == "254#4") {
        if (record) ++stats_.notNew;
      } else if (line == "254#0" || line == "254#6") {
        if (record) ++stats_.refused;
      } else {
        ++stats_.unexpected;
      }
    }
  }

  void ReadImage(Controller& c, bool record) {
    char chunk[65536];
    const ssize_t count = recv(c.link.image.get(), chunk, sizeof chunk, 0);
    if (count <= 0) return;
    const size_t got = static_cast<size_t>(count);
    if (got >= c.imageRemaining) {
      if (c.imageRemaining > 0 && record) ++stats_.previews;
      c.imageRemaining = 0;
    } else {
      c.imageRemaining -= got;
    }
  }

  int64_t pingPauseNs_;
  UniqueFd epoll_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  Stats stats_;
};

// Pipelined "1" lines from one client for a while; replies per second.
struct Throughput {
  double perSecond = NAN;
  long replies = 0;
  int errors = 0;
};

Throughput CommandsPerSecond(uint16_t port, int64_t durationMs) {
  Throughput result;
  auto link = ConnectController(port, 0, false);
  if (!link) return result;
  // Enough lines in flight to keep the server busy, few enough that its reply buffer for a
  // slow reader is never the limit.
  constexpr long kWindow = 4096;
  constexpr int kBatch = 256;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "1\r\n";
  std::atomic<long> replies{0};
  std::atomic<long> sent{0};
  std::atomic<bool> senderFailed{false};
  const int64_t start = NowNs();
  const int64_t stop = start + durationMs * 1000000;
  const int fd = link->command.get();
  std::thread sender([&] {
    while (NowNs() < stop) {
      if (sent.load() - replies.load() > kWindow - kBatch) {
        std::this_thread::yield();
        continue;
      }
      if (!SendAll(fd, batch)) {
        senderFailed = true;
        return;
      }
      sent += kBatch;
    }
  });
  std::string buffer;
  char chunk[65536];
  constexpr std::string_view kPing = "1#PING\n\r";
  for (;;) {
    if (NowNs() >= stop && replies.load() >= sent.load()) break;
    if (senderFailed) break;
    if (!WaitReadable(fd, kWaitMs)) {
      ++result.errors;
      break;
    }
    const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
      ++result.errors;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(count));
    size_t at = 0;
    long found = 0;
    for (size_t end; (end = buffer.find(kServerLineEnd, at)) != std::string::npos;) {
      if (std::string_view(buffer).substr(at, end + 2 - at) != kPing) ++result.errors;
      ++found;
      at = end + kServerLineEnd.size();
    }
    buffer.erase(0, at);
    replies += found;
  }
  const int64_t end = NowNs();
  sender.join();
  result.replies = replies.load();
  result.perSecond = static_cast<double>(result.replies) / (static_cast<double>(end - start) / 1e9);
  return result;
}

// "254#1#1" → "254#2#size" → "254#3" → the bytes on the image connection, decoded.
struct PreviewTrips {
  Latencies latencies;
  std::vector<uint8_t> lastJpeg;
  int width = 0;
  int height = 0;
};

PreviewTrips PreviewRoundTrips(uint16_t port, int count) {
  PreviewTrips result;
  auto link = ConnectController(port, 4242);
  const std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
  if (!link || !decoder) {
    result.latencies.errors = count;
    return result;
  }
  std::vector<uint8_t> jpeg;
  std::vector<uint8_t> rgb(static_cast<size_t>(kPreviewWidth) * kPreviewHeight * 3);
  for (int i = -count / 10; i < count; ++i) {
    const int64_t start = NowNs();
    SendLine(link->command.get(), "254#1#1");
    const auto offer = ReadReply(link->command.get(), link->buffer);
    if (!offer) {
      ++result.latencies.errors;
      break;  // a server that does not answer in 10 s is not measured any further
    }
    const int64_t size = NumberAfter(*offer, "254#2#");
    if (size <= 0) {
      ++result.latencies.errors;
      std::this_thread::sleep_for(milliseconds(20));  // no frame yet
      continue;
    }
    SendLine(link->command.get(), "254#3");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (!ReadExactly(link->image.get(), jpeg, static_cast<size_t>(size))) {
      ++result.latencies.errors;
      break;
    }
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width != kPreviewWidth || height != kPreviewHeight ||
        tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), rgb.data(), width, 0, height,
                      TJPF_RGB, 0) != 0) {
      ++result.latencies.errors;
      continue;
    }
    const int64_t end = NowNs();
    if (i >= 0) result.latencies.ms.push_back(static_cast<double>(end - start) / 1e6);
    result.width = width;
    result.height = height;
  }
  result.lastJpeg = jpeg;
  return result;
}

// A real JPEG within 2 % of the given size: full-color noise at the highest quality, which
// hardly compresses. Deterministic.
std::vector<uint8_t> NoiseJpeg(size_t targetBytes) {
  const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
  // Noise at quality 100 with full-resolution color costs about 4 bytes a pixel.
  double side = std::sqrt(static_cast<double>(targetBytes) / 4.0);
  std::vector<uint8_t> jpeg;
  std::mt19937 random(7);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const int width = static_cast<int>(side);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * width * 3);
    for (uint8_t& v : rgb) v = static_cast<uint8_t>(random());
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder.get(), rgb.data(), width, 0, width, TJPF_RGB, &out, &size, TJSAMP_444,
                    100, 0) != 0) {
      return {};
    }
    jpeg.assign(out, out + size);
    tjFree(out);
    const double error = static_cast<double>(targetBytes) / static_cast<double>(jpeg.size());
    if (std::fabs(error - 1.0) < 0.02) break;
    side *= std::sqrt(error);
  }
  return jpeg;
}

// One upload as a controller makes it, timed from the announcement to the "250#4" reply.
std::optional<double> UploadSeconds(uint16_t port, const std::vector<uint8_t>& jpeg, int slot) {
  auto link = ConnectController(port, 0, false);
  if (!link) return std::nullopt;
  const int fd = link->command.get();
  const std::string size = std::to_string(jpeg.size());
  const std::string slotText = std::to_string(slot);
  const int64_t start = NowNs();
  SendLine(fd, "250#1#" + slotText + "#" + size);
  const auto ready = ReadReply(fd, link->buffer);
  if (!ready || *ready != "250#2#" + size) return std::nullopt;
  SendLine(fd, "250#3#" + slotText);
  // The raw bytes must come in a later receive than the line before them.
  std::this_thread::sleep_for(milliseconds(1));
  if (!SendAll(fd, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()))) {
    return std::nullopt;
  }
  const auto done = ReadReply(fd, link->buffer, 30000);
  if (!done || *done != "250#4#" + size + "#" + slotText) return std::nullopt;
  return static_cast<double>(NowNs() - start) / 1e9;
}

// The same bytes through a plain loopback connection to a reader that drops them and then
// acknowledges with one byte.
std::optional<double> RawCopySeconds(const std::vector<uint8_t>& bytes) {
  uint16_t port = 0;
  UniqueFd listener = Listen(port);
  if (!listener.valid()) return std::nullopt;
  std::thread reader([&] {
    UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) return;
    std::vector<char> chunk(65536);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t count = recv(peer.get(), chunk.data(), chunk.size(), 0);
      if (count <= 0) return;
      got += static_cast<size_t>(count);
    }
    SendAll(peer.get(), "!");
  });
  UniqueFd fd = Connect(port);
  std::optional<double> seconds;
  if (fd.valid()) {
    const int64_t start = NowNs();
    char ack = 0;
    if (SendAll(fd.get(),
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) &&
        WaitReadable(fd.get(), 30000) && recv(fd.get(), &ack, 1, 0) == 1) {
      seconds = static_cast<double>(NowNs() - start) / 1e9;
    }
  }
  fd.Reset();
  reader.join();
  return seconds;
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

// CPU share of one core used by a process and by the idle sleep over the same window.
struct CpuShare {
  double percent = NAN;
  double baselinePercent = NAN;
};

class CpuWindow {
 public:
  CpuWindow(pid_t pid, pid_t baseline)
      : pid_(pid), baseline_(baseline), a_(ReadCpu(pid)), b_(ReadCpu(baseline)), start_(NowNs()) {}
  CpuShare End() const {
    const CpuTicks a = ReadCpu(pid_), b = ReadCpu(baseline_);
    const double wall = static_cast<double>(NowNs() - start_) / 1e9;
    CpuShare share;
    if (a.ok && a_.ok) share.percent = 100.0 * (a.seconds - a_.seconds) / wall;
    if (b.ok && b_.ok) share.baselinePercent = 100.0 * (b.seconds - b_.seconds) / wall;
    return share;
  }

 private:
  pid_t pid_, baseline_;
  CpuTicks a_, b_;
  int64_t start_;
};

// ---------------------------------------------------------------------------------------
// Controller under a virtual screen

// Children of a process whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.empty() || !std::isdigit(static_cast<unsigned char>(pidText[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == name) found.push_back(std::stoi(pidText));
  }
  return found;
}

// True when the process holds an established TCP connection to this remote port.
bool ConnectedTo(pid_t pid, uint16_t remotePort) {
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", remotePort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == portHex &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      return true;
    }
  }
  return false;
}

struct ControllerCpu {
  std::optional<CpuShare> share;
  std::string why;  // when not available
};

// The controller under a virtual screen, started by xvfb-run in its own process group.
class WrappedController {
 public:
  WrappedController(const std::string& controller, const fs::path& home,
                    const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1920x1080x24",
                                     controller};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The wrapper's own temporary files go into home as well, so that nothing stays behind.
    std::vector<std::string> env = ChildEnvironment(home);
    env.push_back("TMPDIR=" + home.string());
    wrapper_ = Spawn(argv, env, home, home / "controller-output.txt");
  }
  ~WrappedController() {
    if (wrapper_ <= 0) return;
    for (const pid_t child : ChildrenNamed(wrapper_, "controller")) kill(child, SIGTERM);
    // The wrapper tears its virtual screen down once the controller is gone; if it does not,
    // the whole group it leads goes (the virtual screen included).
    if (!WaitChild(wrapper_, 5000)) {
      kill(-wrapper_, SIGKILL);
      WaitChild(wrapper_, 5000);
    }
  }
  WrappedController(const WrappedController&) = delete;
  WrappedController& operator=(const WrappedController&) = delete;

  // The controller process, once there is one; -1 before.
  pid_t Controller() const {
    const std::vector<pid_t> children = ChildrenNamed(wrapper_, "controller");
    return children.empty() ? -1 : children.front();
  }
  bool Ended() const { return wrapper_ <= 0 || waitpid(wrapper_, nullptr, WNOHANG) != 0; }

 private:
  pid_t wrapper_ = -1;
};

// Write system calls a process has made so far (-1 when unknown).
long WriteCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& condition, int64_t timeoutMs) {
  const int64_t end = NowNs() + timeoutMs * 1000000;
  while (NowNs() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

ControllerCpu MeasureControllerCpu(const std::string& controller, uint16_t port, pid_t sleeper,
                                   int64_t windowMs) {
  ControllerCpu result;
  if (access("/usr/bin/xvfb-run", X_OK) != 0) {
    result.why = "xvfb-run missing";
    return result;
  }
  const auto home = MakeTempDir("qortavo-bench-controller-");
  if (!home) {
    result.why = "no temporary directory";
    return result;
  }
  // A controller that was installed and started before: its first start has written the
  // language file and the help document, and its configuration says the first start is
  // done. The first start waits for a click after writing the files, so it is ended then.
  const fs::path data = *home / ".qor-tavo";
  {
    const WrappedController firstStart(controller, *home, {"--info"});
    const bool written = WaitFor(
        [&] {
          std::error_code error;
          return fs::file_size(data / "lang.ini", error) > 0 &&
                 fs::file_size(data / "conhelp.pdf", error) > 0;
        },
        20000);
    if (!written) result.why = "the first start wrote no language file";
  }
  if (result.why.empty()) {
    std::ofstream config(data / "config.cfg", std::ios::binary);
    config << "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n";
  }

  if (result.why.empty()) {
    const WrappedController wrapped(controller, *home,
                                    {"--connect=127.0.0.1", "--port=" + std::to_string(port)});
    pid_t pid = -1;
    const bool connected = WaitFor(
        [&] {
          pid = wrapped.Controller();
          return (pid > 0 && ConnectedTo(pid, port)) || wrapped.Ended();
        },
        20000);
    if (!connected || pid <= 0 || !ConnectedTo(pid, port)) {
      result.why = "controller did not connect";
    } else {
      std::this_thread::sleep_for(milliseconds(3000));  // start-up work and first preview done
      const long writesBefore = WriteCalls(pid);
      const CpuWindow window(pid, sleeper);
      std::this_thread::sleep_for(milliseconds(windowMs));
      const CpuShare share = window.End();
      // A controller that polls makes a few writes every 700 ms; none would mean it is idle
      // for the wrong reason.
      std::fprintf(stderr, "net_bench: the controller made %ld write calls in %lld ms\n",
                   WriteCalls(pid) - writesBefore, static_cast<long long>(windowMs));
      if (ConnectedTo(pid, port)) {
        result.share = share;
      } else {
        result.why = "controller lost its connection";
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(*home, ignored);
  return result;
}

// 50 controllers at once: each pings, waits 20 ms after the reply and pings again (about
// 2 500 pings a second in all) and polls previews every 700 ms (about 70 a second), fetching
// every picture offered. Pings are recorded after a short warm-up.
ControllerLoad::Stats PingsUnderLoad(uint16_t port, int64_t windowMs) {
  ControllerLoad load(port, 50, 20);
  load.Run(1500, false);
  load.Run(windowMs, true);
  const ControllerLoad::Stats& s = load.stats();
  std::fprintf(stderr,
               "net_bench: port %u, %zu controllers: %zu pings (%d failed), %d previews of %d B, "
               "%d not new, %d refused, %d unexpected replies, %d failed connects\n",
               port, load.connected(), s.pings.ms.size(), s.pings.errors, s.previews,
               s.previewBytes, s.notNew, s.refused, s.unexpected, s.connectFailures);
  return s;
}

// ---------------------------------------------------------------------------------------
// Report

struct Row {
  std::string figure;
  double value = NAN;
  std::string unit;
  double baseline = NAN;
  std::string baselineName;
  std::string note;  // said instead of a value that could not be measured
};

std::string Format(double value) {
  if (std::isnan(value)) return "-";
  char text[32];
  const double magnitude = std::fabs(value);
  std::snprintf(text, sizeof text,
                magnitude >= 1000  ? "%.0f"
                : magnitude >= 100 ? "%.1f"
                : magnitude >= 1   ? "%.2f"
                                   : "%.3f",
                value);
  return text;
}

std::string Ratio(const Row& row) {
  if (std::isnan(row.value) || std::isnan(row.baseline) || row.baseline == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", row.value / row.baseline);
  return text;
}

void PrintTable(const std::vector<Row>& rows) {
  size_t width = 6;
  for (const Row& row : rows) width = std::max(width, row.figure.size());
  std::printf("\n%-*s  %12s  %-6s  %12s  %-26s  %8s\n", static_cast<int>(width), "Figure", "Value",
              "Unit", "Baseline", "Baseline is", "Ratio");
  for (const Row& row : rows) {
    const std::string value = row.note.empty() ? Format(row.value) : row.note;
    std::printf("%-*s  %12s  %-6s  %12s  %-26s  %8s\n", static_cast<int>(width), row.figure.c_str(),
                value.c_str(), row.unit.c_str(), Format(row.baseline).c_str(),
                row.baselineName.c_str(), Ratio(row).c_str());
  }
  std::fflush(stdout);
}

// Tab-separated, one row a line: figure, value, unit, baseline, baseline name, note.
void WriteRows(const std::vector<Row>& rows, const std::string& path) {
  std::ofstream out(path, std::ios::app);
  for (const Row& row : rows) {
    out << row.figure << '\t' << (std::isnan(row.value) ? "" : Format(row.value)) << '\t'
        << row.unit << '\t' << (std::isnan(row.baseline) ? "" : Format(row.baseline)) << '\t'
        << row.baselineName << '\t' << row.note << '\n';
  }
}

void Progress(const char* text) { std::fprintf(stderr, "net_bench: %s\n", text); }

std::string OrFailures(int errors) {
  return errors == 0 ? std::string() : " (" + std::to_string(errors) + " failed)";
}

struct Options {
  std::string server = TAVO_SERVER_BINARY;
  std::string controller;
  std::string rowsFile;
  bool quick = false;  // shorter windows, for trying the bench out
};

int Run(const Options& options) {
  signal(SIGPIPE, SIG_IGN);
  const int64_t cpuWindowMs = options.quick ? 3000 : 10000;
  const int64_t loadWindowMs = options.quick ? 3000 : 8000;
  const int pings = options.quick ? 500 : 2000;
  std::vector<Row> rows;

  ServerProcess server;
  if (!server.Start(options.server)) {
    std::fprintf(stderr, "net_bench: the server at %s did not start\n%s\n", options.server.c_str(),
                 server.Output().c_str());
    return 1;
  }
  BaselineServer baseline;
  if (!baseline.ok()) {
    std::fprintf(stderr, "net_bench: no loopback port for the baseline server\n");
    return 1;
  }
  const SleepProcess sleeper;
  const uint16_t port = server.port();

  // CPU first, while the server still shows its start-up picture and nothing changes.
  {
    Progress("server CPU with 10 controllers polling");
    ControllerLoad load(port, 10, 0);
    load.Run(1500, false);
    const CpuWindow window(server.pid(), sleeper.pid());
    load.Run(cpuWindowMs, false);
    const CpuShare share = window.End();
    const ControllerLoad::Stats& stats = load.stats();
    rows.push_back({"Server CPU, idle, 10 controllers polling every 700 ms" +
                        OrFailures(stats.connectFailures + stats.unexpected + stats.refused),
                    share.percent, "%core", share.baselinePercent, "idle sleep process", ""});
  }
  if (!options.controller.empty()) {
    Progress("controller CPU while connected");
    const ControllerCpu cpu =
        MeasureControllerCpu(options.controller, port, sleeper.pid(), cpuWindowMs);
    if (cpu.share) {
      rows.push_back({"Controller CPU, idle, connected, auto-refresh", cpu.share->percent, "%core",
                      cpu.share->baselinePercent, "idle sleep process", ""});
    } else {
      rows.push_back({"Controller CPU, idle, connected, auto-refresh", NAN, "%core", NAN,
                      "idle sleep process", "not available: " + cpu.why});
    }
  }

  Progress("ping round trips, one controller");
  {
    const Latencies s = PingOne(port, pings);
    const Latencies b = PingOne(baseline.port(), pings);
    const std::string fail = OrFailures(s.errors);
    rows.push_back({"Ping round trip, 1 controller, p50" + fail, Percentile(s.ms, 50), "ms",
                    Percentile(b.ms, 50), "line-reply server", ""});
    rows.push_back({"Ping round trip, 1 controller, p99" + fail, Percentile(s.ms, 99), "ms",
                    Percentile(b.ms, 99), "line-reply server", ""});
  }

  Progress("commands per second");
  {
    const Throughput s = CommandsPerSecond(port, options.quick ? 1000 : 2000);
    const Throughput b = CommandsPerSecond(baseline.port(), options.quick ? 1000 : 2000);
    rows.push_back({"Commands per second, one client, pipelined \"1\"" + OrFailures(s.errors),
                    s.perSecond, "1/s", b.perSecond, "line-reply server", ""});
  }

  Progress("preview round trips");
  {
    const PreviewTrips s = PreviewRoundTrips(port, options.quick ? 50 : 200);
    baseline.SetPreview(s.lastJpeg);  // the very same picture, served with no work behind it
    const PreviewTrips b = PreviewRoundTrips(baseline.port(), options.quick ? 50 : 200);
    rows.push_back({"Preview round trip 254#1#1..decoded (" + std::to_string(s.lastJpeg.size()) +
                        " B), p50" + OrFailures(s.latencies.errors),
                    Percentile(s.latencies.ms, 50), "ms", Percentile(b.latencies.ms, 50),
                    "line-reply server, same JPEG", ""});
  }

  Progress("ping round trips, 50 controllers polling previews");
  const ControllerLoad::Stats loadBaseline = PingsUnderLoad(baseline.port(), loadWindowMs);
  {
    const ControllerLoad::Stats still = PingsUnderLoad(port, loadWindowMs);
    rows.push_back({"Ping round trip, 50 controllers polling, p50", Percentile(still.pings.ms, 50),
                    "ms", Percentile(loadBaseline.pings.ms, 50), "line-reply server", ""});
    rows.push_back({"Ping round trip, 50 controllers polling, p99", Percentile(still.pings.ms, 99),
                    "ms", Percentile(loadBaseline.pings.ms, 99), "line-reply server", ""});
  }

  // From here on the clock runs: a new frame every 200 ms, as on a display in use.
  {
    auto link = ConnectController(port, 0, false);
    if (link) SendLine(link->command.get(), "3#0");
    std::this_thread::sleep_for(milliseconds(1000));
  }
  Progress("ping round trips, 50 controllers polling previews, clock running");
  {
    const ControllerLoad::Stats withClock = PingsUnderLoad(port, loadWindowMs);
    rows.push_back({"Ping round trip, 50 controllers polling, clock running, p50",
                    Percentile(withClock.pings.ms, 50), "ms", Percentile(loadBaseline.pings.ms, 50),
                    "line-reply server", ""});
    rows.push_back({"Ping round trip, 50 controllers polling, clock running, p99",
                    Percentile(withClock.pings.ms, 99), "ms", Percentile(loadBaseline.pings.ms, 99),
                    "line-reply server", ""});
  }

  Progress("upload of a 10 MB JPEG while the clock runs");
  {
    const std::vector<uint8_t> jpeg = NoiseJpeg(10'000'000);
    std::vector<double> uploads, copies;
    for (int i = 0; i < 3; ++i) {
      if (const auto seconds = UploadSeconds(port, jpeg, 5)) uploads.push_back(*seconds);
      if (const auto seconds = RawCopySeconds(jpeg)) copies.push_back(*seconds);
    }
    const double megabytes = static_cast<double>(jpeg.size()) / 1e6;
    const double upload = Median(uploads), copy = Median(copies);
    const std::string size = Format(megabytes) + " MB";
    rows.push_back({"Upload " + size + " JPEG into slot 5, announce..250#4 reply" +
                        OrFailures(3 - static_cast<int>(uploads.size())),
                    megabytes / upload, "MB/s", megabytes / copy, "raw loopback copy", ""});
    // The server waits 50 ms after the last byte before it confirms, by design.
    rows.push_back({"Upload " + size + ", less the 50 ms confirmation pause",
                    megabytes / (upload - 0.050), "MB/s", megabytes / copy, "raw loopback copy",
                    ""});
  }

  PrintTable(rows);
  if (!options.rowsFile.empty()) WriteRows(rows, options.rowsFile);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--server=")) {
      options.server = std::string(arg.substr(9));
    } else if (arg.starts_with("--controller=")) {
      options.controller = std::string(arg.substr(13));
    } else if (arg.starts_with("--rows=")) {
      options.rowsFile = std::string(arg.substr(7));
    } else if (arg == "--quick") {
      options.quick = true;
    } else {
      std::fprintf(stderr,
                   "usage: net_bench [--server=PATH] [--controller=PATH] [--rows=FILE] "
                   "[--quick]\n");
      return 2;
    }
  }
  // The children start in temporary directories: relative paths would no longer hold there.
  std::error_code ignored;
  options.server = fs::absolute(options.server, ignored).string();
  if (!options.controller.empty()) {
    options.controller = fs::absolute(options.controller, ignored).string();
  }
  return Run(options);
}
