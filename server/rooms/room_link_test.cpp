/*
 * Pins down the room link's behaviour with gtest: settings read into a broker config, topic names,
 * command messages turned into web API commands or refused with a reason, result and state JSON,
 * stamped countdown starts, and the publish schedule. JSON output is read back with json-glib
 * through Member, so the checks hold whatever order or spacing the generator uses. The schedule
 * tests move a FakeClock by hand, so each due or wait value follows from the exact milliseconds
 * advanced.
 */
#include "server/rooms/room_link.h"

#include <gtest/gtest.h>

#include <json-glib/json-glib.h>

#include <memory>

#include "tests/support/fake_clock.h"

namespace {

// Only mqtthost is set and every other setting keeps its default, so each test changes just what
// it checks; a non-empty host is what turns the link on.
Settings WithBroker(std::string host) {
  Settings settings;
  settings.mqtthost = std::move(host);
  return settings;
}

// A JSON member as text, read with json-glib, so the checks do not depend on the order or
// spacing of the members.
std::string Member(const std::string& json, const char* name) {
  std::unique_ptr<JsonParser, void (*)(gpointer)> parser(json_parser_new(), g_object_unref);
  // Unparsable text gives the marker "<not json>" rather than a failure, so the failing EXPECT
  // shows what came back.
  if (!json_parser_load_from_data(parser.get(), json.c_str(), -1, nullptr)) return "<not json>";
  JsonObject* object = json_node_get_object(json_parser_get_root(parser.get()));
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr) return "<none>";
  // FALSE asks for compact text, so a string member comes back quoted and a number bare, e.g.
  // "\"Hall B\"" and "7".
  gchar* text = json_to_string(node, FALSE);
  std::string out(text);
  g_free(text);
  return out;
}

// ---- Settings --------------------------------------------------------------------------

TEST(RoomLinkConfig, NoBrokerHostMeansNoLinkAndNoError) {
  // Room and groups are set but the host is empty: the link stays off, and that is not an error.
  Settings settings;
  settings.room = "Hall B";
  settings.groups = "west";
  const RoomLinkConfigResult result = RoomLinkConfigFrom(settings, "stage-pc");
  EXPECT_FALSE(result.config);
  EXPECT_EQ(result.error, "");
}

TEST(RoomLinkConfig, ReadsEverySettingAndFallsBackToTheHostName) {
  // The host's surrounding spaces are trimmed, and the group text becomes {"west","floor 1"}: each
  // entry trimmed, the empty entry dropped and the second "west" removed.
  Settings settings = WithBroker(" broker.venue ");
  settings.mqttport = "8883";
  settings.mqttuser = "rooms";
  settings.mqttpassword = "pw";
  settings.mqttca = "/etc/ca.pem";
  settings.groups = " west , floor 1,,west";
  const RoomLinkConfigResult result = RoomLinkConfigFrom(settings, "stage-pc");
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->broker.host, "broker.venue");
  EXPECT_EQ(result.config->broker.port, 8883);
  EXPECT_EQ(result.config->broker.user, "rooms");
  EXPECT_EQ(result.config->broker.password, "pw");
  EXPECT_EQ(result.config->broker.caFile, "/etc/ca.pem");
  // The room setting is left empty, so the room takes the host name passed in.
  EXPECT_EQ(result.config->room, "stage-pc");
  EXPECT_EQ(result.config->groups, (std::vector<std::string>{"west", "floor 1"}));
  // With no mqttport set, the port defaults to 1883.
  EXPECT_EQ(RoomLinkConfigFrom(WithBroker("b"), "pc").config->broker.port, 1883);
}

TEST(RoomLinkConfig, RefusesNamesThatWouldBeMoreThanOneTopicLevelAndBadPorts) {
  // A 65-character room name must be refused along with the names that hold "/", "+", "#" or a
  // tab.
  static const std::string kLongName(65, 'r');
  struct Case {
    const char* port;
    const char* room;
    const char* groups;
    const char* error;
  } cases[] = {
      {"0", "", "", "mqttport"},        {"65536", "", "", "mqttport"},
      {"18a3", "", "", "mqttport"},     {"", "hall/b", "", "room"},
      {"", "hall+", "", "room"},        {"", "#", "", "room"},
      {"", "a\tb", "", "room"},         {"", "", "west,north/2", "groups"},
      {"", "", "all#", "groups"},       {"", kLongName.c_str(), "", "room"},
  };
  // Each case has a broker host, so the link would otherwise be on; the error must begin with the
  // offending setting's name (rfind at 0 is a prefix test), e.g. "mqttport" for 0, 65536 or
  // "18a3".
  for (const Case& c : cases) {
    Settings settings = WithBroker("broker");
    settings.mqttport = c.port;
    settings.room = c.room;
    settings.groups = c.groups;
    const RoomLinkConfigResult result = RoomLinkConfigFrom(settings, "pc");
    EXPECT_FALSE(result.config) << c.port << " " << c.room << " " << c.groups;
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
  }
  // A host name that is not a usable room name is refused the same way.
  EXPECT_FALSE(RoomLinkConfigFrom(WithBroker("broker"), "").config);
}

