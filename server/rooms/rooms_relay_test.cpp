/*
 * Checks the rooms relay from outside. A page's send request must become one broker message per
 * distinct selected topic, or a single all-rooms message, each stamped by the relay and readable
 * by the room-side parser. Bad requests must give no command, no messages and an error holding a
 * telling fragment. Machine commands are checked against the access key and the two switches, the
 * rooms list JSON against a directory filled through Take, and RoomsWatch against a fake clock
 * that each test advances by hand.
 */
#include "server/rooms/rooms_relay.h"

#include <gtest/gtest.h>

#include <json-glib/json-glib.h>

#include <memory>

#include "server/rooms/room_link.h"
#include "tests/support/fake_clock.h"

namespace {

// Passed as startAtMs to every parse; it differs from the page's own "startAt" of 42, so a match
// proves the relay's value replaced the page's.
constexpr int64_t kStamp = 1'800'000'000'123;

// Keeps topics in message order so a whole expected list is compared at once, catching a repeated
// topic as well as a wrong order.
std::vector<std::string> TopicsOf(const RoomsCommandRequest& request) {
  std::vector<std::string> topics;
  for (const RelayedMessage& message : request.messages) topics.push_back(message.topic);
  return topics;
}

// ---- The page's request to send a command --------------------------------------------------

struct GoodCase {
  const char* body;
  std::vector<std::string> topics;
};

// Duplicates collapse: "a" twice gives one topic and "west" twice gives one, rooms first and then
// groups. With "all" true the named rooms and groups give way to the one all topic, and a null
// "rooms" is accepted there. A name with spaces and a non-ASCII letter goes into the topic
// unchanged, since existence is not checked.
TEST(RoomsCommandRequest, GoodRequestsGoToEachSelectedTopicOnce) {
  const GoodCase cases[] = {
      {R"({"rooms":["Hall B"],"command":{"action":"countdown","minutes":5}})",
       {"qortavo/rooms/Hall B/command"}},
      {R"({"rooms":["a","b","a"],"groups":["east"],"all":false,
           "command":{"action":"clock","kind":1}})",
       {"qortavo/rooms/a/command", "qortavo/rooms/b/command", "qortavo/groups/east/command"}},
      {R"({"groups":["west","west"],"command":{"action":"countdown/pause"}})",
       {"qortavo/groups/west/command"}},
      // Everybody once, whatever else is chosen: a room must not get it twice.
      {R"({"rooms":["a"],"groups":["east"],"all":true,"command":{"action":"blink","on":true}})",
       {"qortavo/all/command"}},
      {R"({"all":true,"rooms":null,"command":{"action":"text","text":"Lunch","colour":"FF0000"}})",
       {"qortavo/all/command"}},
      // Names that no room has are the broker's business.
      {R"({"rooms":["nobody here ü"],"command":{"action":"picture","name":"black"}})",
       {"qortavo/rooms/nobody here ü/command"}},
  };
  for (const GoodCase& c : cases) {
    const RoomsCommandRequest request = ParseRoomsCommandRequest(c.body, kStamp);
    ASSERT_TRUE(request.command) << c.body << ": " << request.error;
    EXPECT_EQ(request.error, "");
    EXPECT_EQ(TopicsOf(request), c.topics) << c.body;
  }
}

// Round trip through the room's own reader: each payload must give back kStamp rather than 42, the
// id as raw JSON text with its quotes, and the lines the relay parsed. The two payloads are equal
// byte for byte.
TEST(RoomsCommandRequest, EveryMessageCarriesTheRelayStampAndReadsAsTheRoomReadsIt) {
  // A stamp the page sent is replaced: the start is the relaying server's to say.
  const RoomsCommandRequest request = ParseRoomsCommandRequest(
      R"({"rooms":["a","b"],"command":{"action":"countdown","minutes":5,"id":"x1","startAt":42}})",
      kStamp);
  ASSERT_TRUE(request.command) << request.error;
  ASSERT_EQ(request.messages.size(), 2u);
  for (const RelayedMessage& message : request.messages) {
    const RoomCommand read = ParseRoomCommand(message.payload, message.payload.size());
    ASSERT_TRUE(read.command) << read.error;
    EXPECT_EQ(read.startAtMs, kStamp);
    EXPECT_EQ(read.idJson, "\"x1\"");
    EXPECT_EQ(read.command->lines, request.command->lines);
  }
  EXPECT_EQ(request.messages[0].payload, request.messages[1].payload);
}

struct BadCase {
  std::string body;
  const char* error;  // a piece of the error
};

