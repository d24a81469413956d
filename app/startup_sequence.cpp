/*
 * Runs the start-up in a fixed order for both programs. First come the start-up values and the
 * update clean-up hook, then either the service window path or reading the configuration with a
 * first start. The controller then gets an extra configuration pass, and last come the command
 * line and the log file, in an order that depends on the program. All steps work on one
 * StartupResult. A step that ends the program sets exitRequested and exitCode, and
 * RunStartupSequence returns at once so no later step runs; other errors are shown through the
 * given MessageBoxes and the sequence carries on.
 */
#include "app/startup_sequence.h"

#include "base/atomic_file.h"

namespace {

constexpr std::string_view kCantReadConfig = "ERROR: Can't read config file!";
constexpr std::string_view kCantWriteConfig = "ERROR: Can't write Programm Config File!";

// Only the first argument counts, and it must match exactly. A service argument further along goes
// to the command-line parser like any other argument.
bool IsServiceArgument(std::span<const std::string> arguments) {
  return !arguments.empty() && (arguments.front() == kServiceArgument ||
                                arguments.front() == kServiceArgumentWithPassword);
}

// Runs the service window. Returns false when it ended the program.
bool RunServiceMode(StartupResult& result, std::span<const std::string> arguments,
                    const StartupHooks& hooks, MessageBoxes& boxes) {
  ProgramConfig& config = result.config;
  // A failed read only informs and carries on with the start-up values. This path runs no first
  // start, so a missing file leaves the data directory uncreated.
  if (!LoadConfig(config, config.configPath)) {
    ProgramBox(boxes, config.program, kCantReadConfig, kBoxOk, "Info");
  }
  // Without a hook, the path continues as if the window had returned at once, with serviceLevel
  // staying 0.
  if (!hooks.serviceMode) return true;
  // Kept to tell whether the window chose another file.
  const std::string pathBefore = config.configPath;
  ServiceModeRequest request{arguments.front() == kServiceArgumentWithPassword, config, boxes};
  const ServiceModeOutcome outcome = hooks.serviceMode(request);
  // The level is copied even when the window ends the program.
  result.serviceLevel = outcome.serviceLevel;
  // Returning false makes the caller return at once, so neither the command line nor the log file
  // is reached. An --info after the service argument prints nothing.
  if (outcome.endProgram) {
    result.exitRequested = true;
    result.exitCode = outcome.exitCode;
    return false;
  }
  // The server reads a newly chosen file here. The controller leaves it to ControllerConfigPass,
  // which runs after either start path.
  if (config.program == Program::Server && config.configPath != pathBefore &&
      !LoadConfig(config, config.configPath)) {
    ProgramBox(boxes, config.program, kCantReadConfig, kBoxOk, "Info");
  }
  return true;
}

// Reads the configuration, or sets the installation up when it is not. Returns false when
// the program must end.
bool ReadConfigOrFirstStart(ProgramConfig& config, const StartupHooks& hooks, MessageBoxes& boxes) {
  // A missing or empty file is not read at all. The start-up values then stay, with firststart at
  // 1, so the first start runs below. A file that is read decides through its own firststart.
  if (FileExistsAndNotEmpty(config.configPath) && !LoadConfig(config, config.configPath)) {
    // A file that is there but cannot be read must not be overwritten by a first start.
    ProgramBox(boxes, config.program, kCantReadConfig, kBoxError, "ERROR");
    return true;
  }
  if (config.settings.firststart != 1) return true;
  // A first start that does not finish ends the program, for example when the data directory
  // cannot be created or the controller's default files cannot be written. The caller turns false
  // into exit status 0 before the command line is parsed.
  if (FirstStart(config, boxes, hooks.writeDefaultFiles) != kFirstStartDone) return false;
  // Cleared before saving, so the written file records the set-up and the next start reads it
  // without repeating the first start.
  config.settings.firststart = 0;
  SaveConfig(config, std::string());  // a failed write shows nothing; the next start retries
  return true;
}

// The controller's second pass: makes a file chosen in the service window take effect and
// creates the file when the service window skipped the first start.
void ControllerConfigPass(ProgramConfig& config, MessageBoxes& boxes) {
  // Runs after either start path. A normally read controller file is therefore read a second time,
  // and a failing read shows a second box.
  if (FileExistsAndNotEmpty(config.configPath)) {
    if (!LoadConfig(config, config.configPath)) {
      ProgramBox(boxes, config.program, kCantReadConfig, kBoxError, "Info");
    }
  } else if (!SaveConfig(config, config.configPath)) {
    ProgramBox(boxes, config.program, kCantWriteConfig, kBoxOk, "Info");
  }
}

// exitRequested and exitCode are overwritten without a check. Every earlier step that sets them
// has already returned before this point, so only the parser's verdict is left to record.
void ApplyCommandLine(StartupResult& result, std::span<const std::string> arguments,
                      Console console) {
  const CommandLineResult parsed = ParseCommandLine(result.config, arguments, console);
  result.headless = parsed.headless;
  result.port = parsed.port;
  result.listenAddress = parsed.listenAddress;
  result.fastConnect = parsed.fastConnect;
  result.exitRequested = parsed.exitRequested;
  result.exitCode = parsed.exitCode;
}

// The log name is built from the program, the service level and environment.localTime. Per the
// result's rule, the log is open only for a service level above 0 and only when the file could be
// created.
void OpenLogFile(StartupResult& result, const StartupEnvironment& environment) {
  result.log = LogFile(result.config.program, result.serviceLevel, environment.localTime,
                       environment.logDirectory);
  result.log.OpenLog();
}

}  // namespace

// Skips argv[0]; with argc at 0 or 1 the list is empty.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

StartupResult RunStartupSequence(Program program, std::span<const std::string> arguments,
                                 const StartupHooks& hooks, const StartupEnvironment& environment) {
  StartupResult result;
  result.config = StartupConfig(program);
  // Runs on the start-up values, before any file is read.
  if (hooks.updateCleanup) hooks.updateCleanup(result.config);

  MessageBoxes& boxes = environment.boxes;
  if (IsServiceArgument(arguments)) {
    if (!RunServiceMode(result, arguments, hooks, boxes)) return result;
  } else if (!ReadConfigOrFirstStart(result.config, hooks, boxes)) {
    result.exitRequested = true;
    result.exitCode = 0;
    return result;
  }
  if (program == Program::Controller) ControllerConfigPass(result.config, boxes);

  // The server parses first, so an option that ends the program leaves no log file behind. The
  // controller opens its log first, and an ending option is then only reported in the result.
  if (program == Program::Server) {
    ApplyCommandLine(result, arguments, environment.console);
    if (result.exitRequested) return result;
    OpenLogFile(result, environment);
  } else {
    OpenLogFile(result, environment);
    ApplyCommandLine(result, arguments, environment.console);
  }
  return result;
}
