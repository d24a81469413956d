#pragma once
// The web front of the display: an HTTP server with a JSON API, a WebSocket that pushes the
// display's state and preview pictures, and the control page, all on the display's GLib main
// loop. Commands go through the same dispatcher as the controllers' commands; the front
// never changes the display by itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_file.h"
#include "server/display_state.h"
#include "server/machine.h"
#include "server/media_store.h"
#include "server/web/json_commands.h"

struct WebServerHooks {
  // What the display reports besides its state record (screen mode).
  std::function<int()> screenMode;
  // Switches the output: 1 window, 2 full screen, anything else the other one.
  std::function<void(uint8_t target)> switchScreenMode;
  // Ends the server the normal way after the delay.
  std::function<void(int delayMs)> quit;
  // A command has been carried out and may have asked for a new frame.
  std::function<void()> commandDone;
  // The frame on screen: its pixels (cairo RGB24 rows) copied, for a scaled snapshot.
  std::function<bool(std::vector<uint8_t>& pixels, int& width, int& height, int& stride)>
      copyFrame;
  // Machine commands (end the server, power the machine off) are carried out only when
  // these say so.
  std::function<bool()> remoteKillAllowed;
  std::function<bool()> remotePowerOffAllowed;
  // The upload of a picture is over: reload and store through the media store.
  std::function<void()> picturesChanged;
};

class WebServer {
 public:
  // Largest picture upload, the same as over the command connection.
  static constexpr size_t kMaxUploadBytes = UploadReceiver::kMaxUploadBytes;
  // A request body that has not fully arrived after this long closes its connection.
  static constexpr int kCommandBodyTimeoutMs = 10000;
  static constexpr int kUploadBodyTimeoutMs = 120000;
  // Pictures a WebSocket client gets at most per second.
  static constexpr int kMaxPicturesPerSecond = 10;
  // WebSocket clients at once; more are refused.
  static constexpr size_t kMaxEventClients = 1000;

  // All arguments must outlive the server.
  WebServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs, LogFile& log,
            WebServerHooks hooks);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on port on all IPv4 addresses; false with the reason when it cannot.
  bool Open(uint16_t port, std::string& error);
  void Close();

  // The display may have changed: clients get the new state if it did.
  void DisplayChanged();
  // A new preview picture is in the store (main thread).
  void PreviewPublished();

  size_t EventClientCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
