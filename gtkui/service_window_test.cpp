/*
 * Checks that the update clean-up hook from ServiceAndUpdateHooks deletes the updater file in the
 * current working directory and leaves the other files there alone.
 */
#include "gtkui/service_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

TEST(ServiceHooks, CleanUpRunsInTheWorkingDirectory) {
  TempDir dir;
  std::ofstream(dir.path() + "/updater.bin") << "u";
  std::ofstream(dir.path() + "/keep.txt") << "k";
  const std::filesystem::path before = std::filesystem::current_path();
  // The hook gets only a configuration and works in the current directory, so the test moves into
  // the temporary directory and back again before checking.
  std::filesystem::current_path(dir.path());
  UpdateSettings update;
  const StartupHooks hooks = ServiceAndUpdateHooks(update);
  ASSERT_TRUE(hooks.updateCleanup);
  ASSERT_TRUE(hooks.serviceMode);
  hooks.updateCleanup(StartupConfig(Program::Server));
  std::filesystem::current_path(before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/updater.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/keep.txt"));
}

}  // namespace
