/*
 * Tests the rooms model, which turns kept room state messages from the broker into table rows,
 * room choices and a status line for the broker link. They also test the free helpers for
 * countdown text, placeholder filling, reading a typed broker host and building broker options
 * from the settings. Each model test builds a RoomsModel over a text lookup and feeds it events
 * made by State and LinkEvent. It then checks what Rows, Choose, StatusText and State report.
 * Expected texts are the model's own defaults, because OldFileText answers "Lang_error" for every
 * rooms key.
 */
#include "controller/rooms_model.h"

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"

namespace {

// A language table that has none of the rooms texts, as every file written before them.
std::string OldFileText(int selector, std::string_view key) {
  // Any key starting with RW_, and the key "=", gets the "Lang_error" answer, so the model has to
  // use its own texts for them. Every other key is answered by the fixture's KeyText.
  if (key.starts_with("RW_") || key == "=") return "Lang_error";
  return KeyText(selector, key);
}

// Builds a retained Message event on the room's state topic, which is the topic shape the model
// reads as a room. payloadBytes is set to the JSON's length so the event is consistent.
BrokerEvent State(std::string_view room, std::string_view json) {
  BrokerEvent event;
  event.kind = BrokerEvent::Kind::Message;
  event.topic = "qortavo/rooms/" + std::string(room) + "/state";
  event.payload = std::string(json);
  event.payloadBytes = json.size();
  event.retained = true;
  return event;
}

// A link event has only a kind and an optional reason, with no topic or payload.
BrokerEvent LinkEvent(BrokerEvent::Kind kind, std::string reason = {}) {
  BrokerEvent event;
  event.kind = kind;
  event.reason = std::move(reason);
  return event;
}

// Fills every column. remaining 287 s shows as 4:47 (4*60+47). "FFFF00" gains a '#'. The groups
// are joined with ", ". The address is paired with the command port 5108, not the image port.
// clockOffsetMs -2300 becomes the note "clock -2.3 s off".
const char kHallB[] =
    R"({"mode":"countdown","countdown":{"state":"running","remaining":287,"colour":"FFFF00",)"
    R"("stage":"warning","shown":true},"online":true,"room":"hall-b",)"
    R"("groups":["floor1","north"],"address":"192.0.2.7",)"
    R"("ports":{"command":5108,"image":5109},"clockOffsetMs":-2300})";
const char kFoyer[] =
    R"({"mode":"clock","countdown":{"state":"idle","remaining":0},"online":true,)"
    R"("room":"foyer","groups":[],"address":"192.0.2.9","ports":{"command":5008,"image":5009}})";
// The paused state adds " (paused)" to 1:05 (65 s). The colour "zz0000" is not hex, so the colour
// column stays empty. With no groups key, the groups column is empty.
const char kAtticPaused[] =
    R"({"mode":"countdown","countdown":{"state":"paused","remaining":65,"colour":"zz0000"},)"
    R"("online":true,"room":"attic","address":"192.0.2.11","ports":{"command":5008}})";
// online false shows as "offline" with an empty mode, but the groups and address are still listed.
const char kCellarGone[] =
    R"({"online":false,"room":"cellar","groups":["floor1"],"address":"192.0.2.8",)"
    R"("ports":{"command":5008,"image":5009}})";
// An empty address leaves the address column empty and makes the room unchoosable.
const char kNoAddress[] =
    R"({"mode":"logo","online":true,"room":"lab","address":"","ports":{"command":5008}})";
// A host name in place of a numeric address is shown with its port, but the room cannot be chosen.
const char kNameAddress[] =
    R"({"mode":"logo","online":true,"room":"spoof","address":"elsewhere.example",)"
    R"("ports":{"command":5008}})";

TEST(RoomsModel, RowsShowEveryColumnOfEachRoomByName) {
  RoomsModel model(OldFileText);
  model.Connecting("broker.venue", 1883);
  // Connected changes the status, so Take must report a change.
  ASSERT_TRUE(model.Take(LinkEvent(BrokerEvent::Kind::Connected)));
  for (const auto& [room, json] : std::initializer_list<std::pair<const char*, const char*>>{
           {"hall-b", kHallB}, {"foyer", kFoyer}, {"attic", kAtticPaused},
           {"cellar", kCellarGone}, {"lab", kNoAddress}, {"spoof", kNameAddress}}) {
    ASSERT_TRUE(model.Take(State(room, json))) << room;
  }
  // Rows come sorted by room name, not by arrival order: hall-b arrived first but is the fourth
  // row.
  const std::vector<RoomRow> rows = model.Rows();
  ASSERT_EQ(rows.size(), 6u);
  // whyNot is filled only for rows that cannot be chosen, and then holds the same text Choose
  // gives.
  struct Expected {
    std::string room, state, mode, countdown, colour, groups, address, note;
    bool choosable;
    std::string whyNot;
  } expected[] = {
      {"attic", "online", "countdown", "1:05 (paused)", "", "", "192.0.2.11:5008", "", true, ""},
      {"cellar", "offline", "", "", "", "floor1", "192.0.2.8:5008", "", false,
       "The room cellar is offline: it cannot be connected to."},
      {"foyer", "online", "clock", "", "", "", "192.0.2.9:5008", "", true, ""},
      {"hall-b", "online", "countdown", "4:47", "#FFFF00", "floor1, north", "192.0.2.7:5108",
       "clock -2.3 s off", true, ""},
      {"lab", "online", "logo", "", "", "", "", "", false,
       "The room lab has not given an address that can be connected to."},
      {"spoof", "online", "logo", "", "", "", "elsewhere.example:5008", "", false,
       "The room spoof has not given an address that can be connected to."},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].room);
    EXPECT_EQ(rows[i].room, expected[i].room);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_EQ(rows[i].mode, expected[i].mode);
    EXPECT_EQ(rows[i].countdown, expected[i].countdown);
    EXPECT_EQ(rows[i].colour, expected[i].colour);
    EXPECT_EQ(rows[i].groups, expected[i].groups);
    EXPECT_EQ(rows[i].address, expected[i].address);
    EXPECT_EQ(rows[i].note, expected[i].note);
    EXPECT_EQ(rows[i].choosable, expected[i].choosable);
    EXPECT_EQ(rows[i].whyNot, expected[i].whyNot);
  }
}

