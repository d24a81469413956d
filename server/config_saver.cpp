/*
 * Runs at most one save at a time. Request queues its callback, and Start moves the whole queue
 * into one batch. The closure returned from the job answers that batch and starts again if more
 * requests arrived meanwhile.
 */
#include "server/config_saver.h"

#include <memory>
#include <utility>

ConfigSaver::ConfigSaver(BackgroundJobs& jobs, Prepare prepare)
    : jobs_(jobs), prepare_(std::move(prepare)) {}

void ConfigSaver::Request(std::function<void(bool)> done) {
  waiting_.push_back(std::move(done));
  if (!writing_) Start();
}

void ConfigSaver::Start() {
  writing_ = true;
  ++savesStarted_;
  auto batch = std::make_shared<std::vector<std::function<void(bool)>>>(std::move(waiting_));
  waiting_.clear();
  std::function<bool()> write = prepare_();
  jobs_.Post([this, batch, write = std::move(write)]() -> BackgroundJobs::Done {
    // A Prepare that returns an empty closure counts as a failed save.
    const bool saved = write && write();
    return [this, batch, saved] {
      writing_ = false;
      for (auto& done : *batch) {
        if (done) done(saved);
      }
      if (!waiting_.empty() && !writing_) Start();
    };
  });
}
