#pragma once
// A GLib main context beside the loop's own, for many sockets that mostly wait.
//
// GLib looks at every source of a context on every pass of its loop: with two hundred
// watched sockets, every pass (and so every answer to a peer that is waiting for one) takes
// several times as long as without them. The sources of a side context are watched through
// one epoll descriptor by one source of the main loop instead; the side context itself is
// run, on the loop's thread, only when one of its descriptors is ready, one of its timers
// is due or one of its sources is ready by itself.
//
// Sources come into the side context by being attached to it, which libraries do while it
// is the thread's default context: during its own runs, and between Enter() and Leave().
// Sources attached from another thread wake it by themselves.
#include <glib.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

class SideContext {
 public:
  // On the thread of the default main context, which runs this one from now on.
  SideContext();
  ~SideContext();
  SideContext(const SideContext&) = delete;
  SideContext& operator=(const SideContext&) = delete;

  GMainContext* context() const { return context_; }

  // Makes the side context the thread's default context, so that what a library attaches
  // now (the watch of a new socket) is attached to it. Leave() undoes Enter() and has the
  // new sources looked at in the next pass of the main loop. They nest.
  void Enter();
  void Leave();

  // Descriptors the side context is watched on now: the number its sources asked for at
  // their last look.
  size_t WatchedCount() const { return watched_.size(); }

 private:
  struct Bridge;
  static gboolean Prepare(GSource* source, gint* timeout);
  static gboolean Check(GSource* source);
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);

  // Dispatches what is ready since the last look, then looks again.
  void Run();
  // Asks the sources which descriptors they want watched and when the next is due.
  void Look();
  void Watch();

  GMainContext* context_ = nullptr;
  GSource* bridge_ = nullptr;
  gpointer epollTag_ = nullptr;
  int epoll_ = -1;
  // What the sources asked for at the last look; their readiness is read at the next run.
  std::vector<GPollFD> polled_;
  gint maxPriority_ = G_PRIORITY_DEFAULT;
  // Sources were attached from this thread since the last look.
  bool changed_ = false;
  // Some descriptor cannot be watched by epoll (a socket always can): the side context is
  // then looked at every so often.
  bool unwatchable_ = false;
  std::unordered_map<int, uint32_t> watched_;  // descriptor -> epoll events
};