// Each case hits a different refusal: an empty, truncated or non-object body; rooms or groups that
// are not arrays of usable names (a slash, "+", "#", an empty name, a number); a non-boolean
// "all"; no selection; a missing or non-object command or action; an unknown action; command
// errors prefixed "the command:"; an array as id; the colour "red"; and a text refused as too
// large.
TEST(RoomsCommandRequest, BadRequestsSendNothingAndSayWhy) {
  const BadCase cases[] = {
      {"", "JSON object"},
      {"{\"rooms\":[\"a\"],", "not JSON"},
      {"[]", "JSON object"},
      {R"({"rooms":"a","command":{"action":"clock","kind":0}})", "\"rooms\""},
      {R"({"rooms":["a/b"],"command":{"action":"clock","kind":0}})", "\"rooms\""},
      {R"({"rooms":["+"],"command":{"action":"clock","kind":0}})", "\"rooms\""},
      {R"({"rooms":[""],"command":{"action":"clock","kind":0}})", "\"rooms\""},
      {R"({"rooms":[5],"command":{"action":"clock","kind":0}})", "\"rooms\""},
      {R"({"groups":["#"],"command":{"action":"clock","kind":0}})", "\"groups\""},
      {R"({"groups":{"east":true},"command":{"action":"clock","kind":0}})", "\"groups\""},
      {R"({"all":"yes","command":{"action":"clock","kind":0}})", "\"all\""},
      {R"({"command":{"action":"clock","kind":0}})", "choose rooms"},
      {R"({"rooms":[],"groups":[],"all":false,"command":{"action":"clock","kind":0}})",
       "choose rooms"},
      {R"({"rooms":["a"]})", "\"command\""},
      {R"({"rooms":["a"],"command":"countdown"})", "\"command\""},
      {R"({"rooms":["a"],"command":{"minutes":5}})", "\"action\""},
      {R"({"rooms":["a"],"command":{"action":"dance"}})", "no such action"},
      {R"({"rooms":["a"],"command":{"action":"countdown","minutes":"five"}})", "the command:"},
      {R"({"rooms":["a"],"command":{"action":"countdown","minutes":5,"id":[1]}})", "\"id\""},
      {R"({"all":true,"command":{"action":"text","text":"Hi","colour":"red"}})", "the command:"},
      {"{\"all\":true,\"command\":{\"action\":\"text\",\"text\":\"" + std::string(20000, 'x') +
           "\"}}",
       "too large"},
  };
  for (const BadCase& c : cases) {
    const RoomsCommandRequest request = ParseRoomsCommandRequest(c.body, kStamp);
    EXPECT_FALSE(request.command) << c.body.substr(0, 120);
    EXPECT_TRUE(request.messages.empty()) << c.body.substr(0, 120);
    // Matched as a fragment so the wording can grow; bodies are cut to 120 characters so the
    // oversized case does not flood the failure output.
    EXPECT_NE(request.error.find(c.error), std::string::npos)
        << c.body.substr(0, 120) << " gave: " << request.error;
  }
}

// Parsing accepts kill and poweroff; refusing them is RelayRefusal's job. The first switch governs
// kill and the second poweroff: noKill still lets poweroff out, noPowerOff refuses it. Kill
// without the key is refused for the key even with both switches open.
TEST(RoomsCommandRequest, MachineCommandsGoOutOnlyWithTheAccessKeyAndTheSwitches) {
  const RoomsCommandRequest kill =
      ParseRoomsCommandRequest(R"({"all":true,"command":{"action":"kill"}})", kStamp);
  const RoomsCommandRequest off =
      ParseRoomsCommandRequest(R"({"all":true,"command":{"action":"poweroff"}})", kStamp);
  const RoomsCommandRequest clock =
      ParseRoomsCommandRequest(R"({"all":true,"command":{"action":"clock","kind":0}})", kStamp);
  ASSERT_TRUE(kill.command && off.command && clock.command);
  const MachineSwitches open{true, true};
  const MachineSwitches noKill{false, true};
  const MachineSwitches noPowerOff{true, false};
  EXPECT_EQ(RelayRefusal(*clock.command, false, MachineSwitches{false, false}), "");
  EXPECT_EQ(RelayRefusal(*kill.command, true, open), "");
  EXPECT_EQ(RelayRefusal(*off.command, true, noKill), "");
  EXPECT_NE(RelayRefusal(*kill.command, false, open).find("access key"), std::string::npos);
  EXPECT_NE(RelayRefusal(*kill.command, true, noKill).find("machine commands"),
            std::string::npos);
  EXPECT_NE(RelayRefusal(*off.command, true, noPowerOff).find("machine commands"),
            std::string::npos);
}

// ---- The list of rooms ----------------------------------------------------------------------

JsonNode* Parse(const std::string& json, std::unique_ptr<JsonParser, void (*)(gpointer)>& keep) {
  // The root belongs to the parser held in `keep`; the next call resets `keep` and frees that
  // tree, so nothing read from one result may be used after Parse runs again.
  keep.reset(json_parser_new());
  EXPECT_TRUE(json_parser_load_from_data(keep.get(), json.c_str(), -1, nullptr)) << json;
  return json_parser_get_root(keep.get());
}

TEST(RoomsList, EachRoomAsItSaidWithItsTopicNameAndPictureVersion) {
  RoomDirectory directory;
  const std::string state = R"({"online":true,"room":"a","mode":"clock","groups":["east"]})";
  ASSERT_TRUE(directory.Take("qortavo/rooms/a/state", state, state.size()));
  // A state naming another room is listed under the name commands reach it by.
  const std::string other = R"({"online":false,"room":"pretender","groups":["west"]})";
  ASSERT_TRUE(directory.Take("qortavo/rooms/b/state", other, other.size()));
  // Only room a gets a picture, so only it gets a non-zero previewVersion; the length 10 covers
  // the whole literal.
  ASSERT_TRUE(directory.Take("qortavo/rooms/a/preview", "\xFF\xD8 picture", 10));

  std::unique_ptr<JsonParser, void (*)(gpointer)> keep(nullptr, g_object_unref);
  JsonObject* top = json_node_get_object(Parse(RoomsListJson(directory, true, 5000), keep));
  EXPECT_STREQ(json_object_get_string_member(top, "broker"), "connected");
  JsonArray* rooms = json_object_get_array_member(top, "rooms");
  ASSERT_EQ(json_array_get_length(rooms), 2u);
  JsonObject* a = json_array_get_object_element(rooms, 0);
  JsonObject* b = json_array_get_object_element(rooms, 1);
  EXPECT_STREQ(json_object_get_string_member(a, "room"), "a");
  EXPECT_STREQ(json_object_get_string_member(a, "mode"), "clock");
  EXPECT_TRUE(json_object_get_boolean_member(a, "online"));
  // Only a lower bound: the version adds the directory's picture number to the base 5000, and that
  // number is not fixed here.
  EXPECT_GT(json_object_get_int_member(a, "previewVersion"), 5000);
  // Listed as "b" from its topic, although its state calls itself "pretender".
  EXPECT_STREQ(json_object_get_string_member(b, "room"), "b");
  EXPECT_FALSE(json_object_get_boolean_member(b, "online"));
  EXPECT_EQ(json_object_get_int_member(b, "previewVersion"), 0);
  JsonArray* groups = json_object_get_array_member(top, "groups");
  ASSERT_EQ(json_array_get_length(groups), 2u);
  EXPECT_STREQ(json_array_get_string_element(groups, 0), "east");
  EXPECT_STREQ(json_array_get_string_element(groups, 1), "west");

  JsonObject* empty =
      json_node_get_object(Parse(RoomsListJson(RoomDirectory(), false, 0), keep));
  EXPECT_STREQ(json_object_get_string_member(empty, "broker"), "connecting");
  EXPECT_EQ(json_array_get_length(json_object_get_array_member(empty, "rooms")), 0u);
}

// ---- Following the rooms while the view is looked at ---------------------------------------

TEST(RoomsWatch, FollowsFromTheFirstLookUntilAMinuteWithoutOne) {
  // Before any look Idle is false. The first Look starts following, the second does not. At 59999
  // ms a look restarts the window, so MsUntilIdle is the full 60000; after another 59999 ms one
  // millisecond remains, and one more makes Idle true exactly once. End clears following as idling
  // does, so the next Look starts again.
  FakeClock clock;
  RoomsWatch watch(clock);
  EXPECT_FALSE(watch.following());
  EXPECT_FALSE(watch.Idle());
  EXPECT_TRUE(watch.Look());
  EXPECT_FALSE(watch.Look());  // already following
  clock.Advance(RoomsWatch::kIdleMs - 1);
  EXPECT_FALSE(watch.Idle());
  EXPECT_TRUE(watch.Look() == false && watch.MsUntilIdle() == RoomsWatch::kIdleMs);
  clock.Advance(RoomsWatch::kIdleMs - 1);
  EXPECT_FALSE(watch.Idle());
  EXPECT_EQ(watch.MsUntilIdle(), 1);
  // Reaching exactly kIdleMs since the last look is enough; it need not be exceeded.
  clock.Advance(1);
  EXPECT_TRUE(watch.Idle());
  EXPECT_FALSE(watch.following());
  EXPECT_FALSE(watch.Idle());  // once
  EXPECT_TRUE(watch.Look());   // a new look starts again
  watch.End();
  EXPECT_FALSE(watch.following());
  EXPECT_TRUE(watch.Look());
}

}  // namespace
