#pragma once
// Puts the network side into the running display server: the command and image servers,
// the upload store and the operating-system programs, wired to the server's display,
// pictures, configuration and main loop.
#include <memory>

#include "server/app/server_app.h"
#include "server/machine.h"
#include "server/media_store.h"
#include "server/net_server.h"

class ServerNetwork {
 public:
  // Installs the start and stop of the servers into app; both objects must outlive Run().
  explicit ServerNetwork(ServerApp& app);
  ServerNetwork(const ServerNetwork&) = delete;
  ServerNetwork& operator=(const ServerNetwork&) = delete;

 private:
  bool Start();

  ServerApp& app_;
  SystemProgramRunner programs_;
  std::unique_ptr<MediaStore> media_;
  std::unique_ptr<NetServer> net_;
};
