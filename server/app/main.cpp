#include <gtk/gtk.h>

#include <csignal>
#include <iostream>
#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>

#include "app/startup_sequence.h"
#include "gtkui/message_box.h"
#include "gtkui/service_window.h"
#include "server/access_config.h"
#include "server/app/network_wiring.h"
#include "server/app/rooms_front.h"
#include "server/app/server_app.h"
#include "server/app/web_front.h"

namespace {

// The headless option is also needed before the command line is read: without a window,
// every message goes to standard error, including those of the start-up.
bool AskedForHeadless(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i][0] != '\0'; ++i) {
    if (strcasecmp(argv[i], "--headless") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A controller that vanishes must never end the server through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails like any other failed write, and is reported as one,
  // instead of ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  // Large blocks (upload buffers, decoded pictures) are mapped on their own, so that the
  // memory of an upload or a picture goes back to the system as soon as it is freed and
  // the server's size returns to where it was after a burst of uploads.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every controller holds two descriptors; the soft limit goes up to what the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const bool headless = AskedForHeadless(argc, argv);
  std::unique_ptr<MessageBoxes> boxes;
  if (headless) {
    boxes = std::make_unique<StreamMessageBoxes>();
  } else {
    boxes = MakeMessageBoxes();
  }
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  // The server runs the update service only from the service window.
  UpdateSettings update;
  StartupResult startup =
      RunStartupSequence(Program::Server, arguments, ServiceAndUpdateHooks(update),
                         StartupEnvironment({std::cin, std::cout, std::cerr}, *boxes));
  if (startup.exitRequested) return startup.exitCode;
  // A server that cannot apply its access settings must not start open to everyone.
  const AccessConfigResult access =
      AccessConfigFrom(startup.config.settings, startup.listenAddress);
  if (!access.config) {
    ReportError(*boxes, startup.log, "Can't start: " + access.error);
    return kExitBadAccessSettings;
  }

  if (!startup.headless && !gtk_init_check(&argc, &argv)) {
    ReportError(*boxes, startup.log, "Can't open a Screen Window!");
    return kExitDisplayFailure;
  }
  ServerApp app(std::move(startup), *boxes);
  NetworkWiring network(app);
  WebFront web(app, network);
  RoomsFront rooms(app, network);
  web.RoomsFrom([&rooms] { return rooms.Relay(); });
  return app.Run();
}
