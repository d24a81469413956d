#include "server/app/network_wiring.h"

#include <iostream>

#include "build_info.h"
#include "base/platform.h"
#include "server/access_config.h"

NetworkWiring::NetworkWiring(ServerApp& app) : app_(app) {
  app_.startServers = [this](ServerApp&) { return Start(); };
  app_.stopServers = [this] { Stop(); };
}

bool NetworkWiring::Start() {
  Settings& settings = app_.config().settings;
  jobs_ = std::make_unique<BackgroundJobs>();
  configSaver_ = std::make_unique<ConfigSaver>(*jobs_, [this] {
    ProgramConfig copy = app_.config();
    return [copy = std::move(copy)] { return SaveConfig(copy, ""); };
  });

  MediaStoreHooks mediaHooks;
  mediaHooks.settingsChanged = [this](const PictureSources& sources) {
    app_.config().settings.defaultlogo = sources.defaultLogo;
    app_.config().settings.blankfile = sources.blankFile;
  };
  mediaHooks.showPicture = [this](uint8_t slot, SurfacePtr picture) {
    app_.ShowStoredPicture(slot, std::move(picture));
  };
  mediaHooks.saveConfig = [this](std::function<void(bool)> done) {
    configSaver_->Request([this, done = std::move(done)](bool saved) {
      if (!saved) app_.ReportNonFatal("ERROR: Can't write config file " + app_.config().configPath);
      done(saved);
    });
  };
  mediaHooks.reportError = [this](std::string_view text) {
    app_.ReportNonFatal(std::string(text));
  };
  media_ = std::make_unique<MediaStore>(platform::DataDirectory(),
                                        PictureSources{settings.defaultlogo, settings.blankfile},
                                        std::move(mediaHooks), *jobs_);

  NetServerHooks hooks;
  hooks.reportError = [this](std::string_view text) { app_.ReportFatal(std::string(text)); };
  hooks.switchScreenMode = [this](uint8_t target) { app_.SwitchScreenMode(target); };
  hooks.quit = [this] { app_.RequestQuit(); };
  hooks.commandDone = [this] { app_.ScheduleRender(); };
  hooks.note = [this](std::string_view text) { Note(text); };
  // Checked at start-up already (the program ends with exit code 2 on a bad value).
  AccessConfigResult access = AccessConfigFrom(settings, app_.startup().listenAddress);
  if (!access.config) {
    app_.ReportFatal(access.error);
    app_.RequestExit(kExitBadAccessSettings);
    return false;
  }
  net_ = std::make_unique<NetServer>(app_.display(), *media_, programs_, app_.log(),
                                     std::move(hooks), nullptr, std::move(*access.config));
  if (net_->Open(static_cast<uint16_t>(app_.startup().port))) return true;
  // The port failure has been reported; the program ends with the exit code it has so far.
  app_.RequestExit(0);
  return false;
}

void NetworkWiring::Note(std::string_view text) {
  app_.log().WriteLogLine(text);
  std::cerr << TAVO_PRODUCT_NAME " Server: " << text << std::endl;
}

void NetworkWiring::Stop() {
  if (net_) net_->Close();
  // Pictures and saves under way finish before the final save of the configuration, so that
  // an older copy cannot land after it.
  jobs_.reset();
}
