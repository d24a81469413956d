#include "controller/rooms_feed.h"

#include <gtest/gtest.h>

#include "tests/support/loop_wait.h"
#include "tests/support/stand_in_server.h"

// The broker link's hand-over to the main loop, against a loopback port where no broker
// listens: what the link's thread finds arrives as an event on the main loop.

namespace {

BrokerOptions OptionsFor(uint16_t port) {
  BrokerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.clientId = "rooms-feed-test";
  options.subscriptions = {"qortavo/rooms/+/state"};
  return options;
}

TEST(RoomsFeedTest, ABrokerThatIsNotThereArrivesAsUnreachableOnTheMainLoop) {
  ClosedPort nobody;
  ASSERT_TRUE(nobody.Valid());
  std::vector<BrokerEvent> seen;
  GThread* const loopThread = g_thread_self();
  bool offLoop = false;
  std::string error;
  std::unique_ptr<RoomsFeed> feed = BrokerRoomsFeeds()(
      OptionsFor(nobody.Port()),
      [&](std::vector<BrokerEvent> events) {
        offLoop = offLoop || g_thread_self() != loopThread;
        for (BrokerEvent& event : events) seen.push_back(std::move(event));
      },
      error);
  ASSERT_NE(feed, nullptr) << error;
  ASSERT_TRUE(RunLoopUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].kind, BrokerEvent::Kind::Unreachable);
  EXPECT_FALSE(seen[0].reason.empty());
  EXPECT_FALSE(offLoop) << "events are handed over on the main loop's thread";
  // Ending the link ends its thread; nothing arrives afterwards.
  feed.reset();
  const size_t before = seen.size();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(seen.size(), before);
}

TEST(RoomsFeedTest, ALinkThatCannotStartSaysWhy) {
  BrokerOptions options = OptionsFor(1883);
  options.caFile = "/nonexistent/ca.pem";
  std::string error;
  const std::unique_ptr<RoomsFeed> feed =
      BrokerRoomsFeeds()(options, [](std::vector<BrokerEvent>) {}, error);
  EXPECT_EQ(feed, nullptr);
  EXPECT_NE(error.find("/nonexistent/ca.pem"), std::string::npos) << error;
}

}  // namespace
