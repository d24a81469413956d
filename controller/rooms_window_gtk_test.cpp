#include "controller/rooms_window.h"

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"
#include "tests/support/gtk_wait.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

// The GTK rooms window, on a display (the ctest run gives it a virtual one).

namespace {

// Online rows carry a state, mode, countdown, colour and note, while offline rows leave those
// empty and show "offline". Groups and address are the same for every row.
RoomRow Row(std::string room, bool online, bool choosable, std::string whyNot = {}) {
  RoomRow row;
  row.room = std::move(room);
  row.online = online;
  row.state = online ? "online" : "offline";
  row.mode = online ? "countdown" : "";
  row.countdown = online ? "4:47" : "";
  row.colour = online ? "#FFFF00" : "";
  row.groups = "floor1, north";
  row.address = "192.0.2.7:5008";
  row.note = online ? "clock -2.3 s off" : "";
  row.choosable = choosable;
  row.whyNot = std::move(whyNot);
  return row;
}

RoomsWindowTexts Texts() {
  // Answers "Lang_error" for the key "=" and for every key starting with RW_, and the key itself
  // otherwise. The first test still expects English captions and column titles, so those are what
  // the window shows for keys answered this way.
  return LookUpRoomsWindowTexts([](int, std::string_view key) -> std::string {
    return key == "=" || key.starts_with("RW_") ? "Lang_error" : std::string(key);
  });
}

class GtkRoomsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display gtk_init_check fails, and every test of the fixture is skipped rather than
    // failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    // Close comes before SettleGtk so that the events of taking the window down are handled before
    // the next test starts.
    window.Close();
    SettleGtk();
  }
  void OpenAndSettle() {
    ASSERT_TRUE(window.Open(Texts()));
    // The widget checks need a mapped window, so this waits for it; SettleGtk then handles what is
    // still pending.
    ASSERT_TRUE(RunGtkUntil([this] { return gtk_widget_get_mapped(window.Window()); }));
    SettleGtk();
  }
  bool ConnectSensitive() {
    return gtk_widget_get_sensitive(window.Gadget(kRoomsConnectId));
  }
  std::string Hint() { return gtk_label_get_text(GTK_LABEL(window.Gadget(kRoomsHintId))); }

  GtkRoomsWindow window{nullptr};
};

TEST_F(GtkRoomsWindowTest, TitleTextsAndColumns) {
  OpenAndSettle();
  GtkWindow* shown = GTK_WINDOW(window.Window());
  EXPECT_STREQ(gtk_window_get_title(shown), "Qor TAVO Controller Rooms");
  EXPECT_TRUE(gtk_window_get_modal(shown));
  int width = 0;
  int height = 0;
  gtk_window_get_size(shown, &width, &height);
  EXPECT_EQ(width, kRoomsWindowWidth);
  EXPECT_EQ(height, kRoomsWindowHeight);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.Gadget(kRoomsConnectId))), "Connect");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.Gadget(kRoomsUseBrokerId))), "Use broker");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(window.Gadget(kRoomsBrokerLabelId))),
               "Broker (host or host:port):");
  GtkTreeView* list = GTK_TREE_VIEW(window.Gadget(kRoomsListId));
  const char* titles[] = {"Room", "State", "Mode", "Countdown", "Groups", "Address", "Note"};
  ASSERT_EQ(gtk_tree_view_get_n_columns(list), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(list, i)), titles[i]);
  }
  EXPECT_FALSE(ConnectSensitive()) << "nothing chosen yet";
}

