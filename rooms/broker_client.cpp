/*
 * Runs one libmosquitto client on a thread of its own. Start configures the handle and launches
 * Run, which connects, drives the library's loop and waits between attempts with ReconnectBackoff
 * until Stop sets stopping_. The library calls the static callbacks from that loop, and they turn
 * connections, refusals and messages into BrokerEvents; Post queues these in events_ under lock_
 * and announces them through wake_, and the owner collects them with TakeEvents. connected_ is
 * shared by the callbacks and the owner's calls: Subscribe, Publish and PublishUnlessBusy only
 * reach the library while it is set. PublishUnlessBusy and OnPublish share busy_, busyMid_ and
 * writtenEarly_ under busyLock_.
 */
#include "rooms/broker_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string_view>

#include "rooms/reconnect_backoff.h"

namespace {

// A connection that has not been accepted after this long is given up and tried again.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// How long the goodbye (the last state and the disconnect) may take at shutdown.
constexpr auto kGoodbyeTimeout = std::chrono::milliseconds(1000);

// The library's global set-up runs once per process, from the first Start; a function-local static
// gives exactly one call even if two clients start at the same time.
void InitLibraryOnce() {
  static const int done = [] { return mosquitto_lib_init(); }();
  (void)done;
}

// Turns the library's error code into a reason for the log; for MOSQ_ERR_ERRNO a prefix is added
// so the log shows that the connection itself failed.
std::string ReasonOf(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::string("the connection failed: ") + mosquitto_strerror(rc);
  return mosquitto_strerror(rc);
}

}  // namespace

// subscriptions_ is initialised from options_ after options_ has been moved in, which works
// because options_ is declared before it.
BrokerClient::BrokerClient(BrokerOptions options, std::function<void()> wake)
    : options_(std::move(options)), wake_(std::move(wake)), subscriptions_(options_.subscriptions) {}

