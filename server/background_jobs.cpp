#include "server/background_jobs.h"

#include <utility>

// What the worker and the loop's idle callback share; it outlives the BackgroundJobs object
// while a callback is still attached.
struct BackgroundJobs::Shared {
  mutable std::mutex mutex;
  GMainContext* context = nullptr;
  std::deque<Done> finished;  // guarded by mutex
  bool closed = false;        // guarded by mutex: the owner is gone, nothing more runs
  bool wakeQueued = false;    // guarded by mutex: an idle callback is attached
};


BackgroundJobs::BackgroundJobs(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context = context;
  thread_ = std::thread([this] { Run(); });
}

BackgroundJobs::~BackgroundJobs() {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closed = true;
  shared_->finished.clear();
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
    if (shared_->wakeQueued) continue;
    shared_->wakeQueued = true;
    GSource* source = g_idle_source_new();
    auto* keep = new std::shared_ptr<Shared>(shared_);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          const std::shared_ptr<Shared>& shared = *static_cast<std::shared_ptr<Shared>*>(data);
          {
            const std::lock_guard<std::mutex> guard(shared->mutex);
            shared->wakeQueued = false;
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
          return G_SOURCE_REMOVE;
        },
        keep, +[](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
    g_source_attach(source, shared_->context);
    g_source_unref(source);
  }
}
