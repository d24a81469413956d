#pragma once
// Runs an update check without holding the GTK main loop: the check runs on its own thread,
// and only the question and the steps after it come back to the main thread (through an
// idle callback). For the controller's update timer.
#include <functional>
#include <memory>
#include <string>

#include "app/program.h"
#include "app/update_settings.h"

class LogFile;
class MessageBoxes;
class UpdateFetcher;

class BackgroundUpdate {
 public:
  // Called on the main thread when an update was confirmed: the program must end with exit
  // code 0.
  using EndProgram = std::function<void()>;

  BackgroundUpdate() = default;
  BackgroundUpdate(const BackgroundUpdate&) = delete;
  BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;

  // Starts one run with the program's settings; does nothing while a run is under way, when
  // no update host is set or when the protocol is not "http". `settings`, `boxes` and `log`
  // are used on the main thread only and must outlive the GLib main loop. Returns true when
  // a run was started.
  bool Start(Program program, std::string updatehost, UpdateSettings& settings, MessageBoxes& boxes,
             LogFile& log, EndProgram endProgram);

  // For tests: the worker's fetcher and the directory it works in.
  std::function<std::unique_ptr<UpdateFetcher>()> makeFetcher;
  std::string directory = ".";
  std::function<void(int ms)> sleepMs;
  // Called on the main thread when a run is over (after the question, if one was asked).
  std::function<void()> onFinished;

  bool running() const { return running_; }

 private:
  friend struct BackgroundUpdateAccess;
  bool running_ = false;
};