// A bad room forces an error while a password is set; the error text must not contain that
// password.
TEST(RoomLinkConfig, PasswordNeverAppearsInAnError) {
  Settings settings = WithBroker("broker");
  settings.mqttpassword = "very-secret";
  settings.room = "bad/room";
  EXPECT_EQ(RoomLinkConfigFrom(settings, "pc").error.find("very-secret"), std::string::npos);
}

// ---- Topics ----------------------------------------------------------------------------

TEST(RoomTopics, OwnTopicsAndWhereCommandsArrive) {
  // Topics come from the room and groups alone; the broker part of the config is left at its
  // defaults.
  RoomLinkConfig config;
  config.room = "Hall B";
  config.groups = {"west", "floor1"};
  const RoomTopics topics = TopicsOf(config);
  EXPECT_EQ(topics.command, "qortavo/rooms/Hall B/command");
  EXPECT_EQ(topics.result, "qortavo/rooms/Hall B/result");
  EXPECT_EQ(topics.state, "qortavo/rooms/Hall B/state");
  EXPECT_EQ(topics.preview, "qortavo/rooms/Hall B/preview");
  // Commands arrive on the room's own topic first, then one topic per group in the configured
  // order, then the everybody topic.
  EXPECT_EQ(topics.commandTopics,
            (std::vector<std::string>{"qortavo/rooms/Hall B/command",
                                      "qortavo/groups/west/command",
                                      "qortavo/groups/floor1/command", "qortavo/all/command"}));
}

// ---- Command messages ------------------------------------------------------------------

TEST(RoomCommands, GoodMessagesBecomeTheWebApisCommands) {
  // Each payload must become a command whose first line is the web API's line, e.g. countdown with
  // minutes 5 gives "4#5"; the id is echoed as JSON text, so a string id keeps its quotes and a
  // missing id is empty.
  struct Case {
    const char* payload;
    const char* line;
    const char* id;
  } cases[] = {
      {R"({"action":"countdown","minutes":5})", "4#5", ""},
      {R"({"action":"countdown/pause","id":7})", "4#0#2", "7"},
      {R"({"id":"a-1","action":"clock","kind":1})", "3#1", "\"a-1\""},
      {R"({"action":"text","text":"Lunch","colour":"FF0000"})", "2#0#FF0000#\"Lunch\"", ""},
      {R"({"action":"picture","name":"logo"})", "200#0#1", ""},
  };
  for (const Case& c : cases) {
    // The size passed is the payload's own, so no case counts as oversized.
    const RoomCommand command = ParseRoomCommand(c.payload, std::string_view(c.payload).size());
    ASSERT_TRUE(command.command) << c.payload << ": " << command.error;
    EXPECT_EQ(command.command->lines.front(), c.line);
    EXPECT_EQ(command.idJson, c.id);
    EXPECT_FALSE(command.startAtMs);
  }
  // The stated size of 64 covers this payload; startAt comes back as the same millisecond value.
  const RoomCommand stamped = ParseRoomCommand(
      R"({"action":"countdown","minutes":5,"startAt":1760000000123})", 64);
  ASSERT_TRUE(stamped.command);
  EXPECT_EQ(stamped.startAtMs, 1760000000123);
  // 17 is this payload's length; "kill" is flagged as a machine command, which RelayRefusal then
  // weighs against the switches.
  EXPECT_TRUE(ParseRoomCommand(R"({"action":"kill"})", 17).command->machine);
}

