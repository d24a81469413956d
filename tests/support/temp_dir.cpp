/*
 * Creates a private temporary directory for a test and can point HOME at one, undoing both when
 * the object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

TempDir::TempDir() {
  // mkdtemp replaces the six trailing X characters in place, so the pattern string becomes the
  // path that was created.
  std::string pattern = (std::filesystem::temp_directory_path() / "qortavo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempHome::TempHome() {
  if (const char* home = std::getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = home;
  }
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_) setenv("HOME", oldHome_.c_str(), 1);
  else unsetenv("HOME");
}
