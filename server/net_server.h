#pragma once
// The server's two TCP servers: commands and replies on the command port, identification
// lines and preview pictures on the image port (command port + 1). Every socket is
// non-blocking and watched by the GLib main loop, so commands, upload bytes and preview
// writes all happen between frames and no peer can hold the display up.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/log_file.h"
#include "server/access_config.h"
#include "server/display_state.h"
#include "server/machine.h"
#include "server/media_store.h"

struct NetServerHooks {
  // Reports a failure to the operator (log line and error box).
  std::function<void(std::string_view)> reportError;
  // Switches the output: 1 window, 2 full screen, anything else the other one.
  std::function<void(uint8_t target)> switchScreenMode;
  // Ends the server the normal way; called 200 ms after "KILL" was written.
  std::function<void()> quit;
  // A command has been carried out and may have asked for a new frame.
  std::function<void()> commandDone;
  // Notes for the operator: refused peers and commands. Never holds a key.
  std::function<void(std::string_view)> note;
};

// Caps that keep peers from holding every descriptor of the server.
struct NetServerLimits {
  size_t maxConnections = 512;           // command and image connections together
  size_t maxConnectionsPerAddress = 64;  // from one peer address
  int64_t idleTimeoutMs = 10 * 60 * 1000;  // a command connection that sends nothing
  // Memory all uploads in progress may hold together (each up to 64 MiB).
  size_t uploadBudgetBytes = size_t{128} << 20;
};

class NetServer {
 public:
  // A preview write that makes no progress for this long is given up and its image
  // connection closed: the peer is gone or does not read.
  static constexpr int64_t kPreviewStallMs = 2000;
  // Replies a peer does not read are kept up to this many bytes; beyond, the connection is
  // closed.
  static constexpr size_t kMaxPendingReplyBytes = 64 * 1024;
  static constexpr int64_t kQuitDelayMs = 200;

  // context: the main context whose loop serves the sockets (null: the default one). All
  // arguments must outlive the server. `access` decides where the servers listen, who may
  // connect and what each connection must prove; the default lets everyone do everything.
  NetServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs, LogFile& log,
            NetServerHooks hooks, GMainContext* context = nullptr, AccessConfig access = {},
            NetServerLimits limits = {});
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Opens the command server on port, then the image server on port + 1, both on all IPv4
  // addresses or on the access settings' listen address. When a port cannot be opened, reports
  // "Can't create server on port " + port
  // + "!" and returns false; the image port is not tried when the command port failed.
  bool Open(uint16_t port);

  // Closes both servers (the command server first) and every connection.
  void Close();

  size_t CommandClientCount() const;
  size_t ImageClientCount() const;
  // Connections closed at once because a cap was reached.
  uint64_t RefusedConnections() const;

  // The access settings the server applies, and its key check with the count of wrong keys
  // per address. Other fronts that take keys judge them here, so that a peer guessing keys
  // is counted once whichever way it tries.
  const AccessConfig& Access() const;
  AccessGate& Gate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
