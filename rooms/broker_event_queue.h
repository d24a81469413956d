#pragma once
// What the broker link's thread hands to the loop, waiting until the loop takes it. The
// messages are of two kinds, bounded apart so that neither can crowd out the other:
//  - commands (and anything else) wait in order, at most kMaxCommands of them; more are
//    dropped, so a flood on the command topics cannot grow the queue without end;
//  - a room's kept state and picture (topics ending in "/state" and "/preview") only
//    matter as the newest one: a newer message replaces one still waiting for the same
//    topic, in its place. Opening a view of hundreds of rooms brings a burst of them, which
//    must neither be cut short nor push a command out.
// Connection events always wait. Plain C++; the link guards it with its lock.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

struct BrokerEvent {
  // Refused: the broker answered no; Unreachable: an attempt failed before that.
  enum class Kind { Connected, Refused, Unreachable, Disconnected, Message };
  Kind kind = Kind::Message;
  std::string topic;
  // The payload, unless it was larger than the link keeps (then empty).
  std::string payload;
  size_t payloadBytes = 0;
  bool retained = false;
  std::string reason;  // Refused, Unreachable and Disconnected: why, for the log
};

class BrokerEventQueue {
 public:
  static constexpr size_t kMaxCommands = 256;
  // States and pictures of distinct topics waiting at once, and their bytes together.
  static constexpr size_t kMaxLatest = 4096;
  static constexpr size_t kMaxLatestBytes = 64 * 1024 * 1024;

  // Queues `event`; true when it was added at the end (the loop must be woken), false when
  // it replaced a waiting one or was dropped.
  bool Add(BrokerEvent event);
  // Up to `max` events, oldest first.
  std::vector<BrokerEvent> Take(size_t max);

  size_t size() const { return events_.size(); }
  size_t dropped() const { return dropped_; }

 private:
  static bool IsLatestOnly(const BrokerEvent& event);

  std::deque<BrokerEvent> events_;
  // The waiting state and picture topics, each with how many events were taken from the
  // front since it was queued subtracted from its position: position - taken_ is its index.
  std::unordered_map<std::string, size_t> latest_;
  size_t taken_ = 0;
  size_t commands_ = 0;
  size_t latestBytes_ = 0;
  size_t dropped_ = 0;
};
