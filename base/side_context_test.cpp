#include "base/side_context.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Runs passes of the default main context until `done` or five seconds have passed.
bool RunMainUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Send() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

// Counts the bytes that arrive on a socket, as the watch of a connection does.
struct Reader {
  explicit Reader(int fd) : fd(fd) {}
  static gboolean OnReadable(gint fd, GIOCondition, gpointer p) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) static_cast<Reader*>(p)->bytes += static_cast<int>(n);
    return G_SOURCE_CONTINUE;
  }
  // Attaches the watch to the thread's default context, as a library does.
  GSource* Attach() {
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(OnReadable), this, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    return source;
  }
  int fd;
  int bytes = 0;
};

// Descriptors the default main context polls in its next pass.
int MainContextDescriptors() {
  GMainContext* main = g_main_context_default();
  g_main_context_acquire(main);
  gint priority = 0;
  g_main_context_prepare(main, &priority);
  GPollFD fds[64];
  gint timeout = 0;
  const gint count = g_main_context_query(main, priority, &timeout, fds, 64);
  if (g_main_context_check(main, priority, fds, std::min(count, 64))) {
    g_main_context_dispatch(main);
  }
  g_main_context_release(main);
  return count;
}

TEST(SideContext, SocketsWatchedBesideTheLoopAreServedByItWithoutWideningItsPasses) {
  SideContext side;
  const int before = MainContextDescriptors();
  std::vector<SocketPair> pairs(200);
  std::vector<Reader> readers;
  readers.reserve(pairs.size());
  std::vector<GSource*> sources;
  side.Enter();
  for (const SocketPair& p : pairs) {
    readers.emplace_back(p.fds[0]);
    sources.push_back(readers.back().Attach());
  }
  side.Leave();
  ASSERT_TRUE(RunMainUntil([&] { return side.WatchedCount() >= pairs.size(); }));
  EXPECT_EQ(MainContextDescriptors(), before);

  pairs[7].Send();
  pairs[199].Send();
  ASSERT_TRUE(RunMainUntil([&] { return readers[7].bytes == 1 && readers[199].bytes == 1; }));
  EXPECT_EQ(readers[8].bytes, 0);

  for (GSource* s : sources) {
    g_source_destroy(s);
    g_source_unref(s);
  }
}

TEST(SideContext, AWatchRenewedWhileItIsServedKeepsBeingServed) {
  // A connection's watch that ends itself after each read and attaches a fresh one.
  struct Renewing {
    int fd;
    int reads = 0;
    static gboolean OnReadable(gint fd, GIOCondition, gpointer p) {
      auto* self = static_cast<Renewing*>(p);
      char buffer[8];
      if (read(fd, buffer, sizeof(buffer)) > 0) ++self->reads;
      self->Attach();
      return G_SOURCE_REMOVE;
    }
    void Attach() {
      GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
      g_source_set_callback(source, G_SOURCE_FUNC(OnReadable), this, nullptr);
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
    }
  };
  SocketPair pair;
  Renewing renewing{pair.fds[0]};
  {
    SideContext side;
    side.Enter();
    renewing.Attach();
    side.Leave();
    for (int i = 1; i <= 3; ++i) {
      pair.Send();
      ASSERT_TRUE(RunMainUntil([&] { return renewing.reads == i; })) << "read " << i;
    }
  }
  // The side context took its sources with it.
  pair.Send();
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(renewing.reads, 3);
}

TEST(SideContext, ASocketThatTakesTheNumberOfAClosedOneIsWatched) {
  SideContext side;
  auto first = std::make_unique<SocketPair>();
  const int number = first->fds[0];
  Reader old(number);
  side.Enter();
  GSource* oldWatch = old.Attach();
  side.Leave();
  ASSERT_TRUE(RunMainUntil([&] { return side.WatchedCount() > 1; }));

  // Closed and replaced between two looks of the side context.
  g_source_destroy(oldWatch);
  g_source_unref(oldWatch);
  first.reset();
  SocketPair second;
  ASSERT_EQ(second.fds[0] == number || second.fds[1] == number, true)
      << "the new socket should take the freed number";
  const int reused = second.fds[0] == number ? 0 : 1;
  Reader fresh(second.fds[reused]);
  side.Enter();
  GSource* freshWatch = fresh.Attach();
  side.Leave();
  ASSERT_EQ(write(second.fds[1 - reused], "y", 1), 1);
  EXPECT_TRUE(RunMainUntil([&] { return fresh.bytes == 1; }));
  g_source_destroy(freshWatch);
  g_source_unref(freshWatch);
}

// Attaches `source` to `context`, to count its one call in `calls`.
void AttachCounting(GSource* source, GMainContext* context, int& calls) {
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        ++*static_cast<int*>(p);
        return G_SOURCE_REMOVE;
      },
      &calls, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

TEST(SideContext, TimersAndSourcesFromOtherThreadsAreRunByTheLoop) {
  SideContext side;
  int fired = 0;
  AttachCounting(g_timeout_source_new(30), side.context(), fired);
  // Attached from this thread outside Enter and Leave, the timer is found at the next look,
  // which the other thread's source brings about.
  int fromThread = 0;
  std::thread([&] { AttachCounting(g_idle_source_new(), side.context(), fromThread); }).join();
  EXPECT_TRUE(RunMainUntil([&] { return fromThread == 1; }));
  EXPECT_TRUE(RunMainUntil([&] { return fired == 1; }));
}

}  // namespace
