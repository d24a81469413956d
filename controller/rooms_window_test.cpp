/*
 * Runs RunRoomsWindow against a scripted view and a broker feed the test controls, and checks the
 * status texts shown, the settings stored, the boxes raised and the connect made. FakeFeeds
 * records each feed start and keeps the flow's event callback. ScriptedRoomsView plays back steps,
 * pushing each step's broker events through that callback before it hands out the step's window
 * event. It also records what was shown and how many feeds were alive at each event and at close.
 * Texts come from the fixture's table in the form the expectations compare against, such as
 * 8:RW_NoBroker.
 */
#include "controller/rooms_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "tests/support/controller_fixture.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

// The rooms window's flow with a scripted window and a broker link the test drives; the
// connect goes to a stand-in server over real sockets.

namespace {

// Broker links the flow started: their options, and the way their events reach the flow.
struct FakeFeeds {
  // Counts live feeds in running, so a test can tell whether the flow still held a link when an
  // event was handed out or when the window closed.
  struct Feed final : RoomsFeed {
    explicit Feed(FakeFeeds& feeds) : feeds(feeds) { ++feeds.running; }
    ~Feed() override { --feeds.running; }
    FakeFeeds& feeds;
  };

  RoomsFeedMaker Maker() {
    // Every call is recorded in started, even one that fails. A non-empty failure is returned as
    // the error with no feed, which leaves deliver and running unchanged.
    return [this](BrokerOptions options, RoomsEvents onEvents,
                  std::string& error) -> std::unique_ptr<RoomsFeed> {
      started.push_back(options);
      if (!failure.empty()) {
        error = failure;
        return nullptr;
      }
      deliver = std::move(onEvents);
      return std::make_unique<Feed>(*this);
    };
  }

  std::vector<BrokerOptions> started;
  RoomsEvents deliver;
  int running = 0;
  std::string failure;  // set: starting fails with this reason
};

// A window that plays back a script: each step lets broker events arrive (while the window
// waits, as the main loop would hand them over), then gives the window's event.
class ScriptedRoomsView final : public RoomsWindowView {
 public:
  struct Step {
    std::vector<BrokerEvent> arrive;
    RoomsWindowEvent event;
  };
  explicit ScriptedRoomsView(FakeFeeds& feeds) : feeds_(feeds) {}

  bool Open(const RoomsWindowTexts& shownTexts) override {
    texts = shownTexts;
    open = true;
    ++opened;
    return true;
  }
  void Show(const RoomsScreen& screen) override { screens.push_back(screen); }
  // Without steps a default event is returned, which the flow takes as the close button.
  RoomsWindowEvent NextEvent() override {
    if (steps.empty()) return {};
    Step step = std::move(steps.front());
    steps.pop_front();
    // The events reach the flow synchronously through deliver, so the screen recorded below
    // already reflects them.
    if (!step.arrive.empty()) {
      EXPECT_TRUE(feeds_.deliver) << "events arrived without a broker link";
      if (feeds_.deliver) feeds_.deliver(std::move(step.arrive));
    }
    // What the window shows whenever it hands out an event.
    shownAtEvent.push_back(screens.empty() ? RoomsScreen{} : screens.back());
    runningAtEvent.push_back(feeds_.running);
    return step.event;
  }
  void Close() override {
    // closed counts only the close of an open window, so a second Close adds nothing;
    // runningAtClose is recorded either way.
    if (open) ++closed;
    open = false;
    runningAtClose = feeds_.running;
  }

  std::deque<Step> steps;  // none left = the close button
  RoomsWindowTexts texts;
  std::vector<RoomsScreen> screens;
  std::vector<RoomsScreen> shownAtEvent;
  std::vector<int> runningAtEvent;
  bool open = false;
  int opened = 0;
  int closed = 0;
  int runningAtClose = -1;

