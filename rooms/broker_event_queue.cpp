/*
 * Keeps the link's events in one deque in arrival order. Commands are counted against
 * kMaxCommands; state and preview messages are indexed by topic in latest_ so that Add can
 * overwrite a waiting one in place. Positions in latest_ are absolute, and taken_ counts the
 * events Take has removed, so position minus taken_ gives the current index.
 */
#include "rooms/broker_event_queue.h"

#include <string_view>

bool BrokerEventQueue::IsLatestOnly(const BrokerEvent& event) {
  const std::string_view topic = event.topic;
  return event.kind == BrokerEvent::Kind::Message &&
         (topic.ends_with("/state") || topic.ends_with("/preview"));
}

bool BrokerEventQueue::Add(BrokerEvent event) {
  if (event.kind != BrokerEvent::Kind::Message) {
    events_.push_back(std::move(event));
    return true;
  }
  if (!IsLatestOnly(event)) {
    if (commands_ >= kMaxCommands) {
      ++dropped_;
      return false;
    }
    ++commands_;
    events_.push_back(std::move(event));
    return true;
  }
  const auto waiting = latest_.find(event.topic);
  if (waiting != latest_.end()) {
    BrokerEvent& old = events_[waiting->second - taken_];
    // The byte bound is checked as if the old payload were already gone: with 40 MiB waiting, of
    // which the old payload is 30 MiB, a 50 MiB replacement gives 60 MiB and fits.
    if (latestBytes_ - old.payload.size() + event.payload.size() > kMaxLatestBytes) {
      ++dropped_;
      return false;
    }
    latestBytes_ = latestBytes_ - old.payload.size() + event.payload.size();
    old = std::move(event);
    return false;
  }
  if (latest_.size() >= kMaxLatest || latestBytes_ + event.payload.size() > kMaxLatestBytes) {
    ++dropped_;
    return false;
  }
  latestBytes_ += event.payload.size();
  latest_.emplace(event.topic, taken_ + events_.size());
  events_.push_back(std::move(event));
  return true;
}

std::vector<BrokerEvent> BrokerEventQueue::Take(size_t max) {
  std::vector<BrokerEvent> out;
  while (!events_.empty() && out.size() < max) {
    BrokerEvent& front = events_.front();
    if (IsLatestOnly(front)) {
      latest_.erase(front.topic);
      latestBytes_ -= front.payload.size();
    } else if (front.kind == BrokerEvent::Kind::Message) {
      --commands_;
    }
    out.push_back(std::move(front));
    events_.pop_front();
    ++taken_;
  }
  return out;
}
