#pragma once
// A real display server for tests of the controller: `server --headless --port=N` started from
// the program named by TAVO_SERVER_BINARY, in a temporary HOME of its own. Tests that need it
// skip when the variable is unset (the e2e run sets it).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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
      SocketConnection probe = OpenCommandConnection("127.0.0.1", ImagePortFor(port), 200);
      if (probe.IsOpen()) return {};
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "server ended at start-up";
      }
      usleep(20'000);
    }
    return "server ports did not open";
  }

  // Start() on a free pair of neighbouring ports.
  std::string StartOnFreePort() {
    const uint16_t port = FreePort();
    return port != 0 ? Start(port) : "no free ports";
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
  // The server's data directory, where it keeps startup.jpg and blank.jpg.
  std::string DataDirectory() const { return home_.path() + "/.qor-tavo"; }

 private:
  TempDir home_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
