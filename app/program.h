#pragma once
// Which of the two programs is running, and the console that its start-up talks to.
#include <iosfwd>

#include "base/platform.h"

enum class Program { Server, Controller };

inline const platform::ProgramIdentity& IdentityOf(Program program) {
  return program == Program::Server ? platform::kServer : platform::kController;
}

// The terminal the program was started from. Held as references so that tests can drive the
// start-up with string streams.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};
