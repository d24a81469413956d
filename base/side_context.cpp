#include "base/side_context.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// A side context with a descriptor epoll cannot watch is looked at this often all the same.
constexpr gint64 kUnwatchableLookUs = 100'000;

uint32_t EpollEvents(gushort events) {
  uint32_t out = 0;
  if ((events & G_IO_IN) != 0) out |= EPOLLIN;
  if ((events & G_IO_OUT) != 0) out |= EPOLLOUT;
  if ((events & G_IO_PRI) != 0) out |= EPOLLPRI;
  return out;  // errors and hang-ups are reported whatever is asked
}

}  // namespace

struct SideContext::Bridge {
  GSource source;
  SideContext* owner;
};

SideContext::SideContext() : context_(g_main_context_new()) {
  // Owned by this thread for good: a source attached from another thread wakes it.
  g_main_context_acquire(context_);
  static GSourceFuncs funcs = {&SideContext::Prepare, &SideContext::Check, &SideContext::Dispatch,
                               nullptr, nullptr, nullptr};
  bridge_ = g_source_new(&funcs, sizeof(Bridge));
  reinterpret_cast<Bridge*>(bridge_)->owner = this;
  g_source_set_name(bridge_, "side context");
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ >= 0) epollTag_ = g_source_add_unix_fd(bridge_, epoll_, G_IO_IN);
  g_source_attach(bridge_, nullptr);
  Look();
}

SideContext::~SideContext() {
  g_source_destroy(bridge_);
  g_source_unref(bridge_);
  if (epoll_ >= 0) close(epoll_);
  g_main_context_release(context_);
  g_main_context_unref(context_);
}

void SideContext::Enter() { g_main_context_push_thread_default(context_); }

void SideContext::Leave() {
  g_main_context_pop_thread_default(context_);
  changed_ = true;
}

gboolean SideContext::Prepare(GSource* source, gint* timeout) {
  const SideContext* self = reinterpret_cast<Bridge*>(source)->owner;
  *timeout = self->changed_ ? 0 : -1;
  return self->changed_;
}

gboolean SideContext::Check(GSource* source) {
  const SideContext* self = reinterpret_cast<Bridge*>(source)->owner;
  if (self->changed_) return TRUE;
  return self->epollTag_ != nullptr &&
         (g_source_query_unix_fd(source, self->epollTag_) & (G_IO_IN | G_IO_ERR | G_IO_HUP)) != 0;
}

gboolean SideContext::Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Bridge*>(source)->owner->Run();
  return G_SOURCE_CONTINUE;
}

void SideContext::Run() {
  // One pass of the side context, split around the wait that the epoll descriptor did: the
  // readiness of every descriptor asked for at the last look, then the sources that are
  // ready, dispatched with the side context as the thread's default.
  g_main_context_push_thread_default(context_);
  int ready = 0;
  do {
    ready = g_poll(polled_.data(), static_cast<guint>(polled_.size()), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    for (GPollFD& p : polled_) p.revents = 0;
  }
  if (g_main_context_check(context_, maxPriority_, polled_.data(),
                           static_cast<gint>(polled_.size()))) {
    g_main_context_dispatch(context_);
  }
  g_main_context_pop_thread_default(context_);
  Look();
}

void SideContext::Look() {
  g_main_context_prepare(context_, &maxPriority_);
  gint timeout = -1;
  polled_.resize(std::max<size_t>(polled_.size(), 16));
  gint wanted = 0;
  while ((wanted = g_main_context_query(context_, maxPriority_, &timeout, polled_.data(),
                                        static_cast<gint>(polled_.size()))) >
         static_cast<gint>(polled_.size())) {
    polled_.resize(static_cast<size_t>(wanted));
  }
  polled_.resize(static_cast<size_t>(wanted));
  changed_ = false;
  Watch();

  gint64 readyTime = timeout < 0 ? -1 : g_get_monotonic_time() + gint64{timeout} * 1000;
  if (unwatchable_) {
    const gint64 soon = g_get_monotonic_time() + kUnwatchableLookUs;
    if (readyTime < 0 || readyTime > soon) readyTime = soon;
  }
  g_source_set_ready_time(bridge_, readyTime);
}

void SideContext::Watch() {
  std::unordered_map<int, uint32_t> wanted;
  for (const GPollFD& p : polled_) {
    if (p.fd >= 0) wanted[p.fd] |= EpollEvents(p.events);
  }
  unwatchable_ = epoll_ < 0 && !wanted.empty();
  if (epoll_ >= 0) {
    for (const auto& [fd, events] : wanted) {
      epoll_event event{};
      event.events = events;
      event.data.fd = fd;
      // Every descriptor is changed, whether its events changed or not: a descriptor that
      // was closed has left the epoll set by itself, a new socket may since have taken its
      // number, and only the failing change tells.
      if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) continue;
      if (errno == ENOENT && epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) continue;
      unwatchable_ = true;
    }
    for (const auto& [fd, events] : watched_) {
      if (wanted.find(fd) == wanted.end()) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  watched_ = std::move(wanted);
}
