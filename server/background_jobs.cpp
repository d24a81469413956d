#include "server/background_jobs.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "base/unique_fd.h"

// What the worker and the loop's callback share; it outlives the BackgroundJobs object while
// the callback is running (a closure may end the owner).
struct BackgroundJobs::Shared {
  mutable std::mutex mutex;
  std::deque<Done> finished;  // guarded by mutex
  bool closed = false;        // guarded by mutex: the owner is gone, nothing more runs
  // Counts finished jobs the loop has not looked at yet; the loop watches it. The worker only
  // writes to it: every GLib source is made and attached on the owner's thread, so the loop's
  // own data is never touched from the worker.
  UniqueFd wake;
};

gboolean BackgroundJobs::RunFinished(gint fd, GIOCondition, gpointer data) {
  // A copy: a closure may end the owner, which destroys this source while it runs.
  const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(data);
  uint64_t count = 0;
  if (::read(fd, &count, sizeof count) < 0) {
    // EAGAIN: a wake-up already drained by an earlier round; the queue below says what is left.
  }
  // One at a time: a closure may end the owner, and then the rest must not run.
  for (;;) {
    Done next;
    {
      const std::lock_guard<std::mutex> guard(shared->mutex);
      if (shared->closed || shared->finished.empty()) break;
      next = std::move(shared->finished.front());
      shared->finished.pop_front();
    }
    next();
  }
  return G_SOURCE_CONTINUE;
}

BackgroundJobs::BackgroundJobs(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared_->wake.valid()) g_error("no event descriptor for the background jobs");
  GSource* source = g_unix_fd_source_new(shared_->wake.get(), G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(RunFinished),
                        new std::shared_ptr<Shared>(shared_),
                        +[](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_source_attach(source, context);
  loopSource_.Reset(source);
  thread_ = std::thread([this] { Run(); });
}

BackgroundJobs::~BackgroundJobs() {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    shared_->finished.clear();
  }
  loopSource_.Reset();
}

void BackgroundJobs::Post(Job job) {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

size_t BackgroundJobs::Pending() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return queue_.size() + running_ + shared_->finished.size();
}

void BackgroundJobs::Run() {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and every posted job is done
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    Done done = job();
    lock.lock();
    --running_;
    if (!done) continue;
    shared_->finished.push_back(std::move(done));
    const uint64_t one = 1;
    if (::write(shared_->wake.get(), &one, sizeof one) < 0) {
      // Only a counter at its ceiling refuses, and then the loop has a wake-up pending anyway.
    }
  }
}
