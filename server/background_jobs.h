#pragma once
// Work that must not hold the display loop (decoding an uploaded picture, writing files with
// their flush to the disk) runs on one thread beside it, one job after the other in the order
// they were posted. What a job finds is handed back to the loop: the job returns a closure,
// and the loop runs it.
#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/glib_sources.h"

class BackgroundJobs {
 public:
  // Runs on the loop once its job is done.
  using Done = std::function<void()>;
  // Runs on the worker thread; returns what the loop does with its result (may be empty).
  using Job = std::function<Done()>;

  // context: the main context whose loop runs the closures (null: the default one).
  explicit BackgroundJobs(GMainContext* context = nullptr);
  // Finishes the jobs already posted; closures that have not run on the loop yet are dropped.
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  void Post(Job job);

  // Jobs posted and not yet handed back to the loop (tests and shutdown).
  size_t Pending() const;

 private:
  struct Shared;
  void Run();
  // The loop's side: runs the closures of finished jobs.
  static gboolean RunFinished(gint fd, GIOCondition condition, gpointer shared);

  std::shared_ptr<Shared> shared_;
  std::deque<Job> queue_;  // guarded by shared_->mutex
  bool stopping_ = false;  // guarded by shared_->mutex
  size_t running_ = 0;     // guarded by shared_->mutex
  std::condition_variable wake_;
  SourceHolder loopSource_;  // runs the finished closures on the loop
  std::thread thread_;
};