TEST(RoomsModel, OnlyAListedOnlineRoomWithAnAddressCanBeChosen) {
  RoomsModel model(OldFileText);
  model.Connecting("broker.venue", 1883);
  // No Connected event is sent here: room states are taken while the link is still connecting.
  model.Take(State("hall-b", kHallB));
  model.Take(State("cellar", kCellarGone));
  model.Take(State("lab", kNoAddress));
  const struct {
    const char* room;
    bool ok;
    std::string host;
    uint16_t port;
    std::string whyNot;
  } cases[] = {
      {"hall-b", true, "192.0.2.7", 5108, ""},
      {"cellar", false, "", 0, "The room cellar is offline: it cannot be connected to."},
      {"lab", false, "", 0, "The room lab has not given an address that can be connected to."},
      {"attic", false, "", 0, "The room attic is no longer listed."},
  };
  // attic never arrived, so it is reported as no longer listed. Every failed choice has an empty
  // host and port 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    const RoomChoice choice = model.Choose(c.room);
    EXPECT_EQ(choice.ok, c.ok);
    EXPECT_EQ(choice.host, c.host);
    EXPECT_EQ(choice.commandPort, c.port);
    EXPECT_EQ(choice.whyNot, c.whyNot);
  }
  // The room goes offline (its last will): it can no longer be chosen.
  model.Take(State("hall-b", R"({"online":false,"address":"192.0.2.7"})"));
  // The offline state replaces the listed one, even though it still carries an address.
  EXPECT_FALSE(model.Choose("hall-b").ok);
}

