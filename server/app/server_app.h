#pragma once
// The display server's run: its own start-up after the shared start-up sequence
// (embedded-data check, machine address, standing pictures, fonts, display, servers), the
// GLib main loop that ticks the timers and renders at most one frame per loop iteration, and
// the orderly shutdown that saves the configuration.
#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/startup_sequence.h"
#include "base/glib_sources.h"
#include "server/app/screen.h"
#include "server/display_state.h"
#include "server/fonts.h"
#include "server/pictures.h"
#include "server/preview.h"
#include "server/renderer.h"

// Exit codes of the server.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitDisplayFailure = 10;
// A bad option or access setting: the same code as a bad --port.
inline constexpr int kExitBadAccessSettings = 2;

class ServerApp {
 public:
  // `startup` is the result of the shared start-up sequence; the app owns it from here on.
  ServerApp(StartupResult startup, MessageBoxes& boxes, const Clock& clock = SystemClock());
  ~ServerApp();
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  // Opens the servers; false when they could not be opened (the hook reports why and may
  // have ended the program through RequestExit). Without a hook the display runs alone.
  std::function<bool(ServerApp&)> startServers;
  // Closes the servers at shutdown.
  std::function<void()> stopServers;
  // Adds a front beside the servers already hooked in: `start` runs after theirs succeeded,
  // `stop` before theirs.
  void AddFront(std::function<void()> start, std::function<void()> stop) {
    startServers = [before = std::move(startServers), start = std::move(start)](ServerApp& a) {
      if (before && !before(a)) return false;
      start();
      return true;
    };
    stopServers = [after = std::move(stopServers), stop = std::move(stop)] {
      stop();
      if (after) after();
    };
  }
  // Called on the main loop after a new preview picture is in the store; several previews
  // made before the loop gets to it give one call.
  std::function<void()> previewPublished;
  // Called on the main loop after anything that may have changed the display (commands,
  // timer steps, screen mode switches).
  std::function<void()> displayChanged;

  // Runs the start-up, the main loop and the shutdown; returns the exit code.
  int Run();

  DisplayContext& display() { return display_; }
  Pictures& pictures() { return pictures_; }
  ProgramConfig& config() { return startup_.config; }
  LogFile& log() { return startup_.log; }
  const StartupResult& startup() const { return startup_; }
  ScreenMode screenMode() const { return screenMode_; }

  // Reads the standing pictures again from the settings (after an upload or a slot reset)
  // and reports the ones that could not be loaded.
  void ReloadPictures();
  // Shows a newly stored picture as the logo (slot 1) or the blank picture (slot 2); null:
  // the built-in one of that slot.
  void ShowStoredPicture(uint8_t slot, SurfacePtr picture);
  // 1 windowed, 2 full screen, anything else toggles. Switching to the mode that is already
  // on does nothing.
  void SwitchScreenMode(int target);
  // Leaves the main loop after `delayMs` and shuts down normally (exit code 0).
  void RequestQuit(int delayMs = 0);
  // Ends the program at once without the shutdown steps (start-up failures).
  void RequestExit(int exitCode);
  // Saves the configuration now; false when the file could not be written (logged).
  bool SaveConfiguration();

  // Non-fatal error: logged, and shown without stopping the main loop; the same text is
  // shown once while its box is open.
  void ReportNonFatal(const std::string& text);
  // Fatal error at start-up: logged and shown in a box that blocks until closed.
  void ReportFatal(const std::string& text);

  // Schedules a frame when the display asks for one; called after every change.
  void ScheduleRender();

  // Copies the pixels of the frame on screen (cairo RGB24 rows); false before the first
  // frame.
  bool CopyFrame(std::vector<uint8_t>& pixels, int& width, int& height, int& stride);

 private:
  bool StartUp();
  bool OpenDisplay();
  void RenderNow();
  void ShutDown();
  static gboolean OnTick(gpointer self);
  static gboolean OnRenderIdle(gpointer self);
  static gboolean OnQuitTimeout(gpointer self);

  StartupResult startup_;
  MessageBoxes& boxes_;
  DisplayContext display_;
  Pictures pictures_;
  Fonts fonts_;
  RendererFonts rendererFonts_;
  std::unique_ptr<Renderer> renderer_;
  // Declared after the renderer, so it ends before the frame it may still be reading goes.
  std::unique_ptr<PreviewWorker> previewWorker_;
  std::unique_ptr<Screen> screen_;
  ScreenReportFilter reportFilter_;
  std::set<std::string> reportsOnScreen_;
  ScreenMode screenMode_ = ScreenMode::Windowed;
  bool headless_ = false;
  std::string ipAddressText_;

  GMainLoop* loop_ = nullptr;
  SourceId tickSource_;
  SourceId renderSource_;
  std::optional<int> exitCode_;  // set when the program must end without the shutdown
  std::atomic<bool> previewCallDue_{false};
};