TEST_F(GtkRoomsWindowTest, RowsFollowTheScreenAndConnectFollowsTheChosenRow) {
  OpenAndSettle();
  // Rows are given with cellar first, so RowTexts(0) is cellar and RowTexts(1) is hall-b: the
  // window keeps the order of screen.rows.
  RoomsScreen screen{"Connected to the broker at b:1883.", "b",
                     {Row("cellar", false, false, "The room cellar is offline."),
                      Row("hall-b", true, true)}};
  window.Show(screen);
  SettleGtk();
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(window.Gadget(kRoomsStatusId))),
               "Connected to the broker at b:1883.");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window.Gadget(kRoomsBrokerFieldId))), "b");
  ASSERT_EQ(window.RowCount(), 2);
  EXPECT_EQ(window.RowTexts(1),
            (std::vector<std::string>{"hall-b", "online", "countdown", "4:47", "floor1, north",
                                      "192.0.2.7:5008", "clock -2.3 s off"}));
  EXPECT_EQ(window.RowTexts(0)[1], "offline");

  // Choosing a row that is not choosable leaves Connect insensitive and puts its whyNot text in
  // the hint; a choosable row clears the hint.
  ASSERT_TRUE(window.Select("cellar"));
  EXPECT_FALSE(ConnectSensitive());
  EXPECT_EQ(Hint(), "The room cellar is offline.");
  ASSERT_TRUE(window.Select("hall-b"));
  EXPECT_TRUE(ConnectSensitive());
  EXPECT_EQ(Hint(), "");

  // An update keeps the choice; what the operator typed into the field stays while the
  // broker is the same.
  gtk_entry_set_text(GTK_ENTRY(window.Gadget(kRoomsBrokerFieldId)), "other:1884");
  screen.rows[1].countdown = "4:46";
  window.Show(screen);
  // RowTexts is read without settling, so Show has already updated the rows by the time it
  // returns; index 3 is the Countdown column.
  EXPECT_EQ(window.RowTexts(1)[3], "4:46");
  EXPECT_TRUE(ConnectSensitive());
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window.Gadget(kRoomsBrokerFieldId))), "other:1884");

  // The click becomes a Connect event whose text is the chosen room's name, not its address.
  gtk_button_clicked(GTK_BUTTON(window.Gadget(kRoomsConnectId)));
  RoomsWindowEvent event = window.NextEvent();
  EXPECT_EQ(event.kind, RoomsWindowEvent::Kind::Connect);
  EXPECT_EQ(event.text, "hall-b");

  // Use broker hands out what the field holds now (the typed other:1884), not the screen's
  // brokerField "b".
  gtk_button_clicked(GTK_BUTTON(window.Gadget(kRoomsUseBrokerId)));
  event = window.NextEvent();
  EXPECT_EQ(event.kind, RoomsWindowEvent::Kind::UseBroker);
  EXPECT_EQ(event.text, "other:1884");

  // A double-click on a row chooses it; the room going offline makes Connect insensitive.
  GtkTreePath* path = gtk_tree_path_new_from_indices(1, -1);
  // Row index 1 is hall-b; its activation is read back as the same Connect event the button gives.
  gtk_tree_view_row_activated(GTK_TREE_VIEW(window.Gadget(kRoomsListId)), path,
                              gtk_tree_view_get_column(GTK_TREE_VIEW(window.Gadget(kRoomsListId)), 0));
  gtk_tree_path_free(path);
  event = window.NextEvent();
  EXPECT_EQ(event.kind, RoomsWindowEvent::Kind::Connect);
  EXPECT_EQ(event.text, "hall-b");
  screen.rows[1] = Row("hall-b", false, false, "The room hall-b is offline.");
  window.Show(screen);
  EXPECT_FALSE(ConnectSensitive());
  EXPECT_EQ(Hint(), "The room hall-b is offline.");
  // The room leaves the list: nothing is chosen.
  screen.rows.pop_back();
  window.Show(screen);
  EXPECT_EQ(window.RowCount(), 1);
  EXPECT_FALSE(ConnectSensitive());

  // Closing through GTK yields a Closed event from NextEvent.
  gtk_window_close(GTK_WINDOW(window.Window()));
  EXPECT_EQ(window.NextEvent().kind, RoomsWindowEvent::Kind::Closed);
}

// The whole flow in the real window: the rooms arrive through the link, the operator picks
// one and presses Connect, and the controller connects to that room's port.
class RoomsWindowOnScreenTest : public ControllerFixture {
 protected:
  // The config file lives in the temporary directory, and a broker host is set so that the flow
  // starts a feed. The controller's own port is closed, so only the room's port can be connected
  // to.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    config.configPath = dir.path() + "/config.cfg";
    config.settings.mqtthost = "broker.venue";
    MakeController(ownPort.Port());
  }

  TempDir dir;
  ClosedPort ownPort;
  StandInServer room;
  GtkRoomsWindow window{nullptr};
};

TEST_F(RoomsWindowOnScreenTest, ChosenRoomIsConnectedTo) {
  // deliver receives the flow's event callback when the feed is made. running counts feeds still
  // alive, so 0 at the end shows the feed was destroyed.
  RoomsEvents deliver;
  int running = 0;
  struct Feed final : RoomsFeed {
    explicit Feed(int& running) : running(running) { ++running; }
    ~Feed() override { --running; }
    int& running;
  };
  const RoomsFeedMaker feeds = [&](BrokerOptions, RoomsEvents onEvents,
                                   std::string&) -> std::unique_ptr<RoomsFeed> {
    deliver = std::move(onEvents);
    return std::make_unique<Feed>(running);
  };
  const std::string state = R"({"mode":"clock","online":true,"address":"127.0.0.1",)"
                            R"("ports":{"command":)" + std::to_string(room.CommandPort()) + "}}";
  int step = 0;
  std::vector<std::string> seenRows;
  // Returning true asks for another round. The first rounds only wait for the window to be mapped.
  // Step 0 then delivers Connected and the room's state, and the next round reads the row, chooses
  // it and presses Connect, which ends the rounds.
  RepeatOnGtk(20, [&] {
    if (window.Window() == nullptr || !gtk_widget_get_mapped(window.Window())) return true;
    if (step == 0) {
      BrokerEvent connected;
      connected.kind = BrokerEvent::Kind::Connected;
      BrokerEvent message;
      message.topic = "qortavo/rooms/stage/state";
      message.payload = state;
      message.payloadBytes = state.size();
      deliver({connected, message});
      ++step;
      return true;
    }
    seenRows = window.RowTexts(0);
    EXPECT_TRUE(window.Select("stage"));
    gtk_button_clicked(GTK_BUTTON(window.Gadget(kRoomsConnectId)));
    return false;
  });
  // The callback above does its work while RunRoomsWindow runs; afterwards the window is expected
  // to be closed.
  RunRoomsWindow(*session, window, feeds);
  ASSERT_EQ(seenRows.size(), 7u);
  EXPECT_EQ(seenRows[0], "stage");
  // Column 5 is Address: the room's address joined with its command port.
  EXPECT_EQ(seenRows[5], "127.0.0.1:" + std::to_string(room.CommandPort()));
  EXPECT_EQ(window.Window(), nullptr) << "closed once the room was chosen";
  EXPECT_EQ(running, 0);
  ASSERT_TRUE(session->Connected());
  EXPECT_EQ(room.WaitForCommands(1).size(), 1u);
}

}  // namespace
