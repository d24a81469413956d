#pragma once
// Puts the rooms link into the running display server: when a broker is set, the server
// takes commands from its room's, its groups' and everybody's command topics through the
// JSON command layer of the web front, answers on its result topic and keeps its state and
// picture on the broker. Without a broker setting nothing of this runs.
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "server/app/network_wiring.h"
#include "server/app/server_app.h"
#include "rooms/broker_client.h"
#include "server/rooms/room_link.h"
#include "server/web/json_display.h"

class RoomsFront {
 public:
  // Starts with the other servers and stops with them; both objects must outlive Run().
  RoomsFront(ServerApp& app, NetworkWiring& network);
  ~RoomsFront();
  RoomsFront(const RoomsFront&) = delete;
  RoomsFront& operator=(const RoomsFront&) = delete;

 private:
  void Start();
  void Stop();
  // Makes the loop call TakeEvents; safe from any thread.
  static void WakeLoop(int fd);
  void TakeEvents();
  void OnMessage(const BrokerEvent& event);
  void PublishState();
  void PublishPicture();
  void Note(const std::string& text);
  RoomInfo Info() const;

  ServerApp& app_;
  NetworkWiring& network_;
  std::optional<RoomLinkConfig> config_;
  RoomTopics topics_;
  RoomInfo info_;
  std::unique_ptr<BrokerClient> broker_;
  std::unique_ptr<CommandClient> client_;
  std::unique_ptr<DispatchServices> services_;
  JsonCarryHooks carryHooks_;
  std::unique_ptr<RoomPublishSchedule> schedule_;
  // The display as last published; nothing when the next state must be made afresh.
  std::optional<DisplayReport> lastReport_;
  std::string lastReason_;
  UniqueFd wakeFd_;  // written by the link's thread when events wait
  SourceId wakeSource_;
  SourceId stateTimer_;
  SourceId pictureTimer_;
};
