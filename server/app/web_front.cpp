/*
 * Chooses the web front's port and hooks the web server into the display server. The constructor
 * hands Start and Stop to AddFront, so Start runs only after the servers hooked in earlier have
 * opened, and Stop runs before they close. The web server shares the command port's media store,
 * gate and access settings. While web_ is null, the preview and display events are dropped.
 */
#include "server/app/web_front.h"

#include <iostream>

#include "build_info.h"
#include "base/number_text.h"

// An empty setting gives a derived port: command port 4000 gives 4002, while 65534 would give
// 65536 and an error.
std::optional<uint16_t> WebPort(const std::string& setting, int commandPort, std::string& error) {
  if (setting.empty()) {
    const int port = commandPort + 2;
    if (port > 65535) {
      error = "the web port " + std::to_string(port) + " is beyond 65535";
      return std::nullopt;
    }
    return static_cast<uint16_t>(port);
  }
  // Only a string of at most five digits gets past this check, so "-1" or "80a" is refused here,
  // while "99999" passes on to the range check below.
  if (setting.find_first_not_of("0123456789") != std::string::npos || setting.size() > 5) {
    error = "httpport must be a port number from 1 to 65535, or 0 for none";
    return std::nullopt;
  }
  const int64_t port = NumberFromText(setting);
  // Nothing comes back with `error` left as it was, so Start tells "turned off" apart from a
  // failure by the error still being empty.
  if (port == 0) return std::nullopt;
  if (port > 65535) {
    error = "httpport must be a port number from 1 to 65535, or 0 for none";
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

WebFront::WebFront(ServerApp& app, NetworkWiring& network) : app_(app), network_(network) {
  app_.AddFront([this] { Start(); }, [this] { Stop(); });
  app_.previewPublished = [this] {
    if (web_) web_->PreviewPublished();
  };
  app_.displayChanged = [this] {
    if (web_) web_->DisplayChanged();
  };
}

void WebFront::Start() {
  std::string error;
  const std::optional<uint16_t> port =
      WebPort(app_.config().settings.httpport, app_.startup().port, error);
  if (!port) {
    if (!error.empty()) {
      app_.log().LogAtLevel(1, "ERROR: no web front: " + error);
      std::cerr << TAVO_PRODUCT_NAME " Server: no web front: " << error << '\n';
    }
    return;
  }
  // Without the command port's store or server there is nothing to share, so the front stays off
  // and nothing is reported.
  if (network_.media() == nullptr || network_.net() == nullptr) return;
  WebServerHooks hooks;
  hooks.screenMode = [this] { return static_cast<int>(app_.screenMode()); };
  hooks.switchScreenMode = [this](uint8_t target) { app_.SwitchScreenMode(target); };
  hooks.quit = [this](int delayMs) { app_.RequestQuit(delayMs); };
  hooks.commandDone = [this] { app_.ScheduleRender(); };
  hooks.copyFrame = [this](std::vector<uint8_t>& pixels, int& width, int& height, int& stride) {
    return app_.CopyFrame(pixels, width, height, stride);
  };
  // Refusals go where the command port's go.
  hooks.note = [this](std::string_view text) { network_.Note(text); };
  // rooms_ may never have been set, and then every request sees no rooms.
  hooks.rooms = [this]() -> WebRooms* { return rooms_ ? rooms_() : nullptr; };
  NetServer& net = *network_.net();
  web_ = std::make_unique<WebServer>(app_.display(), *network_.media(), network_.programs(),
                                     app_.log(), std::move(hooks), net.Gate(), net.Access());
  if (!web_->Open(*port, error)) {
    // The display matters more than the web front: the server runs on without it.
    const std::string text =
        "ERROR: Can't open the web front on port " + std::to_string(*port) + ": " + error;
    app_.log().LogAtLevel(1, text);
    std::cerr << TAVO_PRODUCT_NAME " Server: " << text << '\n';
    // With the server dropped, the preview and display hooks set in the constructor skip it.
    web_.reset();
  }
}

void WebFront::Stop() {
  if (web_) web_->Close();
  web_.reset();
}
