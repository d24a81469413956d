#pragma once
// Puts the web front into the running display server: its port from the settings, its
// commands through the server's dispatcher, its events from the display and the preview
// maker, and the access settings and key check of the command port.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app/server_app.h"
#include "server/app/network_wiring.h"
#include "server/web/web_server.h"

// The web port: the setting `httpport` when it holds one ("0" turns the front off),
// otherwise the command port + 2. Nothing for "0"; an unusable setting is reported in
// `error` and gives nothing.
std::optional<uint16_t> WebPort(const std::string& setting, int commandPort, std::string& error);

class WebFront {
 public:
  // Starts with the other servers and stops with them; both objects must outlive Run().
  WebFront(ServerApp& app, NetworkWiring& network);
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Where the web front finds the rooms it relays (asked at each request; may give null).
  void RoomsFrom(std::function<WebRooms*()> rooms) { rooms_ = std::move(rooms); }

 private:
  void Start();
  void Stop();

  ServerApp& app_;
  NetworkWiring& network_;
  std::unique_ptr<WebServer> web_;
  std::function<WebRooms*()> rooms_;
};
