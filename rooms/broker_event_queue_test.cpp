/*
 * Checks replacement in place and the two bounds kept apart, through Add's return values, the
 * order and payloads that Take hands back, and dropped().
 */
#include "rooms/broker_event_queue.h"

#include <gtest/gtest.h>

namespace {

BrokerEvent Message(const std::string& topic, const std::string& payload) {
  BrokerEvent event;
  event.topic = topic;
  event.payload = payload;
  event.payloadBytes = payload.size();
  return event;
}

std::vector<std::string> Payloads(const std::vector<BrokerEvent>& events) {
  std::vector<std::string> out;
  for (const BrokerEvent& event : events) out.push_back(event.payload);
  return out;
}

TEST(BrokerEventQueue, ANewerStateOrPictureReplacesTheWaitingOneInItsPlace) {
  BrokerEventQueue queue;
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/a/state", "a1")));
  EXPECT_TRUE(queue.Add(Message("qortavo/all/command", "c1")));
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/a/preview", "p1")));
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/a/state", "a2")));
  EXPECT_TRUE(queue.Add(Message("qortavo/all/command", "c2")));
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/a/preview", "p2")));
  // a2 has taken a1's first place and p2 that of p1; taking two events leaves p2 at the front, and
  // it must still be found after taken_ has moved.
  EXPECT_EQ(Payloads(queue.Take(2)), (std::vector<std::string>{"a2", "c1"}));
  // Once taken, a topic's next message waits anew at the end, and the positions of those
  // still waiting hold after the front moved.
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/a/state", "a3")));
  // p3 replaces p2, which is now at index 0 even though its recorded position is 2, because taken_
  // is 2.
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/a/preview", "p3")));
  EXPECT_EQ(Payloads(queue.Take(10)), (std::vector<std::string>{"p3", "c2", "a3"}));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.dropped(), 0u);
}

// Fills the command bound and then kMaxLatest distinct state topics; each bound drops one extra
// event, and the Disconnected event is still added beyond both.
TEST(BrokerEventQueue, CommandsAndKeptMessagesAreBoundedApart) {
  BrokerEventQueue queue;
  for (size_t i = 0; i < BrokerEventQueue::kMaxCommands; ++i) {
    ASSERT_TRUE(queue.Add(Message("qortavo/all/command", "c" + std::to_string(i))));
  }
  EXPECT_FALSE(queue.Add(Message("qortavo/all/command", "one too many")));
  // A full command queue leaves room for the rooms' states, and the other way round.
  for (size_t i = 0; i < BrokerEventQueue::kMaxLatest; ++i) {
    ASSERT_TRUE(queue.Add(Message("qortavo/rooms/r" + std::to_string(i) + "/state", "{}")));
  }
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/new/state", "{}")));
  EXPECT_EQ(queue.dropped(), 2u);
  BrokerEvent connected;
  connected.kind = BrokerEvent::Kind::Disconnected;
  EXPECT_TRUE(queue.Add(connected));
  const std::vector<BrokerEvent> all = queue.Take(1'000'000);
  ASSERT_EQ(all.size(), BrokerEventQueue::kMaxCommands + BrokerEventQueue::kMaxLatest + 1);
  EXPECT_EQ(all.back().kind, BrokerEvent::Kind::Disconnected);
  // Taking them frees both bounds.
  EXPECT_TRUE(queue.Add(Message("qortavo/all/command", "again")));
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/new/state", "{}")));
}

TEST(BrokerEventQueue, KeptMessagesAreBoundedByTheirBytes) {
  BrokerEventQueue queue;
  // Two previews of half kMaxLatestBytes each fill the byte bound exactly, so even a one-byte
  // third preview is dropped.
  const std::string big(BrokerEventQueue::kMaxLatestBytes / 2, 'x');
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/a/preview", big)));
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/b/preview", big)));
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/c/preview", "x")));
  // A smaller replacement fits; a larger one would not.
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/a/preview", "small")));
  EXPECT_TRUE(queue.Add(Message("qortavo/rooms/c/preview", "x")));
  EXPECT_FALSE(queue.Add(Message("qortavo/rooms/c/preview", big + big)));
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(Payloads(queue.Take(3)), (std::vector<std::string>{"small", big, "x"}));
}

}  // namespace
