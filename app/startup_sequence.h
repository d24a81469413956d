#pragma once
// The start-up sequence both programs run first thing, on the main thread: start-up values
// and paths, the clean-up after an update, the service window when the first argument asks
// for it, reading the configuration or the first start, the command line and the log file.
// Its result is what the program's own start-up builds on.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/config_store.h"
#include "app/log_file.h"
#include "app/message_box.h"
#include "app/program.h"

// First arguments that open the service window (exact spelling, letter case counts); the
// second one also asks for the service password.
inline constexpr std::string_view kServiceArgument = "--ssk_nvt";
inline constexpr std::string_view kServiceArgumentWithPassword = "--vry_ijezuln";

struct ServiceModeRequest {
  bool withPassword;      // started with kServiceArgumentWithPassword
  ProgramConfig& config;  // already read from configPath; the window may change configPath
  MessageBoxes& boxes;
};

struct ServiceModeOutcome {
  int serviceLevel = 0;     // 0 to 3, chosen in the window
  bool endProgram = false;  // the window ended the program...
  int exitCode = 0;         // ...with this exit status
};

// Seams that later parts of the programs fill. An empty hook does nothing.
struct StartupHooks {
  // Removes what an applied update left behind. Runs right after the start-up values are
  // set, before the configuration is read.
  std::function<void(const ProgramConfig&)> updateCleanup;
  // The service window. Runs after the configuration was read from configPath; when it
  // returns with a changed configPath, the server reads that file (the controller reads it
  // in its own pass after the first-start step).
  std::function<ServiceModeOutcome(ServiceModeRequest&)> serviceMode;
  // Controller: writes the default files during the first start.
  DefaultFilesWriter writeDefaultFiles;
};

struct StartupEnvironment {
  StartupEnvironment(Console console, MessageBoxes& boxes) : console(console), boxes(boxes) {}

  Console console;
  // Boxes for the start-up's error messages.
  MessageBoxes& boxes;
  LocalTimeSource localTime = LocalTimeNow;
  // Where the log file is created; empty means the working directory.
  std::string logDirectory;
};

struct StartupResult {
  ProgramConfig config;  // settings and configPath
  int serviceLevel = 0;
  bool headless = false;
  int port = kDefaultCommandPort;  // command port; the image port is port + 1
  bool fastConnect = false;
  // The start-up ended the program (an option that prints, the service window, a data
  // directory that cannot be created): the program must exit with exitCode now.
  bool exitRequested = false;
  int exitCode = 0;
  // Open when serviceLevel > 0 and the file could be created.
  LogFile log;
};

// The program arguments without the program name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

StartupResult RunStartupSequence(Program program, std::span<const std::string> arguments,
                                 const StartupHooks& hooks, const StartupEnvironment& environment);
