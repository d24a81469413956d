#pragma once
// A real display server for tests of the controller: `server --headless --port=N` started from
// the program named by TAVO_SERVER_BINARY, in a temporary HOME of its own. Tests that need it
// skip when the variable is unset (the e2e run sets it).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "controller/link.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

class RealServer {
 public:
  RealServer() = default;
  ~RealServer() { Kill(); }
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  // The server program, or empty when the tests are to be skipped.
  static std::string Binary() {
    const char* binary = std::getenv("TAVO_SERVER_BINARY");
    return binary != nullptr ? std::string(binary) : std::string();
  }

  // A command port whose image port (one above) was free a moment ago.
  static uint16_t FreePort() {
    const StandInServer probe;
    return probe.CommandPort();
  }

  // Starts the server on `port` and waits until it accepts connections. Empty when it runs,
  // else what went wrong.
  std::string Start(uint16_t port) {
    Kill();
    port_ = port;
    const std::string home = home_.path();
    std::vector<std::string> environment = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = Binary();
    std::string headless = "--headless";
    std::string portArgument = "--port=" + std::to_string(port);
    char* argv[] = {program.data(), headless.data(), portArgument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = home + "/server-output.txt";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    const int result = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
      pid_ = -1;
      return "cannot start " + program;
    }
    const int64_t deadline = SystemClock().NowMs() + 10'000;
    while (SystemClock().NowMs() < deadline) {
      // Another test's server may have taken the port between its choice and this start: it
      // counts only when this server is the one listening.
      if (Listens(pid_, port) && Listens(pid_, ImagePortFor(port))) return {};
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "server ended at start-up: " + ReadWholeFile(output, 4096).value_or("");
      }
      usleep(20'000);
    }
    return "server ports did not open";
  }

  // Start() on a free pair of neighbouring ports; another pair when someone else took the
  // first one before the server could.
  std::string StartOnFreePort() {
    std::string problem = "no free ports";
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint16_t port = FreePort();
      if (port == 0) continue;
      problem = Start(port);
      if (problem.empty()) return problem;
    }
    return problem;
  }

  // Whether process `pid` holds a socket listening on TCP `port` (IPv4, any address): the
  // listening sockets of the port from /proc/net/tcp, matched with the process's descriptors.
  static bool Listens(pid_t pid, uint16_t port) {
    std::vector<std::string> inodes;
    const std::string table = ReadWholeFile("/proc/net/tcp", 1 << 20).value_or("");
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    size_t at = table.find('\n');
    while (at != std::string::npos && at + 1 < table.size()) {
      const size_t end = table.find('\n', at + 1);
      const std::string line = table.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      at = end;
      char local[64], remote[64], state[8];
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote,
                      state, &inode) == 4 &&
          std::string_view(local).ends_with(wanted) && std::string_view(state) == "0A") {
        inodes.push_back("socket:[" + std::to_string(inode) + "]");
      }
    }
    if (inodes.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
      char target[128];
      const std::string link = fds + "/" + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view name(target, static_cast<size_t>(length));
      for (const std::string& inode : inodes) found = found || name == inode;
    }
    closedir(dir);
    return found;
  }

  // Ends the server at once, as a crash or a pulled cable would, and waits until it is gone.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits until the server has ended by itself; its exit code (-1 when a signal ended it), or
  // nothing when it still runs at the deadline.
  std::optional<int> WaitForExit(int timeoutMs) {
    const int64_t deadline = SystemClock().NowMs() + timeoutMs;
    while (pid_ > 0 && SystemClock().NowMs() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20'000);
    }
    return std::nullopt;
  }

  uint16_t Port() const { return port_; }
  // The server's HOME; empty until it starts, so a test may put files there first.
  std::string Home() const { return home_.path(); }
  // The server's data directory, where it keeps startup.jpg and blank.jpg.
  std::string DataDirectory() const { return home_.path() + "/.qor-tavo"; }

 private:
  TempDir home_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
