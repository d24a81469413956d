#pragma once
// Puts the rooms link into the running display server: when a broker is set, the server
// takes commands from its room's, its groups' and everybody's command topics through the
// JSON command layer of the web front, answers on its result topic and keeps its state and
// picture on the broker. Without a broker setting nothing of this runs. For the web page's
// rooms view it follows the other rooms' states and pictures while the view is looked at,
// and publishes the page's commands to them.
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "server/app/network_wiring.h"
#include "server/app/server_app.h"
#include "rooms/broker_client.h"
#include "rooms/room_directory.h"
#include "server/rooms/room_link.h"
#include "server/rooms/rooms_relay.h"
#include "server/web/json_display.h"
#include "server/web/web_server.h"

class RoomsFront final : public WebRooms {
 public:
  // Starts with the other servers and stops with them; both objects must outlive Run().
  RoomsFront(ServerApp& app, NetworkWiring& network);
  ~RoomsFront();
  RoomsFront(const RoomsFront&) = delete;
  RoomsFront& operator=(const RoomsFront&) = delete;

  // The rooms for the web page: nothing while there is no broker link.
  WebRooms* Relay() { return broker_ ? this : nullptr; }

  std::string ListJson() override;
  std::shared_ptr<const std::vector<uint8_t>> Preview(std::string_view room,
                                                       uint64_t& version) override;
  SendAnswer Send(std::string_view body, bool accessKey,
                  const MachineSwitches& switches) override;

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
  // The rooms view was looked at: follows the rooms from now on, for a while.
  void LookAtRooms();
  void CheckRoomsWatch();
  void ArmWatchTimer();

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
  // The other rooms, followed while the web page's rooms view is looked at.
  RoomDirectory directory_;
  RoomsWatch watch_;
  SourceId watchTimer_;
  uint64_t versionBase_ = 0;
};