TEST(RoomsModel, StatusFollowsTheBrokerLink) {
  RoomsModel model(OldFileText);
  // Before any broker is set, the status asks for one.
  EXPECT_EQ(model.StatusText(),
            "No broker is set for the rooms. Enter the broker's host or host:port below.");
  model.BadSettings("mqttport must be a port number from 1 to 65535");
  EXPECT_EQ(model.State(), BrokerLinkState::BadSettings);
  EXPECT_EQ(model.StatusText(),
            "The broker settings cannot be used: mqttport must be a port number from 1 to 65535");
  // A host containing ':' is bracketed in the status: fe80::1 and 8883 read "[fe80::1]:8883".
  model.Connecting("fe80::1", 8883);
  EXPECT_EQ(model.StatusText(), "Connecting to the broker at [fe80::1]:8883...");

  const struct {
    BrokerEvent event;
    BrokerLinkState state;
    std::string status;
  } steps[] = {
      {LinkEvent(BrokerEvent::Kind::Unreachable, "Connection refused"),
       BrokerLinkState::Unreachable,
       "Cannot reach the broker at [fe80::1]:8883: Connection refused (trying again)"},
      {LinkEvent(BrokerEvent::Kind::Refused, "Connection Refused: not authorised."),
       BrokerLinkState::Refused,
       "The broker at [fe80::1]:8883 refused the connection: Connection Refused: not "
       "authorised."},
      {LinkEvent(BrokerEvent::Kind::Connected), BrokerLinkState::Connected,
       "Connected to the broker at [fe80::1]:8883."},
      {LinkEvent(BrokerEvent::Kind::Disconnected, "The connection was lost."),
       BrokerLinkState::Lost,
       "Lost the broker at [fe80::1]:8883: The connection was lost. (trying again)"},
  };
  // Each step changes the state, so Take returns true. Unreachable and Lost add "(trying again)";
  // Refused does not.
  for (const auto& step : steps) {
    EXPECT_TRUE(model.Take(step.event));
    EXPECT_EQ(model.State(), step.state);
    EXPECT_EQ(model.StatusText(), step.status);
  }
  // The same failure again changes nothing shown.
  EXPECT_FALSE(model.Take(LinkEvent(BrokerEvent::Kind::Disconnected, "The connection was lost.")));
}

TEST(RoomsModel, ANewBrokerForgetsTheRoomsOfTheOldOne) {
  RoomsModel model(OldFileText);
  model.Connecting("one", 1883);
  model.Take(State("hall-b", kHallB));
  ASSERT_EQ(model.Rows().size(), 1u);
  // Connecting to a different broker drops every row of the old one.
  model.Connecting("two", 1883);
  EXPECT_TRUE(model.Rows().empty());
  // Foreign topics and broken states are not rooms.
  BrokerEvent foreign = State("x", kFoyer);
  // A topic that does not end in /state is not a room, and Take reports no change.
  foreign.topic = "qortavo/rooms/x/result";
  EXPECT_FALSE(model.Take(foreign));
  // A payload that does not parse is ignored too.
  EXPECT_FALSE(model.Take(State("x", "not json")));
  EXPECT_TRUE(model.Rows().empty());
}

TEST(RoomsModel, ALanguageFileMayGiveEveryText) {
  // A table that has every key: its texts are used, placeholders filled.
  const TextLookup translated = [](int selector, std::string_view key) -> std::string {
    // %1 is filled with host:port for RW_Connecting and with the room name for RW_OfflineChoice.
    if (key == "RW_Offline") return "hors ligne";
    if (key == "RW_OfflineChoice") return "%1 est hors ligne";
    if (key == "RW_Connecting") return "Connexion à %1";
    return KeyText(selector, key);
  };
  RoomsModel model(translated);
  model.Connecting("b", 1883);
  EXPECT_EQ(model.StatusText(), "Connexion à b:1883");
  model.Take(State("cellar", kCellarGone));
  ASSERT_EQ(model.Rows().size(), 1u);
  EXPECT_EQ(model.Rows()[0].state, "hors ligne");
  EXPECT_EQ(model.Choose("cellar").whyNot, "cellar est hors ligne");
  // The mode of an offline room stays empty with a translated table as well.
  EXPECT_EQ(model.Rows()[0].mode, "");
}

// Minutes are not capped at 59: 3725 s is 62 min 5 s, "62:05". Negative seconds show as "0:00".
TEST(RoomsModel, CountdownTextIsMinutesAndTwoDigitSeconds) {
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0:00"}, {5, "0:05"}, {65, "1:05"}, {600, "10:00"}, {3725, "62:05"}, {-3, "0:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(CountdownText(seconds), text) << seconds;
}

TEST(RoomsModel, FillTextPutsValuesInOnePass) {
  EXPECT_EQ(FillText("%1 at %2", "a", "b"), "a at b");
  // Filling is one pass: the "%2" that was put in for %1 is not then replaced by "x". A '%' that
  // is not a placeholder is kept as it is.
  EXPECT_EQ(FillText("%2%1", "%2", "x"), "x%2");
  EXPECT_EQ(FillText("100% sure %", "a"), "100% sure %");
}

