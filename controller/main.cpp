#include <gtk/gtk.h>

#include <csignal>
#include <iostream>

#include "app/startup_sequence.h"
#include "base/platform.h"
#include "controller/actions.h"
#include "controller/default_files_window.h"
#include "controller/glib_scheduler.h"
#include "controller/language_texts.h"
#include "controller/main_window.h"
#include "controller/session.h"
#include "controller/sub_windows.h"
#include "controller/upload_window.h"
#include "gtkui/message_box.h"
#include "gtkui/service_window.h"
#include "update/background_update.h"
#include "resources/controller_data.h"

int main(int argc, char** argv) {
  // A server that vanishes must never end the controller through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  const std::unique_ptr<MessageBoxes> boxes = MakeMessageBoxes();
  const std::vector<std::string> arguments = ProgramArguments(argc, argv);
  UpdateSettings update;  // also used by the update timer of the main window
  StartupHooks hooks = ServiceAndUpdateHooks(update);
  hooks.writeDefaultFiles = [] { return WriteControllerDefaultFiles(platform::DataDirectory()); };
  StartupResult startup =
      RunStartupSequence(Program::Controller, arguments, hooks,
                         StartupEnvironment({std::cin, std::cout, std::cerr}, *boxes));
  if (startup.exitRequested) return startup.exitCode;

  // Without its language file the controller still works: every text is empty and the
  // gadgets do their work by position.
  LanguageTable& table = ProgramTexts();
  const std::string languagePath = platform::DataDirectory() + "/lang.ini";
  if (!LoadLanguageFile(table, languagePath)) {
    ProgramBox(*boxes, Program::Controller,
               "FATAL ERROR: Can't read language files!\nLocation: " + languagePath +
                   "\nPlease check this or set firststart=1 in config!",
               kBoxError, "Error");
  }
  const TextLookup texts = [&table](int selector, std::string_view key) {
    return LookupText(table, selector, key);
  };

  // The connect question and the window both need the display; without one there is nothing
  // to show a connection for.
  if (!gtk_init_check(&argc, &argv)) {
    ProgramBox(*boxes, Program::Controller, "Can't open Window!", kBoxOk, "Error");
    return 0;
  }

  MainWindow window(texts, resources::ControllerPlaceholderJpeg());
  GlibScheduler scheduler;
  SocketLink link;
  SessionOptions options;
  options.link = &link;
  options.commandPort = static_cast<uint16_t>(startup.port);
  options.trace.serviceLevel = startup.serviceLevel;
  options.trace.writeLine = [&log = startup.log](std::string_view line) {
    log.WriteLogBytes(line);
  };
  ControllerSession session(window, texts, scheduler, startup.config, options);
  const ParentWindow parent = [&window] { return window.Window(); };
  GtkCountdownWindow countdownWindow(parent);
  GtkTextWindow textWindow(parent);
  GtkUploadWindow uploadWindow(parent);
  GtkProgressWindow progressWindow(parent);
  ControllerSubWindows subWindows({countdownWindow, textWindow, uploadWindow, progressWindow},
                                  SystemClock());
  GtkRoomsWindow roomsWindow(parent);
  subWindows.SetRooms(&roomsWindow, BrokerRoomsFeeds());
  // Timer 4: the update check runs off the main loop; its question appears over the window.
  struct WindowBoxes final : MessageBoxes {
    explicit WindowBoxes(MainWindow& window) : window(window) {}
    int Show(std::string_view title, std::string_view text, int flags) override {
      return window.ShowMessageBox(title, text, flags);
    }
    MainWindow& window;
  } windowBoxes(window);
  BackgroundUpdate updater;
  Actions actions(session, subWindows, SystemClock(), [&] {
    updater.Start(Program::Controller, startup.config.settings.updatehost, update, windowBoxes,
                  startup.log, [&window] { window.Quit(); });
  });
  window.Attach(session, actions);

  session.StartupConnect(startup.fastConnect);
  if (!window.Open()) {
    ProgramBox(*boxes, Program::Controller, "Can't open Window!", kBoxOk, "Error");
    return 0;
  }
  actions.WindowOpened();
  window.Run();
  // Quit and the close button end the program here: nothing is said to the server and the
  // configuration is not written.
  return 0;
}
