#pragma once
// The controller's Scheduler on the GLib main loop: each task is a one-shot timeout of the
// default main context. Main thread only.
#include <glib.h>

#include <functional>
#include <map>

#include "base/glib_sources.h"
#include "controller/ui.h"

class GlibScheduler final : public Scheduler {
 public:
  GlibScheduler() = default;
  // Tasks that have not run yet are removed with it.
  ~GlibScheduler() override;
  GlibScheduler(const GlibScheduler&) = delete;
  GlibScheduler& operator=(const GlibScheduler&) = delete;

  TaskId After(int delayMs, std::function<void()> task) override;
  void Cancel(TaskId id) override;

 private:
  struct Entry;
  static gboolean RunEntry(gpointer data);
  static void DestroyEntry(gpointer data);

  TaskId lastId_ = 0;
  std::map<TaskId, SourceId> sources_;  // tasks that have not run yet
};
