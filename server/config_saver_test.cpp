#include "server/config_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/loop_wait.h"

namespace {

// Requests that pile up while a save is on its way share the one save after it, which
// writes the settings as they are when it starts; every request is answered.
TEST(ConfigSaverTest, SavesThatPileUpAreCoalesced) {
  BackgroundJobs jobs;
  int setting = 0;
  std::mutex mutex;
  std::vector<int> written;
  std::atomic<bool> failNext{false};
  ConfigSaver saver(jobs, [&] {
    const int copy = setting;
    return [&, copy] {
      const std::lock_guard<std::mutex> lock(mutex);
      written.push_back(copy);
      return !failNext.exchange(false);
    };
  });
  std::vector<bool> answers;
  for (int i = 1; i <= 50; ++i) {
    setting = i;
    saver.Request([&](bool saved) { answers.push_back(saved); });
  }
  RunLoopUntil([&] { return answers.size() == 50; });
  ASSERT_EQ(answers, std::vector<bool>(50, true));
  EXPECT_EQ(saver.SavesStarted(), 2);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // The first save took the first setting; the second one the last.
    EXPECT_EQ(written, (std::vector<int>{1, 50}));
  }
  // A failed save is answered as failed.
  failNext = true;
  answers.clear();
  saver.Request([&](bool saved) { answers.push_back(saved); });
  RunLoopUntil([&] { return answers.size() == 1; });
  EXPECT_EQ(answers, std::vector<bool>{false});
}

}  // namespace