TEST(RoomCommands, MalformedMessagesAreRefusedWithAReason) {
  // Each bad payload must give no command and an error beginning with the reason shown; an empty
  // payload is reported as not being an object rather than as not JSON.
  struct Case {
    std::string payload;
    const char* error;
  } cases[] = {
      {"", "the message must be a JSON object"},
      {"countdown 5", "the message is not JSON"},
      {"[1,2]", "the message must be a JSON object"},
      {R"({"minutes":5})", "\"action\" must name a command"},
      {R"({"action":5})", "\"action\" must name a command"},
      {R"({"action":"dance"})", "no such action"},
      {R"({"action":"countdown","minutes":"5"})", "\"minutes\" must be a whole number"},
      {R"({"action":"countdown","minutes":0})", "\"minutes\" must be from 1 to 64999"},
      {R"({"action":"clock","kind":1,"id":[1]})", "\"id\" must be a whole number or a string"},
      {R"({"action":"clock","kind":1,"startAt":"now"})", "\"startAt\" must be whole"},
      {R"({"action":"clock","kind":1,"startAt":-5})", "\"startAt\" must be whole"},
      {"{\"action\":\"text\",\"text\":\"" + std::string(20000, 'x') + "\"}",
       "the message is too large"},
  };
  for (const Case& c : cases) {
    const RoomCommand command = ParseRoomCommand(c.payload, c.payload.size());
    EXPECT_FALSE(command.command) << c.payload;
    EXPECT_EQ(command.error.rfind(c.error, 0), 0u) << c.payload << ": " << command.error;
  }
  // A message the link did not keep because of its size is refused by its size alone.
  EXPECT_EQ(ParseRoomCommand("", 1 << 20).error, "the message is too large");
  // The parser's complaint about a broken multi-byte character does not carry the broken
  // bytes into the result, which must stay valid UTF-8.
  const std::string broken = "{\"acountdown/stopctcnntuuotdowused\x03own\xd1\x89" "ause\"}";
  // This payload fails to parse, and the error must begin with the not-JSON reason.
  const RoomCommand refused = ParseRoomCommand(broken, broken.size());
  EXPECT_EQ(refused.error.rfind("the message is not JSON", 0), 0u) << refused.error;
  // The refusal is put through RoomResultJson and the whole result must validate as UTF-8, so the
  // parser's complaint cannot carry the payload's bytes into the error.
  const std::string result = RoomResultJson("r", refused.idJson, refused.error);
  EXPECT_TRUE(g_utf8_validate(result.data(), static_cast<gssize>(result.size()), nullptr))
      << result;
  // The id of a message that is otherwise bad still comes back, so the sender can match it.
  EXPECT_EQ(ParseRoomCommand(R"({"action":"dance","id":12})", 26).idJson, "12");
}

TEST(RoomCommands, ResultsCarryRoomIdAndOutcome) {
  // With an empty error the result is ok:true and has no "error" member; with an empty idJson
  // there is no "id" member at all.
  const std::string ok = RoomResultJson("Hall B", "7", "");
  EXPECT_EQ(Member(ok, "room"), "\"Hall B\"");
  EXPECT_EQ(Member(ok, "id"), "7");
  EXPECT_EQ(Member(ok, "ok"), "true");
  EXPECT_EQ(Member(ok, "error"), "<none>");
  const std::string bad = RoomResultJson("Hall B", "", "no such action");
  EXPECT_EQ(Member(bad, "id"), "<none>");
  EXPECT_EQ(Member(bad, "ok"), "false");
  EXPECT_EQ(Member(bad, "error"), "\"no such action\"");
  // An id given as JSON text is inserted as it stands: a quoted string with an escaped quote comes
  // back byte for byte.
  EXPECT_EQ(Member(RoomResultJson("r", "\"q\\\"x\"", ""), "id"), "\"q\\\"x\"");
}

// ---- State -----------------------------------------------------------------------------

RoomInfo HallB() {
  // One room with every member set and clockOffsetMs left unset, shared by both state tests.
  RoomInfo info;
  info.room = "Hall B";
  info.groups = {"west"};
  info.address = "10.0.0.7";
  info.commandPort = 5008;
  info.imagePort = 5009;
  info.httpPort = 5010;
  return info;
}

TEST(RoomState, TheWebStateWithTheRoomsOwnMembers) {
  // role is set to "full" only to show that RoomStateJson leaves it out of the room's state.
  DisplayReport report;
  report.mode = 5;
  report.countdownState = 1;
  report.countdownRemaining = 299;
  report.countdownColor = "FFFFFF";
  report.role = "full";
  const std::string state = RoomStateJson(report, HallB());
  EXPECT_EQ(Member(state, "online"), "true");
  EXPECT_EQ(Member(state, "room"), "\"Hall B\"");
  EXPECT_EQ(Member(state, "groups"), "[\"west\"]");
  EXPECT_EQ(Member(state, "address"), "\"10.0.0.7\"");
  EXPECT_EQ(Member(state, "ports"), "{\"command\":5008,\"image\":5009,\"http\":5010}");
  // The report's mode 5 is written by name.
  EXPECT_EQ(Member(state, "mode"), "\"countdown\"");
  EXPECT_EQ(Member(Member(state, "countdown"), "remaining"), "299");
  EXPECT_EQ(Member(state, "role"), "<none>");
  EXPECT_EQ(Member(state, "clockOffsetMs"), "<none>");
  RoomInfo off = HallB();
  // clockOffsetMs appears only while set; -2500 means this clock is 2.5 s behind the stamper.
  off.clockOffsetMs = -2500;
  EXPECT_EQ(Member(RoomStateJson(report, off), "clockOffsetMs"), "-2500");
}