// Spaces around the input are trimmed. IPv6 is accepted with or without brackets. The port must be
// 1 to 65535 and all digits. Every rejected input must leave a non-empty error.
TEST(BrokerHostTest, ReadsHostAndOptionalPort) {
  const struct {
    std::string_view typed;
    bool ok;
    std::string host;
    std::optional<int> port;
  } cases[] = {
      {"broker.venue", true, "broker.venue", std::nullopt},
      {"  10.0.0.2:8883 ", true, "10.0.0.2", 8883},
      {"[fe80::1]:1884", true, "fe80::1", 1884},
      {"[fe80::1]", true, "fe80::1", std::nullopt},
      {"fe80::1", true, "fe80::1", std::nullopt},
      {"", false, "", std::nullopt},
      {":1883", false, "", std::nullopt},
      {"broker:0", false, "", std::nullopt},
      {"broker:65536", false, "", std::nullopt},
      {"broker:", false, "", std::nullopt},
      {"broker:12a", false, "", std::nullopt},
      {"two words", false, "", std::nullopt},
      {"-o/etc/passwd", false, "", std::nullopt},
      {"[fe80::1", false, "", std::nullopt},
      {"[fe80::1]x", false, "", std::nullopt},
      {"user@broker", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed));
    std::string error;
    const std::optional<BrokerHost> read = ReadBrokerHost(c.typed, error);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->host, c.host);
      EXPECT_EQ(read->port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(BrokerHostTest, TypedBrokerGoesIntoHostAndPortSettings) {
  Settings settings = StartupSettings(Program::Controller);
  settings.mqttport = "1999";
  SetBrokerHost(settings, {"broker.venue", std::nullopt});
  EXPECT_EQ(settings.mqtthost, "broker.venue");
  EXPECT_EQ(settings.mqttport, "");
  // With no port typed, the port setting is emptied, clearing the earlier "1999". A typed port is
  // stored as its decimal text.
  SetBrokerHost(settings, {"10.0.0.2", 8883});
  EXPECT_EQ(settings.mqtthost, "10.0.0.2");
  EXPECT_EQ(settings.mqttport, "8883");
}

TEST(RoomsBrokerSettingsTest, OptionsFromTheControllerSettings) {
  Settings settings = StartupSettings(Program::Controller);
  BrokerSettingsRead read = RoomsBrokerFrom(settings);
  // With no host set there are no options and no error; RunRoomsWindow reads that as no broker
  // rather than bad settings.
  EXPECT_FALSE(read.options);
  EXPECT_EQ(read.error, "") << "no broker set is no error";

  settings.mqtthost = " broker.venue ";
  settings.mqttuser = "desk";
  settings.mqttpassword = "s3cret";
  settings.mqttca = "/etc/venue/ca.pem";
  read = RoomsBrokerFrom(settings);
  ASSERT_TRUE(read.options);
  EXPECT_EQ(read.options->host, "broker.venue");
  // The host is trimmed, and an empty port setting becomes 1883.
  EXPECT_EQ(read.options->port, 1883);
  EXPECT_EQ(read.options->user, "desk");
  EXPECT_EQ(read.options->password, "s3cret");
  EXPECT_EQ(read.options->caFile, "/etc/venue/ca.pem");
  // The only subscription is the wildcard state topic, and no will topic is set.
  EXPECT_EQ(read.options->subscriptions, (std::vector<std::string>{"qortavo/rooms/+/state"}));
  EXPECT_TRUE(read.options->willTopic.empty()) << "the window publishes nothing";
  EXPECT_TRUE(read.options->clientId.starts_with("qortavo-controller-"));

  const std::pair<std::string_view, std::string_view> badPorts[] = {
      {"0", "mqttport"}, {"70000", "mqttport"}, {"18 83", "mqttport"}, {"x", "mqttport"}};
  // Each bad port gives an error that names the port setting and never contains the password.
  for (const auto& [port, what] : badPorts) {
    settings.mqttport = std::string(port);
    read = RoomsBrokerFrom(settings);
    EXPECT_FALSE(read.options) << port;
    EXPECT_NE(read.error.find(what), std::string::npos) << port;
    EXPECT_EQ(read.error.find("s3cret"), std::string::npos);
  }
  settings.mqttport = "8883";
  EXPECT_EQ(RoomsBrokerFrom(settings).options->port, 8883);
  // A space inside the host makes the settings unusable, and the error names the host setting.
  settings.mqtthost = "broker venue";
  read = RoomsBrokerFrom(settings);
  EXPECT_FALSE(read.options);
  EXPECT_NE(read.error.find("mqtthost"), std::string::npos);
}

}  // namespace
