/*
 * Tests both GLib source owners by running main-context iterations and then checking, through the
 * source ids, whether a source was removed or still fires.
 */
#include "base/glib_sources.h"

#include <gtest/gtest.h>

namespace {

gboolean CountAndContinue(gpointer data) {
  ++*static_cast<int*>(data);
  return G_SOURCE_CONTINUE;
}

TEST(SourceId, ResettingOrEndingTheHolderRemovesTheSource) {
  int calls = 0;
  guint first = 0;
  {
    SourceId idle(g_idle_add(CountAndContinue, &calls));
    first = idle.get();
    // One non-blocking iteration dispatches the idle source once.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(calls, 1);
    // Reset must remove the first source before holding the new id.
    idle.Reset(g_idle_add(CountAndContinue, &calls));
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
    ASSERT_NE(g_main_context_find_source_by_id(nullptr, idle.get()), nullptr);
    first = idle.get();
    // The move leaves the source with `moved`; leaving the block destroys `moved` and so removes
    // it.
    SourceId moved = std::move(idle);
    EXPECT_FALSE(idle.active());
    EXPECT_EQ(moved.get(), first);
  }
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
  // Drains the default context; a removed source must not fire, so calls stays at 1.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(calls, 1);
}

TEST(SourceId, ASourceThatEndedItselfIsForgottenNotRemovedAgain) {
  int calls = 0;
  SourceId once(g_idle_add(
      +[](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &calls));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(calls, 1);
  // GLib has already removed the source after it returned G_SOURCE_REMOVE, so the holder drops the
  // id before Reset.
  once.Forget();
  EXPECT_FALSE(once.active());
  once.Reset();  // removes nothing: GLib would report an unknown id otherwise
}

TEST(SourceHolder, ResetDetachesTheSourceFromItsContext) {
  GMainContext* context = g_main_context_new();
  int calls = 0;
  SourceHolder holder;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, CountAndContinue, &calls, nullptr);
  // Attached to its own context, so only iterations of `context` dispatch it.
  g_source_attach(source, context);
  holder.Reset(source);
  g_main_context_iteration(context, FALSE);
  EXPECT_EQ(calls, 1);
  // After Reset detaches the source, the next iteration must not call it.
  holder.Reset();
  EXPECT_FALSE(holder.active());
  g_main_context_iteration(context, FALSE);
  EXPECT_EQ(calls, 1);
  g_main_context_unref(context);
}

}  // namespace
