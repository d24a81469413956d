#pragma once
// The rooms window's link to the broker: a BrokerClient on its own thread whose events are
// handed to the GLib main loop through an event descriptor, so that no GLib or GTK call is
// made off the main thread. It lives only while the window is open.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rooms/broker_client.h"

// Events reach the main loop in batches, in the order they came.
using RoomsEvents = std::function<void(std::vector<BrokerEvent>)>;

// A running link; ending it says goodbye to the broker and ends its thread.
class RoomsFeed {
 public:
  virtual ~RoomsFeed() = default;
};

// Starts a link with `options` whose events go to `onEvents` on the main loop; nothing, with
// the reason in `error`, when it cannot start (an unreadable CA file, for one). Tests give
// one of their own.
using RoomsFeedMaker = std::function<std::unique_ptr<RoomsFeed>(
    BrokerOptions options, RoomsEvents onEvents, std::string& error)>;

// The program's maker: libmosquitto through BrokerClient.
RoomsFeedMaker BrokerRoomsFeeds();