TEST(RoomState, OfflineStateNamesTheRoomAndNothingOfTheDisplay) {
  // Only the room's own members are written; display members such as mode are absent.
  const std::string state = OfflineStateJson(HallB());
  EXPECT_EQ(Member(state, "online"), "false");
  EXPECT_EQ(Member(state, "room"), "\"Hall B\"");
  EXPECT_EQ(Member(state, "mode"), "<none>");
}

// ---- Stamped countdown starts ----------------------------------------------------------

TEST(StampedStart, CountsFromTheStampWhileTheClocksAgree) {
  // Traced: stamp 10000 at now 11000 gives ago 1000 and no offset, the last value that still
  // agrees; now 11001 gives offset 1001 and ago 0, counting from arrival; now 9500 is 500 behind,
  // within a second, so ago is clamped to 0 rather than going negative.
  struct Case {
    int64_t stamp;
    int64_t now;
    int64_t ago;
    std::optional<int64_t> offset;
  } cases[] = {
      {10'000, 10'040, 40, std::nullopt},     // 40 ms on the way
      {10'000, 11'000, 1000, std::nullopt},   // a second still counts as agreeing
      {10'000, 9'500, 0, std::nullopt},       // this clock a little behind: from now
      {10'000, 11'001, 0, 1001},              // beyond a second: from arrival, reported
      {10'000, 7'000, 0, -3000},
  };
  for (const Case& c : cases) {
    const StampedStart start = CountFromStamp(c.stamp, c.now);
    EXPECT_EQ(start.startedAgoMs, c.ago) << c.now;
    EXPECT_EQ(start.clockOffsetMs, c.offset) << c.now;
  }
}

// ---- What goes out when ----------------------------------------------------------------

TEST(RoomPublishSchedule, StateOnChangeAndEveryThirtySeconds) {
  FakeClock clock;
  RoomPublishSchedule schedule(clock);
  // Nothing has been sent yet, so any state is due.
  EXPECT_TRUE(schedule.StateDue("a"));
  schedule.StateSent("a");
  EXPECT_FALSE(schedule.StateDue("a"));
  // A different state is due at once, even right after a send.
  EXPECT_TRUE(schedule.StateDue("b"));
  // 29999 ms after the send the same state is not yet due, and 1 ms of the 30000 ms repeat
  // remains.
  clock.Advance(29'999);
  EXPECT_FALSE(schedule.StateDue("a"));
  EXPECT_EQ(schedule.MsUntilStateRepeat(), 1);
  clock.Advance(1);
  EXPECT_TRUE(schedule.StateDue("a"));
  schedule.StateSent("a");
  // Reconnected forgets the last send, so the unchanged state is due again at once.
  schedule.Reconnected();
  EXPECT_TRUE(schedule.StateDue("a"));
}

TEST(RoomPublishSchedule, PictureAtMostOncePerSecondAndOnlyWhenItChanged) {
  FakeClock clock;
  RoomPublishSchedule schedule(clock);
  // The two pictures differ only in their last byte.
  const std::vector<uint8_t> one{1, 2, 3}, two{1, 2, 4};
  // An empty picture is never sent, even before anything has been.
  EXPECT_EQ(schedule.PictureWaitMs({}), -1);
  EXPECT_EQ(schedule.PictureWaitMs(one), 0);
  schedule.PictureSent(one);
  EXPECT_EQ(schedule.PictureWaitMs(one), -1);
  clock.Advance(300);
  // Picture two changed, but only 300 ms have passed since the last send, so it waits 1000 - 300 =
  // 700 ms.
  EXPECT_EQ(schedule.PictureWaitMs(two), 700);
  clock.Advance(700);
  EXPECT_EQ(schedule.PictureWaitMs(two), 0);
  schedule.PictureSent(two);
  clock.Advance(60'000);
  // A minute later the same bytes still give -1: time alone never makes an unchanged picture due.
  EXPECT_EQ(schedule.PictureWaitMs(two), -1);
  schedule.Reconnected();
  EXPECT_EQ(schedule.PictureWaitMs(two), 0);
}

}  // namespace
