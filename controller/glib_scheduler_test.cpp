/*
 * Drives GlibScheduler through real turns of the default GLib main context and checks when tasks
 * run, in what order, and what Cancel and destruction prevent. Each test records task names in a
 * vector captured by reference, then turns the loop until the expected count appears; a false from
 * IterateUntil means the five-second limit passed first.
 */
#include "controller/glib_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"

namespace {

// Turns the default main context until `done` holds or five seconds pass.
template <typename Done>
bool IterateUntil(Done done) {
  const int64_t deadline = SystemClock().NowMs() + 5000;
  while (!done()) {
    // The limit is checked only between iterations, and a blocking iteration waits until some
    // source is ready.
    if (SystemClock().NowMs() >= deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

TEST(GlibSchedulerTest, TasksRunOnTheMainLoopInDueOrderNotBeforeAfterReturns) {
  GlibScheduler scheduler;
  std::vector<std::string> ran;
  scheduler.After(30, [&] { ran.push_back("late"); });
  // The expected order has the zero- and negative-delay tasks run in the order they were
  // scheduled, both ahead of the 30 ms one.
  scheduler.After(0, [&] { ran.push_back("now"); });
  scheduler.After(-5, [&] { ran.push_back("negative"); });
  // No task runs inside After itself; the vector stays empty until the loop turns.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(IterateUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "negative", "late"}));
}

TEST(GlibSchedulerTest, CancelledTasksNeverRunAndStaleIdsAreIgnored) {
  GlibScheduler scheduler;
  std::vector<std::string> ran;
  const Scheduler::TaskId cancelled = scheduler.After(0, [&] { ran.push_back("cancelled"); });
  const Scheduler::TaskId first = scheduler.After(0, [&] { ran.push_back("first"); });
  scheduler.Cancel(cancelled);
  ASSERT_TRUE(IterateUntil([&] { return !ran.empty(); }));
  // Cancelling what already ran, or an id never given out, changes nothing.
  scheduler.Cancel(first);
  scheduler.Cancel(9999);
  // This later task still runs, which shows that neither stale Cancel call disturbed the
  // scheduler.
  scheduler.After(0, [&] { ran.push_back("second"); });
  ASSERT_TRUE(IterateUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(GlibSchedulerTest, TaskMayScheduleAndCancelOthers) {
  GlibScheduler scheduler;
  std::vector<std::string> ran;
  Scheduler::TaskId victim = 0;
  scheduler.After(0, [&] {
    ran.push_back("outer");
    scheduler.Cancel(victim);
    scheduler.After(0, [&] { ran.push_back("inner"); });
  });
  // victim is assigned before the loop first turns, so the outer task reads the real id when it
  // cancels the 10 ms task.
  victim = scheduler.After(10, [&] { ran.push_back("victim"); });
  ASSERT_TRUE(IterateUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(GlibSchedulerTest, PendingTasksGoWithTheScheduler) {
  bool ran = false;
  {
    GlibScheduler scheduler;
    scheduler.After(0, [&] { ran = true; });
  }
  // Runs non-blocking iterations until one dispatches nothing; the destroyed scheduler's task must
  // not be among what ran.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
