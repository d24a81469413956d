/*
 * Runs system programs and turns their output into protocol replies. SystemProgramRunner::Run
 * spawns a program with input from /dev/null and its output and error streams on pipes, then reads
 * both until they close, keeping at most maxOutputBytes_ of each, all within timeoutMs_, and then
 * reaps the child. MachineNameReply and PowerOff run uname and shutdown through any ProgramRunner
 * and judge the first line of output. MachineCommands runs those on BackgroundJobs and hands one
 * answer to every callback waiting on the same request kind.
 */
#include "server/machine.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/latin1.h"
#include "base/platform.h"
#include "base/unique_fd.h"
#include "protocol/replies.h"

extern char** environ;

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool Open() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of the child; the child still gets the write ends,
    // because dup2 places them on 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    return true;
  }
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The first line of a program's output, read as one byte per character.
std::string FirstLine(const std::string& bytes) {
  // With no newline, find gives npos, and substr keeps the whole text.
  std::string line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Latin1ToUtf8(line);
}

}  // namespace

ProgramOutput SystemProgramRunner::Run(const std::vector<std::string>& argv) {
  ProgramOutput result;
  if (argv.empty()) return result;

  Pipe out;
  Pipe err;
  SpawnActions actions;
  if (!out.Open() || !err.Open() || !actions.ok()) return result;
  // With input on /dev/null, a program that reads its input sees end-of-file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0) {
    return result;
  }
  result.started = true;
  // The parent must drop its write ends, or the read ends never report end-of-file and the loop
  // runs until the deadline.
  out.write.Reset();
  err.write.Reset();

  const int64_t deadline = SystemClock().NowMs() + timeoutMs_;
  bool outOpen = true;
  bool errOpen = true;
  char chunk[4096];
  while (outOpen || errOpen) {
    const int64_t left = deadline - SystemClock().NowMs();
    if (left <= 0) break;
    // poll skips a negative descriptor, so a stream that has closed stays in the array unwatched.
    pollfd fds[2] = {{outOpen ? out.read.get() : -1, POLLIN, 0},
                     {errOpen ? err.read.get() : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::string& target = i == 0 ? result.out : result.err;
      // Reading goes on after the cap so the child never blocks on a full pipe. With a cap of
      // 4096, 4000 bytes kept and 200 read, 96 are appended; after that nothing is.
      const size_t room = maxOutputBytes_ - std::min(maxOutputBytes_, target.size());
      target.append(chunk, std::min(room, static_cast<size_t>(n)));
    }
  }

  // The program has closed its output (or run out of time); reap it without waiting for
  // longer than the deadline allows.
  int status = 0;
  // Checks every millisecond without blocking; once the deadline passes, the child is killed and
  // then waited for, so it is always reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (SystemClock().NowMs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return result;
}

// Counts UTF-8 characters, not bytes, and cuts at a character boundary, so a multi-byte character
// is never split.
std::string CutReply(std::string text) {
  const glong chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  if (chars <= static_cast<glong>(kMaxReplyChars)) return text;
  const char* end = g_utf8_offset_to_pointer(text.c_str(), kMaxReplyChars);
  text.resize(static_cast<size_t>(end - text.c_str()));
  return text;
}

std::string ServerVersionReply() { return VersionReply(platform::kServerProtocolVersion); }

std::string ServerBuildReply() {
  return BuildTextReply(std::to_string(platform::kServer.platformCode) + "-" +
                        std::to_string(platform::kServer.buildNumber));
}

std::optional<std::string> MachineNameReply(ProgramRunner& runner) {
  // Gives no reply at all, which differs from the failure reply sent when uname cannot start.
  if constexpr (platform::kIsMac) return std::nullopt;
  const ProgramOutput output = runner.Run({"uname", "-m"});
  if (!output.started) return std::string(kMachineTextFailedReply);
  return CutReply(MachineTextReply(FirstLine(output.out)));
}

PowerOffResult PowerOff(ProgramRunner& runner) {
  PowerOffResult result;
  if constexpr (platform::kIsMac) return result;
  // Two arguments: "-P" (power off) and "1" (in one minute).
  const ProgramOutput output = runner.Run({"shutdown", "-P", "1"});
  if (!output.started) return result;
  // Success is judged only by the text shutdown writes on its error stream; any other first line,
  // an empty one included, gets the refusal reply.
  if (FirstLine(output.err).starts_with("Shutdown scheduled")) {
    result.reply = std::string(kShutdownScheduledReply);
    result.endServer = true;
  } else {
    result.reply = std::string(kShutdownRefusedReply);
  }
  return result;
}

MachineCommands::MachineCommands(ProgramRunner& runner, GMainContext* context)
    : runner_(runner), jobs_(context) {}

void MachineCommands::Request(MachineRequest what,
                              std::function<void(const MachineAnswer&)> done) {
  auto& waiting = waiting_[static_cast<int>(what)];
  waiting.push_back(std::move(done));
  // Later callers for the same kind only join the list; runsStarted_ counts actual runs.
  if (waiting.size() > 1) return;  // already on its way
  ++runsStarted_;
  jobs_.Post([this, what]() -> BackgroundJobs::Done {
    MachineAnswer answer;
    if (what == MachineRequest::MachineName) {
      answer.reply = MachineNameReply(runner_);
    } else {
      const PowerOffResult powerOff = PowerOff(runner_);
      answer.reply = powerOff.reply;
      answer.endServer = powerOff.endServer;
    }
    return [this, what, answer] {
      std::vector<std::function<void(const MachineAnswer&)>> answered;
      // The list is swapped out before any callback runs, so a callback that calls Request again
      // starts a new list and a new run.
      answered.swap(waiting_[static_cast<int>(what)]);
      for (auto& done : answered) done(answer);
    };
  });
}
