#pragma once
// Everything a check and an update need besides the settings: where files go, what fetches
// them, where the reasons are written and how the operator is asked.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/program.h"

class LogFile;
class MessageBoxes;
class UpdateFetcher;

inline constexpr std::string_view kUpdateQuestion = "Update this Software now?";

// Receives the reasons a check ended or refused something, one line each.
using UpdateLog = std::function<void(std::string_view)>;

struct UpdateEnvironment {
  Program program = Program::Server;
  std::string updatehost;  // the configuration's update host
  UpdateFetcher* fetcher = nullptr;
  std::string directory = ".";  // where files are downloaded and the updater is started
  // Modification time of the running program's file as local wall-clock seconds since 1970;
  // only a "!date:" later than this announces a newer build.
  int64_t programTime = 0;
  UpdateLog log;
  // The question kUpdateQuestion: true for Yes.
  std::function<bool()> askUpdateNow;
  std::function<void(int ms)> sleepMs;
};

inline void LogUpdateReason(const UpdateEnvironment& environment, const std::string& text) {
  if (environment.log) environment.log(text);
}

// The parts of a real run's environment that do not depend on where the reasons go: the
// program's own file time, the working directory, real sleeps. Reasons and the question are
// the caller's.
UpdateEnvironment BaseUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher* fetcher);

// The environment of a real run: curl, the working directory, the program's own file time,
// the question in a box, real sleeps; reasons go to `log` (when given and open) or else to
// standard error.
UpdateEnvironment MakeUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher& fetcher, MessageBoxes& boxes, LogFile* log);

// Asks kUpdateQuestion in a Yes/No box.
bool AskUpdateNow(MessageBoxes& boxes);
