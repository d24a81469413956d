/*
 * Derives the per-user data directory from HOME, or a relative directory name without it.
 */
#include "base/platform.h"

#include <cstdlib>

namespace platform {

std::string DataDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(kDataDirName);
  return std::string(home) + "/." + std::string(kDataDirName);
}

}  // namespace platform