 private:
  FakeFeeds& feeds_;
};

BrokerEvent Connected() {
  BrokerEvent event;
  event.kind = BrokerEvent::Kind::Connected;
  return event;
}

// State events are retained. The topic puts the room name between qortavo/rooms/ and /state, which
// the flow's subscription qortavo/rooms/+/state matches.
BrokerEvent State(const std::string& room, const std::string& json) {
  BrokerEvent event;
  event.topic = "qortavo/rooms/" + room + "/state";
  event.payload = json;
  event.payloadBytes = json.size();
  event.retained = true;
  return event;
}

// Builds a room state whose image port is one above the command port, for example 5008 gives an
// image port of 5009.
std::string RoomJson(bool online, const std::string& address, int port) {
  return std::string(R"({"mode":"clock","online":)") + (online ? "true" : "false") +
         R"(,"address":")" + address + R"(","ports":{"command":)" + std::to_string(port) +
         R"(,"image":)" + std::to_string(port + 1) + "}}";
}

RoomsWindowEvent ChooseRoom(std::string room) {
  return {RoomsWindowEvent::Kind::Connect, std::move(room)};
}
RoomsWindowEvent UseBroker(std::string typed) {
  return {RoomsWindowEvent::Kind::UseBroker, std::move(typed)};
}

// Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class RoomsWindowFlowTest : public ControllerFixture {
 protected:
  void SetUp() override {
    config.configPath = dir.path() + "/config.cfg";
    // The controller's own port has nobody behind it: only the room's port can connect.
    MakeController(ownPort.Port());
  }

  void Run() { RunRoomsWindow(*session, view, feeds.Maker()); }

  TempDir dir;
  ClosedPort ownPort;
  StandInServer room;
  FakeFeeds feeds;
  ScriptedRoomsView view{feeds};
};

// No broker host is set and the script has no steps, so the first NextEvent closes the window.
// That gives one screen saying RW_NoBroker with an empty broker field, and no feed start.
TEST_F(RoomsWindowFlowTest, WithoutABrokerItSaysSoAndStartsNoLink) {
  Run();
  EXPECT_EQ(view.opened, 1);
  EXPECT_EQ(view.closed, 1);
  EXPECT_TRUE(feeds.started.empty());
  ASSERT_EQ(view.screens.size(), 1u);
  EXPECT_EQ(view.screens[0].status, "8:RW_NoBroker");
  EXPECT_EQ(view.screens[0].brokerField, "");
  // The window's fixed texts come from the table (the fixture's table has every key).
  EXPECT_EQ(view.texts.connect, "2:RW_Connect");
  EXPECT_EQ(view.texts.room, "4:RW_Room");
}

TEST_F(RoomsWindowFlowTest, ATypedBrokerIsStoredAndUsedAtOnce) {
  config.settings.mqttuser = "desk";
  config.settings.mqttpassword = "s3cret";
  ASSERT_TRUE(SaveConfig(config, ""));
  const std::string before = FileText(config.configPath);
  config.settings.autoconnect = 1;  // changed in this run only: not written by the window
  view.steps = {{{}, UseBroker("two words")}, {{}, UseBroker(" 10.0.0.2:8883 ")}};
  Run();

  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text.rfind("8:RW_BadHost", 0), 0u) << ui.boxes[0].text;
  ASSERT_EQ(feeds.started.size(), 1u);
  EXPECT_EQ(feeds.started[0].host, "10.0.0.2");
  EXPECT_EQ(feeds.started[0].port, 8883);
  // User and password come from the stored settings, not from what was typed.
  EXPECT_EQ(feeds.started[0].user, "desk");
  EXPECT_EQ(feeds.started[0].password, "s3cret");
  EXPECT_EQ(config.settings.mqtthost, "10.0.0.2");
  EXPECT_EQ(config.settings.mqttport, "8883");
  // Only the broker changed in the file.
  ProgramConfig onDisk = config;
  ASSERT_TRUE(LoadConfig(onDisk, ""));
  EXPECT_EQ(onDisk.settings.mqtthost, "10.0.0.2");
  EXPECT_EQ(onDisk.settings.mqttport, "8883");
  // autoconnect was 1 only in memory, so the file still holds 0: the window writes only the
  // broker.
  EXPECT_EQ(onDisk.settings.autoconnect, 0);
  // The file must be its old text up to the mqttuser line, then the new host and port lines, then
  // the unchanged user and password lines.
  EXPECT_EQ(FileText(config.configPath),
            before.substr(0, before.find("mqttuser")) +
                "mqtthost = 10.0.0.2\nmqttport = 8883\nmqttuser = desk\nmqttpassword = s3cret\n");
  EXPECT_EQ(view.screens.back().brokerField, "10.0.0.2:8883");
  // The link ends with the window.
  EXPECT_EQ(view.runningAtClose, 0);
  // The password shows nowhere.
  for (const RoomsScreen& screen : view.screens) {
    EXPECT_EQ(screen.status.find("s3cret"), std::string::npos) << screen.status;
  }
}