// Stop ends the thread first, so no callback can still be using the handle when it is destroyed; a
// client that was never started has a null handle and a thread that cannot be joined.
BrokerClient::~BrokerClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool BrokerClient::Start(std::string& error) {
  InitLibraryOnce();
  // Clean session is on, and `this` is the user data that each static callback casts back to the
  // client.
  mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "the broker library could not be set up";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The thread below runs the library's loop; publishing from the display's loop only
  // queues.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  int rc = MOSQ_ERR_SUCCESS;
  // Without a user, no credentials are sent; an empty password is passed as null, so only the user
  // name goes to the broker.
  if (!options_.user.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, options_.user.c_str(),
        options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "the broker user name cannot be used";
      return false;
    }
  }
  if (!options_.caFile.empty()) {
    // Only the CA file is given: the broker's certificate is checked against it, and no client
    // certificate is sent.
    rc = mosquitto_tls_set(mosq_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "the CA file " + options_.caFile + " cannot be used: " + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!options_.willTopic.empty()) {
    // The will is QoS 1 and retained, so the broker keeps it as the topic's value after the link
    // is lost without a goodbye.
    rc = mosquitto_will_set(mosq_, options_.willTopic.c_str(),
                            static_cast<int>(options_.willPayload.size()),
                            options_.willPayload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      error = std::string("the last will cannot be set: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  // The thread starts only after every option has been accepted; on a false return no thread runs
  // and the destructor only frees the handle.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void BrokerClient::Run() {
  std::mt19937 random(std::random_device{}());
  ReconnectBackoff backoff;
  while (!stopping_) {
    // These are reset for each attempt so that OnConnect's flags describe this attempt alone; they
    // decide both which event is posted and whether the backoff starts over.
    connectedThisAttempt_ = false;
    refusedThisAttempt_ = false;
    int rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                     options_.keepaliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
      const auto started = std::chrono::steady_clock::now();
      // goodbyeBy stays at the zero time point until stopping_ is first seen. It then gets a
      // deadline kGoodbyeTimeout (1000 ms) ahead, and the loop keeps writing the last message and
      // the disconnect until the library closes the socket or that second is up.
      std::chrono::steady_clock::time_point goodbyeBy{};
      while (true) {
        if (stopping_) {
          const auto now = std::chrono::steady_clock::now();
          if (goodbyeBy == std::chrono::steady_clock::time_point{}) goodbyeBy = now + kGoodbyeTimeout;
          if (mosquitto_socket(mosq_) < 0 || now >= goodbyeBy) break;
        }
        // Waits up to 1000 ms for network activity, so stopping_ and the timeout are checked at
        // least once a second; any error, such as a lost connection, ends this attempt.
        rc = mosquitto_loop(mosq_, 1000, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
        // An attempt whose CONNACK has not arrived within 10 s is treated as a lost connection, so
        // a broker that accepts the socket but never answers is tried again.
        if (!connectedThisAttempt_ && std::chrono::steady_clock::now() - started > kConnectTimeout) {
          rc = MOSQ_ERR_CONN_LOST;
          break;
        }
      }
    }
    // The exchange clears connected_ and shows whether OnDisconnect has already reported, so only
    // one of the two posts Disconnected. An attempt that never got an answer, and was neither
    // refused nor ended by Stop, is reported as Unreachable.
    if (connected_.exchange(false)) {
      Post({BrokerEvent::Kind::Disconnected, {}, {}, 0, false, ReasonOf(rc)});
    } else if (!connectedThisAttempt_ && !refusedThisAttempt_ && !stopping_) {
      Post({BrokerEvent::Kind::Unreachable, {}, {}, 0, false, ReasonOf(rc)});
    }
    // A message queued on the old connection will never be written; without this,
    // PublishUnlessBusy would keep returning false.
    ClearBusy();
    if (stopping_) break;
    // Only an attempt that got through resets the waits; refused and unreachable attempts keep
    // doubling them.
    if (connectedThisAttempt_) backoff.Connected();
    const auto delay = std::chrono::milliseconds(backoff.NextDelayMs(random()));
    // stopping_ is set under this same lock before the notify, so a Stop cannot slip in between
    // the check and the wait.
    std::unique_lock<std::mutex> guard(lock_);
    wakeThread_.wait_for(guard, delay, [this] { return stopping_.load(); });
  }
  // The socket of a connection that was cut off stays open until the next attempt.
  mosquitto_disconnect(mosq_);
  // One more pass without waiting lets the library send the disconnect before the thread returns.
  mosquitto_loop(mosq_, 0, 1);
}

// Returns at once if Start never launched the thread, and on any call after the first Stop has
// joined it.
void BrokerClient::Stop(const std::string& lastTopic, const std::string& lastPayload) {
  if (!thread_.joinable()) return;
  // The last message is queued before the disconnect so that it goes out first; being retained, it
  // replaces the topic's kept value at the broker.
  if (!lastTopic.empty() && connected_) {
    mosquitto_publish(mosq_, nullptr, lastTopic.c_str(), static_cast<int>(lastPayload.size()),
                      lastPayload.data(), 1, true);
  }
  {
    // Set under lock_, so a Run blocked in wait_for either sees it before it starts waiting or is
    // woken by the notify below.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  // Queued after the last message, and wakes the library's loop.
  mosquitto_disconnect(mosq_);
  wakeThread_.notify_all();
  thread_.join();
}

// Takes up to `max` waiting events in order; the rest stay queued, and wake_ is called again only
// when a new event is appended.
std::vector<BrokerEvent> BrokerClient::TakeEvents(size_t max) {
  std::lock_guard<std::mutex> guard(lock_);
  return events_.Take(max);
}

// Each topic is kept once, so a repeated Subscribe does nothing; while disconnected the topic is
// only recorded, and OnConnect sends it on the next connection.
void BrokerClient::Subscribe(const std::string& topic) {
  std::lock_guard<std::mutex> guard(subscriptionsLock_);
  if (std::find(subscriptions_.begin(), subscriptions_.end(), topic) != subscriptions_.end()) {
    return;
  }
  subscriptions_.push_back(topic);
  if (connected_) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
}

// Removing the topic from the list keeps it from being sent on later connections; the broker is
// told only while connected.
void BrokerClient::Unsubscribe(const std::string& topic) {
  std::lock_guard<std::mutex> guard(subscriptionsLock_);
  const auto found = std::find(subscriptions_.begin(), subscriptions_.end(), topic);
  if (found == subscriptions_.end()) return;
  subscriptions_.erase(found);
  if (connected_) mosquitto_unsubscribe(mosq_, nullptr, topic.c_str());
}

// True means only that the library accepted the message into its queue, not that the broker
// received it.
bool BrokerClient::Publish(const std::string& topic, const void* data, size_t size, int qos,
                           bool retain) {
  if (!connected_) return false;
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(size), data, qos,
                           retain) == MOSQ_ERR_SUCCESS;
}

// Keeps at most one message from this call in flight, sent at QoS 0. busy_ is set before
// publishing because OnPublish, on the link's thread, may report the message as written before
// mosquitto_publish has returned its mid; such early mids are collected and checked afterwards.
// For example, if mid 42 was already written, the call frees the slot and returns true; otherwise
// busyMid_ becomes 42 and OnPublish frees the slot when 42 is reported.
bool BrokerClient::PublishUnlessBusy(const std::string& topic, const void* data, size_t size,
                                     bool retain) {
  if (!connected_) return false;
  {
    std::lock_guard<std::mutex> guard(busyLock_);
    if (busy_) return false;
    busy_ = true;
    // Zero means the number is not known yet, so OnPublish collects numbers instead of matching
    // one.
    busyMid_ = 0;
    writtenEarly_.clear();
  }
  int mid = 0;
  const int rc =
      mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(size), data, 0, retain);
  std::lock_guard<std::mutex> guard(busyLock_);
  const bool written =
      std::find(writtenEarly_.begin(), writtenEarly_.end(), mid) != writtenEarly_.end();
  writtenEarly_.clear();
  // A failed publish frees the slot and returns false; a message that was already written frees it
  // and returns true.
  if (rc != MOSQ_ERR_SUCCESS || written) {
    busy_ = false;
    return rc == MOSQ_ERR_SUCCESS;
  }
  busyMid_ = mid;
  return true;
}

// Called from Run and OnDisconnect when a connection ends; all three fields are reset together
// under busyLock_.
void BrokerClient::ClearBusy() {
  std::lock_guard<std::mutex> guard(busyLock_);
  busy_ = false;
  busyMid_ = 0;
  writtenEarly_.clear();
}

// Events are added under lock_, but wake_ runs after the lock is released, so wake_ never runs
// while lock_ is held; an event that was replaced or dropped does not wake anyone.
void BrokerClient::Post(BrokerEvent event) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    wake = events_.Add(std::move(event));
  }
  if (wake && wake_) wake_();
}

