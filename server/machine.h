#pragma once
// What a controller may ask about the server and its machine: version, build text, machine
// name, ending the server and powering the machine off. The two operating-system programs
// involved ("uname", "shutdown") are started through a ProgramRunner, so tests can stand in
// for them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/background_jobs.h"

// The output of one finished program.
struct ProgramOutput {
  bool started = false;  // false when the program could not be started at all
  std::string out;       // standard output, as bytes
  std::string err;       // error output, as bytes
};

// Starts a program with an argument vector (never through a shell) and collects its output.
// Abstract so that tests can replace the operating system.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // argv[0] is looked up on PATH. Returns when the program has ended.
  virtual ProgramOutput Run(const std::vector<std::string>& argv) = 0;
};

// Runs real programs. A program that neither ends nor closes its output within timeoutMs is
// killed, so a hanging command can stall the display for that long at most. At most
// maxOutputBytes of each output stream are kept.
class SystemProgramRunner final : public ProgramRunner {
 public:
  explicit SystemProgramRunner(int timeoutMs = 5000, size_t maxOutputBytes = 64 * 1024)
      : timeoutMs_(timeoutMs), maxOutputBytes_(maxOutputBytes) {}
  ProgramOutput Run(const std::vector<std::string>& argv) override;

 private:
  int timeoutMs_;
  size_t maxOutputBytes_;
};

// The longest reply text a command connection carries (the line end follows it).
inline constexpr size_t kMaxReplyChars = 197;

// Cuts a UTF-8 text to at most kMaxReplyChars characters.
std::string CutReply(std::string text);

// "253#1#23"
std::string ServerVersionReply();
// "253#2#" + platform code + "-" + build number
std::string ServerBuildReply();
// "253#4#" + the first line of "uname -m", or "253#4#0" when it could not be started.
// No reply (nullopt) on the macOS build.
std::optional<std::string> MachineNameReply(ProgramRunner& runner);

struct PowerOffResult {
  std::optional<std::string> reply;  // "255#89#1", "255#89#0" or none
  bool endServer = false;            // the power-off is scheduled: the server ends now
};
// Runs "shutdown -P 1". Scheduled when its first line of error output begins with
// "Shutdown scheduled". A program that cannot be started gives no reply.
PowerOffResult PowerOff(ProgramRunner& runner);

// The two requests that start a program of the operating system.
enum class MachineRequest { MachineName, PowerOff };

// The answer to one: the reply for the asking connection (none: no reply) and whether the
// server ends now.
struct MachineAnswer {
  std::optional<std::string> reply;
  bool endServer = false;
};

// Runs the machine programs beside the display loop, never more than one at a time, and
// hands their answers back to the loop. A request that comes while the same request is
// waiting or running shares that run and its answer: a peer that sends it a hundred times
// starts it once.
class MachineCommands {
 public:
  // `runner` must outlive this object; answers run on the loop of `context`.
  explicit MachineCommands(ProgramRunner& runner, GMainContext* context = nullptr);
  MachineCommands(const MachineCommands&) = delete;
  MachineCommands& operator=(const MachineCommands&) = delete;

  void Request(MachineRequest what, std::function<void(const MachineAnswer&)> done);

  // Program runs started so far.
  int RunsStarted() const { return runsStarted_; }

 private:
  ProgramRunner& runner_;
  std::vector<std::function<void(const MachineAnswer&)>> waiting_[2];
  int runsStarted_ = 0;
  // Last: ends (and waits for a running program) before the rest goes.
  BackgroundJobs jobs_;
};
