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
  for (const auto& [id, source] : std::exchange(sources_, {})) g_source_remove(source);
}

Scheduler::TaskId GlibScheduler::After(int delayMs, std::function<void()> task) {
  const TaskId id = ++lastId_;
  auto entry = std::make_unique<Entry>(Entry{this, id, std::move(task)});
  // GLib owns the entry from here on and hands it back to DestroyEntry when the source ends.
  sources_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max(delayMs, 0)),
                                    RunEntry, entry.release(), DestroyEntry);
  return id;
}

void GlibScheduler::Cancel(TaskId id) {
  const auto found = sources_.find(id);
  if (found == sources_.end()) return;
  const guint source = found->second;
  sources_.erase(found);
  g_source_remove(source);
}

gboolean GlibScheduler::RunEntry(gpointer data) {
  Entry* entry = static_cast<Entry*>(data);
  entry->owner->sources_.erase(entry->id);
  entry->task();
  return G_SOURCE_REMOVE;
}

void GlibScheduler::DestroyEntry(gpointer data) {
  const std::unique_ptr<Entry> entry(static_cast<Entry*>(data));
}
