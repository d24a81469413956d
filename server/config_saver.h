#pragma once
// Saves the configuration beside the display loop, coalescing requests that pile up: however
// many ask while a save is on its way, one more save follows it, taken from the settings as
// they are then. Every request is answered once a save that began after it has ended.
#include <functional>
#include <vector>

#include "server/background_jobs.h"

class ConfigSaver {
 public:
  // Runs on the loop and copies the settings; the closure it returns writes that copy on the
  // worker thread and tells whether it reached the disk.
  using Prepare = std::function<std::function<bool()>()>;

  // Both must outlive the saver's requests.
  ConfigSaver(BackgroundJobs& jobs, Prepare prepare);
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  // Asks for the configuration as it is now to be on disk; `done` (on the loop) learns
  // whether it is.
  void Request(std::function<void(bool saved)> done);

  // Saves started so far (tests).
  int SavesStarted() const { return savesStarted_; }

 private:
  void Start();

  BackgroundJobs& jobs_;
  Prepare prepare_;
  bool writing_ = false;
  std::vector<std::function<void(bool)>> waiting_;  // for the next save
  int savesStarted_ = 0;
};
