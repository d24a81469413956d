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
#include "server/access_config.h"
#include "server/access_gate.h"
#include "server/display_state.h"
#include "server/machine.h"
#include "server/media_store.h"
#include "server/web/json_commands.h"

// The rooms of the broker as this server relays them to the page, for a server with a
// broker link. Called on the loop only.
class WebRooms {
 public:
  virtual ~WebRooms() = default;
  // The page looks at the rooms: the list of them as JSON (and they are followed for a
  // while).
  virtual std::string ListJson() = 0;
  // A room's last picture and the version of it; nothing when the room has sent none.
  virtual std::shared_ptr<const std::vector<uint8_t>> Preview(std::string_view room,
                                                               uint64_t& version) = 0;
  struct SendAnswer {
    int status = 200;
    std::string error;  // set unless the status is 200
    size_t sent = 0;    // messages published
  };
  // Sends one command to a selection of rooms (the body of the request). Machine commands
  // go out only for a caller logged in with the access key (`accessKey`), and only where
  // this server's own switches would take them.
  virtual SendAnswer Send(std::string_view body, bool accessKey,
                          const MachineSwitches& switches) = 0;
};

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
  // Notes for the operator: refused peers and logins. Never holds a key.
  std::function<void(std::string_view)> note;
  // The upload of a picture is over: reload and store through the media store.
  std::function<void()> picturesChanged;
  // The rooms this server relays; nothing (or null) without a broker link.
  std::function<WebRooms*()> rooms;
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
  // WebSocket clients served per pass of the loop when a new picture or state goes out to
  // all of them; the rest wait for the next pass, so the command port's peers are answered
  // in between however many viewers watch.
  static constexpr size_t kEventPushesPerPass = 16;
  // WebSocket clients at once; more are refused.
  static constexpr size_t kMaxEventClients = 1000;
  // How often open event connections are matched against the sessions: a connection whose
  // session has ended is closed, and an open one keeps its session from going idle.
  static constexpr int kSessionSweepMs = 60'000;

  // All arguments must outlive the server. `access` says where the server listens, who may
  // connect, and which machine commands it takes; `gate` judges the keys of logins (with the
  // count of wrong keys the command port keeps). Without keys, nobody is asked to log in.
  WebServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs, LogFile& log,
            WebServerHooks hooks, AccessGate& gate, AccessConfig access);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on port on the listen address of the access settings, or on all IPv4 addresses;
  // false with the reason when it cannot.
  bool Open(uint16_t port, std::string& error);
  void Close();

  // The display may have changed: clients get the new state if it did.
  void DisplayChanged();
  // A new preview picture is in the store (main thread).
  void PreviewPublished();

  size_t EventClientCount() const;
  size_t SessionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