// A non-zero rc is the broker's CONNACK refusal; refusedThisAttempt_ keeps Run from also reporting
// this attempt as Unreachable.
void BrokerClient::OnConnect(mosquitto* mosq, void* data, int rc) {
  auto* self = static_cast<BrokerClient*>(data);
  if (rc != 0) {
    self->refusedThisAttempt_ = true;
    self->Post({BrokerEvent::Kind::Refused, {}, {}, 0, false, mosquitto_connack_string(rc)});
    return;
  }
  self->connectedThisAttempt_ = true;
  {
    std::lock_guard<std::mutex> guard(self->subscriptionsLock_);
    // Every recorded topic is sent again at QoS 1, because with a clean session the broker has not
    // kept the earlier subscriptions.
    for (const std::string& topic : self->subscriptions_) {
      mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
    }
    // Set under the lock: a subscription added meanwhile is either in the list above or
    // sent by Subscribe itself.
    self->connected_ = true;
  }
  self->Post({BrokerEvent::Kind::Connected, {}, {}, 0, false, {}});
}

// Runs on the link's thread whenever the connection ends, whether through the broker, the network
// or Stop's disconnect; the exchange makes this and Run's later check report Disconnected only
// once per connection.
void BrokerClient::OnDisconnect(mosquitto*, void* data, int rc) {
  auto* self = static_cast<BrokerClient*>(data);
  // Messages still queued are dropped with the connection.
  self->ClearBusy();
  if (self->connected_.exchange(false)) {
    self->Post({BrokerEvent::Kind::Disconnected, {}, {}, 0, false, ReasonOf(rc)});
  }
}

// A matching mid frees the slot. While the slot's number is still unknown, other numbers are kept,
// up to 64, for PublishUnlessBusy to look up.
void BrokerClient::OnPublish(mosquitto*, void* data, int mid) {
  auto* self = static_cast<BrokerClient*>(data);
  std::lock_guard<std::mutex> guard(self->busyLock_);
  if (!self->busy_) return;
  if (self->busyMid_ == mid) {
    self->busy_ = false;
    self->busyMid_ = 0;
  } else if (self->busyMid_ == 0 && self->writtenEarly_.size() < 64) {
    self->writtenEarly_.push_back(mid);
  }
}

void BrokerClient::OnMessage(mosquitto*, void* data, const struct mosquitto_message* message) {
  auto* self = static_cast<BrokerClient*>(data);
  BrokerEvent event;
  event.kind = BrokerEvent::Kind::Message;
  event.topic = message->topic != nullptr ? message->topic : "";
  event.payloadBytes = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
  // The payload is copied only when it is non-empty and within the limit for its kind, while
  // payloadBytes always gives the real size: a 300 KiB preview against the 256 KiB limit arrives
  // with an empty payload and payloadBytes 307200.
  const size_t limit = std::string_view(event.topic).ends_with("/preview")
                           ? self->options_.maxPreviewBytes
                           : self->options_.maxPayloadBytes;
  if (event.payloadBytes <= limit && event.payloadBytes > 0) {
    event.payload.assign(static_cast<const char*>(message->payload), event.payloadBytes);
  }
  event.retained = message->retain;
  self->Post(std::move(event));
}
