#include "server/app/server_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <iostream>

#include "base/atomic_file.h"
#include "base/platform.h"
#include "gtkui/message_box.h"
#include "resources/startup_picture.h"
#include "server/ip_address.h"

namespace {

constexpr int kFullWidth = 1920;
constexpr int kFullHeight = 1080;
// The timers of the display (clock refresh, countdown, blink, flash) run in steps of 200 ms
// and more; checking them every 20 ms keeps them punctual at next to no cost.
constexpr guint kTickIntervalMs = 20;

constexpr char kMarkerFailure[] = "FATAL ERROR: Matchnumber fail!";
constexpr char kServersFailure[] = "Fatal ERROR: Don't create server thread!";
constexpr char kFullScreenFailure[] = "Can't open a 1.920 x 1.080 (FullHD) - 24 bit screen !";
constexpr char kWindowFailure[] = "Can't open a Screen Window!";

}  // namespace

ServerApp::ServerApp(StartupResult startup, MessageBoxes& boxes, const Clock& clock)
    : startup_(std::move(startup)), boxes_(boxes), display_(clock) {
  headless_ = startup_.headless;
  screenMode_ = startup_.config.settings.screenMode == 2 ? ScreenMode::FullScreen
                                                       : ScreenMode::Windowed;
  loop_ = g_main_loop_new(nullptr, FALSE);
}

ServerApp::~ServerApp() {
  tickSource_.Reset();
  renderSource_.Reset();
  screen_.reset();
  g_main_loop_unref(loop_);
}

int ServerApp::Run() {
  if (!StartUp()) return exitCode_.value_or(kExitNormal);
  tickSource_.Reset(g_timeout_add(kTickIntervalMs, OnTick, this));
  // A service manager or Ctrl+C ends the display like "Close (Escape)" does, so the
  // configuration (the screen mode) is saved.
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signalNumber,
        +[](gpointer self) -> gboolean {
          static_cast<ServerApp*>(self)->RequestQuit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  ScheduleRender();
  g_main_loop_run(loop_);
  if (exitCode_) return *exitCode_;
  ShutDown();
  return kExitNormal;
}

bool ServerApp::StartUp() {
  if (!resources::CheckEmbeddedMarker()) {
    ReportFatal(kMarkerFailure);
    exitCode_ = kExitNormal;
    return false;
  }
  ipAddressText_ = LastIpv4Address();

  // A store that was cut off (the program killed in the middle of a write) leaves its
  // temporary file behind; nothing else would ever remove it.
  const std::string dataDirectory = platform::DataDirectory();
  for (const std::string& kept : {dataDirectory + "/startup.jpg", dataDirectory + "/blank.jpg",
                                  startup_.config.configPath}) {
    RemoveLeftoverTemporaryFiles(kept);
  }
  ReloadPictures();
  fonts_ = LoadFonts();
  rendererFonts_ = {fonts_.small.get(), fonts_.large.get(), fonts_.huge.get()};

  if (!OpenDisplay()) return false;
  const int width = screen_ ? screen_->frameWidth() : kFullWidth;
  const int height = screen_ ? screen_->frameHeight() : kFullHeight;
  renderer_ = std::make_unique<Renderer>(width, height, pictures_, rendererFonts_, ipAddressText_);
  previewWorker_ = std::make_unique<PreviewWorker>(display_.preview, [this] {
    if (!previewPublished || previewCallDue_.exchange(true)) return;
    g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* app = static_cast<ServerApp*>(self);
          app->previewCallDue_ = false;
          app->previewPublished();
          return G_SOURCE_REMOVE;
        },
        this);
  });
  ShowStartupPicture(display_);

  if (startServers && !startServers(*this)) {
    if (!exitCode_) {
      ReportFatal(kServersFailure);
      exitCode_ = kExitDisplayFailure;
    }
    return false;
  }
  return true;
}

bool ServerApp::OpenDisplay() {
  if (headless_) return true;
  if (!screen_) {
    Screen::Actions actions;
    actions.reload = [this] {
      RequestRedraw(display_);
      ScheduleRender();
    };
    actions.toggleMode = [this] { SwitchScreenMode(0); };
    actions.quit = [this] { RequestQuit(); };
    screen_ = std::make_unique<Screen>(std::move(actions));
  }
  if (screen_->Open(screenMode_)) return true;
  ReportFatal(screenMode_ == ScreenMode::FullScreen ? kFullScreenFailure : kWindowFailure);
  exitCode_ = kExitDisplayFailure;
  return false;
}

void ServerApp::ReloadPictures() {
  const Settings& settings = startup_.config.settings;
  const LoadPicturesResult result =
      LoadPictures(pictures_, {settings.defaultlogo, settings.blankfile}, kFullWidth, kFullHeight);
  if (result.logoFailed) ReportNonFatal(std::string(kLogoLoadError));
  if (result.blankFailed) ReportNonFatal(std::string(kBlankLoadError));
}

void ServerApp::ShowStoredPicture(uint8_t slot, SurfacePtr picture) {
  if (slot == 1) pictures_.logo = picture ? std::move(picture) : ShareSurface(pictures_.builtIn.get());
  if (slot == 2) pictures_.blank = picture ? std::move(picture) : ShareSurface(pictures_.black.get());
  RequestRedraw(display_);
  ScheduleRender();
}

