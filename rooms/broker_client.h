#pragma once
// The link's talk with the MQTT broker, through libmosquitto, on a thread of its own: the
// library's connect looks names up and waits for the network, and none of that may hold
// the display's loop. What arrives is queued for the loop, which takes it when woken;
// what the loop publishes is handed to the library's queue and written by the thread. A
// broker that is down or goes away is tried again after the waits of ReconnectBackoff.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rooms/broker_event_queue.h"
#include "rooms/broker_port.h"

struct mosquitto;

struct BrokerOptions {
  std::string host;
  int port = kDefaultBrokerPort;
  std::string user;
  std::string password;
  std::string caFile;  // set: TLS
  std::string clientId;
  // Published by the broker when the link vanishes without saying goodbye.
  std::string willTopic;
  std::string willPayload;
  int keepaliveSeconds = 15;
  // Larger payloads are not copied; their events say how large they were.
  size_t maxPayloadBytes = 16 * 1024;
  // The same for the pictures on ".../preview" topics, which are larger by nature.
  size_t maxPreviewBytes = 256 * 1024;
  // Topics subscribed to after every connection.
  std::vector<std::string> subscriptions;
};

class BrokerClient {
 public:
  // `wake` is called on the link's thread whenever events have been queued; it must only
  // arrange for the loop to call TakeEvents.
  BrokerClient(BrokerOptions options, std::function<void()> wake);
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // Prepares the library (credentials, TLS, last will) and starts the thread; false with
  // the reason when the options cannot be used (an unreadable CA file, for one).
  bool Start(std::string& error);
  // Publishes `lastTopic`/`lastPayload` (retained) when connected, says goodbye to the
  // broker and ends the thread. Waits at most about a second for the goodbye.
  void Stop(const std::string& lastTopic = {}, const std::string& lastPayload = {});

  std::vector<BrokerEvent> TakeEvents(size_t max);
  // Adds a subscription (kept for every later connection) or takes one away; from the
  // owner's thread.
  void Subscribe(const std::string& topic);
  void Unsubscribe(const std::string& topic);
  bool connected() const { return connected_.load(); }

  // Queues a message for the broker; false when not connected.
  bool Publish(const std::string& topic, const void* data, size_t size, int qos, bool retain);
  // The same for a message that is only worth sending when the one before it with this
  // call has gone out: false (nothing queued) while that one still waits, so a slow broker
  // gets no backlog of pictures.
  bool PublishUnlessBusy(const std::string& topic, const void* data, size_t size, bool retain);

 private:
  void Run();
  void Post(BrokerEvent event);
  void ClearBusy();
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const struct mosquitto_message* message);

  BrokerOptions options_;
  std::function<void()> wake_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> connectedThisAttempt_{false};
  std::atomic<bool> refusedThisAttempt_{false};
  // The PublishUnlessBusy message not yet written. Its number is known only once the
  // library has queued it, and the thread may write it before then: numbers written in
  // that moment are kept until it is known.
  std::mutex busyLock_;
  bool busy_ = false;              // guarded by busyLock_
  int busyMid_ = 0;                // guarded by busyLock_; 0 while not known
  std::vector<int> writtenEarly_;  // guarded by busyLock_
  std::mutex subscriptionsLock_;
  std::vector<std::string> subscriptions_;  // guarded by subscriptionsLock_
  std::mutex lock_;
  std::condition_variable wakeThread_;
  BrokerEventQueue events_;  // guarded by lock_
};
