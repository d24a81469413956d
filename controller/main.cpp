#include <csignal>
#include <iostream>

#include "common/frame.h"
#include "common/service_mode.h"

int main(int argc, char** argv) {
  // A server that vanishes must never end the controller through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  const std::unique_ptr<MessageBoxes> boxes = MakeMessageBoxes();
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  UpdateSettings update;  // also used by the update timer of the main window
  FrameResult frame =
      RunStartupSequence(Program::kController, arguments, ServiceAndUpdateHooks(update),
                         FrameEnvironment({std::cin, std::cout, std::cerr}, *boxes));
  if (frame.exitRequested) return frame.exitCode;
  return 0;
}