void ServerApp::SwitchScreenMode(int target) {
  ScreenMode next;
  if (target == 1) {
    if (screenMode_ != ScreenMode::FullScreen) return;
    next = ScreenMode::Windowed;
  } else if (target == 2) {
    if (screenMode_ != ScreenMode::Windowed) return;
    next = ScreenMode::FullScreen;
  } else {
    next = screenMode_ == ScreenMode::Windowed ? ScreenMode::FullScreen : ScreenMode::Windowed;
  }
  screenMode_ = next;
  startup_.config.settings.screenMode = static_cast<uint8_t>(next);
  if (screen_) {
    // The switch may come from a key press inside the window it replaces, so the window is
    // rebuilt after that event has been handled.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* app = static_cast<ServerApp*>(data);
          if (!app->OpenDisplay()) {
            g_main_loop_quit(app->loop_);
            return G_SOURCE_REMOVE;
          }
          app->previewWorker_->TakeBack();  // the frame lent to it may go now
          app->renderer_->SetFrameSize(app->screen_->frameWidth(), app->screen_->frameHeight());
          RequestRedraw(app->display_);
          app->ScheduleRender();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  RequestRedraw(display_);
  ScheduleRender();
}

void ServerApp::RequestQuit(int delayMs) {
  if (delayMs <= 0) {
    g_main_loop_quit(loop_);
    return;
  }
  g_timeout_add(static_cast<guint>(delayMs), OnQuitTimeout, this);
}

void ServerApp::RequestExit(int exitCode) {
  exitCode_ = exitCode;
  g_main_loop_quit(loop_);
}

bool ServerApp::SaveConfiguration() {
  if (::SaveConfig(startup_.config, "")) return true;
  startup_.log.LogAtLevel(1, "ERROR: Can't write config file " + startup_.config.configPath);
  std::cerr << platform::kServer.name << ": can't write " << startup_.config.configPath << '\n';
  return false;
}

void ServerApp::ReportNonFatal(const std::string& text) {
  startup_.log.LogAtLevel(1, text);
  if (reportsOnScreen_.contains(text)) return;
  if (headless_ || gdk_display_get_default() == nullptr) {
    std::cerr << ProgramBoxTitle(Program::Server, "Error") << ": " << text << '\n';
    return;
  }
  // A box that does not stop the main loop: the clock, the countdown and the network go on
  // while it waits for someone to close it.
  GtkWidget* dialog =
      NewMessageDialog(nullptr, ProgramBoxTitle(Program::Server, "Error"), text, kBoxError, false);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  reportsOnScreen_.insert(text);
  // The dialog carries its own text, so closing it takes exactly that report off the screen.
  g_object_set_data_full(G_OBJECT(dialog), "tavo-report", g_strdup(text.c_str()), g_free);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* box, gint, gpointer self) {
                     const auto* shown =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(box), "tavo-report"));
                     static_cast<ServerApp*>(self)->reportsOnScreen_.erase(shown);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   this);
  gtk_widget_show(dialog);
}

void ServerApp::ReportFatal(const std::string& text) { ReportError(boxes_, startup_.log, text); }

void ServerApp::ScheduleRender() {
  if (displayChanged) displayChanged();
  if (renderSource_.active() || !display_.live.redrawRequested) return;
  // Runs once the events of this loop iteration have been dispatched, so however many
  // changes arrive in one iteration they give one frame. At the priority of the network
  // events rather than below them, so that peers with data always waiting cannot keep the
  // frame from being drawn.
  renderSource_.Reset(g_idle_add_full(G_PRIORITY_DEFAULT, OnRenderIdle, this, nullptr));
}

bool ServerApp::CopyFrame(std::vector<uint8_t>& pixels, int& width, int& height, int& stride) {
  if (!renderer_) return false;
  cairo_surface_t* frame = renderer_->FrameImage();
  if (frame == nullptr) return false;
  cairo_surface_flush(frame);
  const uint8_t* data = cairo_image_surface_get_data(frame);
  if (data == nullptr) return false;
  width = cairo_image_surface_get_width(frame);
  height = cairo_image_surface_get_height(frame);
  stride = cairo_image_surface_get_stride(frame);
  pixels.assign(data, data + static_cast<size_t>(stride) * static_cast<size_t>(height));
  return true;
}

void ServerApp::RenderNow() {
  if (!renderer_ || !display_.live.redrawRequested) return;
  TakeSnapshot(display_);
  previewWorker_->TakeBack();  // the frame lent to it is drawn into now
  const RenderResult result = renderer_->RenderFrame(display_.snapshot, display_.countdown);
  const std::string report = reportFilter_.Pass(result.report);
  if (!report.empty()) ReportNonFatal(report);
  previewWorker_->Submit(result.frame);
  if (screen_) screen_->Show(result.frame);
  FrameShown(display_);
}

void ServerApp::ShutDown() {
  if (stopServers) stopServers();
  SaveConfiguration();
  if (screen_) screen_->Close();
}

gboolean ServerApp::OnTick(gpointer self) {
  auto* app = static_cast<ServerApp*>(self);
  TickTimers(app->display_);
  app->ScheduleRender();
  return G_SOURCE_CONTINUE;
}

gboolean ServerApp::OnRenderIdle(gpointer self) {
  auto* app = static_cast<ServerApp*>(self);
  app->renderSource_.Forget();
  app->RenderNow();
  return G_SOURCE_REMOVE;
}

gboolean ServerApp::OnQuitTimeout(gpointer self) {
  g_main_loop_quit(static_cast<ServerApp*>(self)->loop_);
  return G_SOURCE_REMOVE;
}
