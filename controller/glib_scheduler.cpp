#include "controller/glib_scheduler.h"

#include <algorithm>
#include <memory>
#include <utility>

struct GlibScheduler::Entry {
  GlibScheduler* owner;
  TaskId id;
  std::function<void()> task;
};

GlibScheduler::~GlibScheduler() {
  // Every task that has not run yet is removed, from a map that is no longer the member.
  const auto pending = std::exchange(sources_, {});
}

Scheduler::TaskId GlibScheduler::After(int delayMs, std::function<void()> task) {
  const TaskId id = ++lastId_;
  auto entry = std::make_unique<Entry>(Entry{this, id, std::move(task)});
  // GLib owns the entry from here on and hands it back to DestroyEntry when the source ends.
  sources_[id].Reset(g_timeout_add_full(G_PRIORITY_DEFAULT,
                                        static_cast<guint>(std::max(delayMs, 0)), RunEntry,
                                        entry.release(), DestroyEntry));
  return id;
}

void GlibScheduler::Cancel(TaskId id) {
  const auto found = sources_.find(id);
  if (found == sources_.end()) return;
  // Out of the map first, then the source is removed.
  SourceId source = std::move(found->second);
  sources_.erase(found);
  source.Reset();
}

gboolean GlibScheduler::RunEntry(gpointer data) {
  Entry* entry = static_cast<Entry*>(data);
  // The source ends by returning G_SOURCE_REMOVE below; the holder must not remove it.
  const auto found = entry->owner->sources_.find(entry->id);
  if (found != entry->owner->sources_.end()) {
    found->second.Forget();
    entry->owner->sources_.erase(found);
  }
  entry->task();
  return G_SOURCE_REMOVE;
}

void GlibScheduler::DestroyEntry(gpointer data) {
  const std::unique_ptr<Entry> entry(static_cast<Entry*>(data));
}
