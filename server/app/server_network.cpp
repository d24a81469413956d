#include "server/app/server_network.h"

#include "base/platform.h"

ServerNetwork::ServerNetwork(ServerApp& app) : app_(app) {
  app_.startServers = [this](ServerApp&) { return Start(); };
  app_.stopServers = [this] {
    if (net_) net_->Close();
  };
}

bool ServerNetwork::Start() {
  Settings& settings = app_.config().settings;
  MediaStoreHooks mediaHooks;
  mediaHooks.settingsChanged = [this](const PictureSources& sources) {
    app_.config().settings.defaultlogo = sources.defaultLogo;
    app_.config().settings.blankfile = sources.blankFile;
  };
  // The app reloads from the settings just updated and reports what it could not load.
  mediaHooks.loadPictures = [this](const PictureSources&) {
    app_.ReloadPictures();
    return LoadPicturesResult{};
  };
  mediaHooks.writeConfig = [this] { app_.SaveConfiguration(); };
  mediaHooks.reportError = [this](std::string_view text) {
    app_.ReportNonFatal(std::string(text));
  };
  media_ = std::make_unique<MediaStore>(platform::DataDirectory(),
                                        PictureSources{settings.defaultlogo, settings.blankfile},
                                        std::move(mediaHooks));

  NetServerHooks hooks;
  hooks.reportError = [this](std::string_view text) { app_.ReportFatal(std::string(text)); };
  hooks.switchScreenMode = [this](uint8_t target) { app_.SwitchScreenMode(target); };
  hooks.quit = [this] { app_.RequestQuit(); };
  hooks.commandDone = [this] { app_.ScheduleRender(); };
  net_ =
      std::make_unique<NetServer>(app_.display(), *media_, programs_, app_.log(), std::move(hooks));
  if (net_->Open(static_cast<uint16_t>(app_.startup().port))) return true;
  // The port failure has been reported; the program ends with the exit code it has so far.
  app_.RequestExit(0);
  return false;
}
