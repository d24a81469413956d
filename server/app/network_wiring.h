#pragma once
// Wires the network side into the running display server: the net server (the command and
// image servers, NetServer), the upload store and the operating-system programs, connected to
// the server's display, pictures, configuration and main loop.
#include <memory>

#include "server/app/server_app.h"
#include "server/background_jobs.h"
#include "server/config_saver.h"
#include "server/machine.h"
#include "server/media_store.h"
#include "server/net_server.h"

class NetworkWiring {
 public:
  // Installs the start and stop of the servers into app; both objects must outlive Run().
  explicit NetworkWiring(ServerApp& app);
  NetworkWiring(const NetworkWiring&) = delete;
  NetworkWiring& operator=(const NetworkWiring&) = delete;

  // The upload store and the system programs, for the other fronts; the store exists once
  // the servers have started.
  MediaStore* media() { return media_.get(); }
  ProgramRunner& programs() { return programs_; }
  // The command and image servers, with the access settings and key check the other fronts
  // share; exists once the servers have started.
  NetServer* net() { return net_.get(); }

  // A note for the operator (refused peers and commands): to the service log when there is
  // one, and always to standard error, where a service manager keeps it. Never holds a key.
  void Note(std::string_view text);

 private:
  bool Start();
  void Stop();

  ServerApp& app_;
  SystemProgramRunner programs_;
  std::unique_ptr<BackgroundJobs> jobs_;
  std::unique_ptr<ConfigSaver> configSaver_;
  std::unique_ptr<MediaStore> media_;
  std::unique_ptr<NetServer> net_;
};