TEST_F(RoomsWindowFlowTest, RoomsAppearAndTheChosenOneIsConnectedToOnItsPort) {
  config.settings.mqtthost = "broker.venue";
  const std::string here = RoomJson(true, "127.0.0.1", room.CommandPort());
  // Step one delivers both states and chooses the offline cellar, which is refused with a box
  // while the window stays. Step two chooses hall-b, which connects.
  view.steps = {
      {{Connected(), State("hall-b", here), State("cellar", RoomJson(false, "127.0.0.1", 5008))},
       ChooseRoom("cellar")},
      {{}, ChooseRoom("hall-b")},
  };
  Run();

  ASSERT_EQ(feeds.started.size(), 1u);
  EXPECT_EQ(feeds.started[0].host, "broker.venue");
  // No mqttport is set, so the feed uses 1883.
  EXPECT_EQ(feeds.started[0].port, 1883);
  EXPECT_EQ(feeds.started[0].subscriptions, (std::vector<std::string>{"qortavo/rooms/+/state"}));
  ASSERT_EQ(view.shownAtEvent.size(), 2u);
  const RoomsScreen& shown = view.shownAtEvent[0];
  EXPECT_EQ(shown.status, "8:RW_Connected");
  ASSERT_EQ(shown.rows.size(), 2u);
  // cellar is row 0 even though hall-b's state arrived first.
  EXPECT_EQ(shown.rows[0].room, "cellar");
  EXPECT_FALSE(shown.rows[0].choosable);
  EXPECT_EQ(shown.rows[1].room, "hall-b");
  EXPECT_TRUE(shown.rows[1].choosable);
  EXPECT_EQ(shown.rows[1].address, "127.0.0.1:" + std::to_string(room.CommandPort()));

  // The offline room was refused with a box and the window stayed; the other one connected.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "8:RW_OfflineChoice");
  EXPECT_EQ(view.closed, 1);
  EXPECT_EQ(view.runningAtClose, 0) << "the broker link ended before the connect";
  ASSERT_TRUE(session->Connected());
  EXPECT_EQ(config.settings.lastconnect, "127.0.0.1");
  EXPECT_EQ(ui.menuEnabled[menu_item::kDisconnect], true);
  const std::vector<std::string> lines = room.WaitForCommands(1);
  ASSERT_EQ(lines.size(), 1u);
  // The first command line the room receives carries the session id drawn by the connect. One line
  // also arrives on the image connection, one port above the command port.
  EXPECT_EQ(lines[0], "248#" + std::to_string(session->State().sessionId));
  EXPECT_EQ(room.WaitForImageLines(1).size(), 1u);
}

TEST_F(RoomsWindowFlowTest, WhileConnectedAChosenRoomIsRefusedAsConnectToDoes) {
  StandInServer current;
  MakeController(current.CommandPort());
  ASSERT_TRUE(session->Connect("127.0.0.1"));
  config.settings.mqtthost = "broker.venue";
  view.steps = {{{State("hall-b", RoomJson(true, "127.0.0.1", room.CommandPort()))},
                 ChooseRoom("hall-b")}};
  Run();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "8:IN_HaveConnection");
  EXPECT_EQ(room.Commands().size(), 0u);
  EXPECT_EQ(view.closed, 1);
}

TEST_F(RoomsWindowFlowTest, SettingsOrALinkThatCannotStartAreShown) {
  config.settings.mqtthost = "broker.venue";
  // 99999 does not fit a port, so no feed starts and the status is RW_BadSettings.
  config.settings.mqttport = "99999";
  view.steps = {{{}, RoomsWindowEvent{}}};
  Run();
  EXPECT_TRUE(feeds.started.empty());
  ASSERT_FALSE(view.shownAtEvent.empty());
  EXPECT_EQ(view.shownAtEvent[0].status, "8:RW_BadSettings");

  config.settings.mqttport = "";
  feeds.failure = "the CA file /nowhere cannot be used";
  // A fresh view is used because the first one holds the records of the run above. started reaches
  // exactly 1 because the first run started no feed.
  ScriptedRoomsView again(feeds);
  RunRoomsWindow(*session, again, feeds.Maker());
  ASSERT_EQ(feeds.started.size(), 1u);
  ASSERT_FALSE(again.screens.empty());
  EXPECT_EQ(again.screens.back().status, "8:RW_BadSettings");
}

}  // namespace
