#include "controller/main_window.h"

#include <gtest/gtest.h>

#include <memory>

#include "controller/glib_scheduler.h"
#include "gtkui/widgets.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gtk_wait.h"
#include "tests/support/stand_in_server.h"

namespace {

// The window on a real display (the ctest run gives it a virtual one), wired to the logic and
// a stand-in server, events delivered by the GLib main loop.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display there is nothing to build, so the whole test is skipped rather than
    // failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    server = std::make_unique<StandInServer>();
    // The session is built with this port, so a zero port stops the test before any connect is
    // tried.
    ASSERT_NE(server->CommandPort(), 0);
    // Set before Build, which hands config to the session it creates.
    config.settings.responserefresh = 1;
    Build(KeyText);
  }

  void Build(TextLookup texts) {
    // Tests call Build again to swap the text lookup; actions and session hold references to the
    // old window, so they go first, before the window is replaced.
    actions.reset();
    session.reset();
    window = std::make_unique<MainWindow>(texts, std::span<const uint8_t>{});
    session = std::make_unique<ControllerSession>(*window, texts, scheduler, config,
                                                  SessionOptions{server->CommandPort(), 2000, {}});
    actions = std::make_unique<Actions>(*session, subWindows, clock);
    window->Attach(*session, *actions);
    ASSERT_TRUE(window->Open());
    // Open only builds and shows the window; WindowOpened then lets the logic react to it, and
    // Settle waits for the layout the later size checks read.
    actions->WindowOpened();
    Settle();
  }

  void TearDown() override {
    actions.reset();
    session.reset();
    window.reset();
    // Drains sources still pending on the default context so none of them runs during the next
    // test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Runs the main loop until `done` holds or the deadline passes.
  template <typename Done>
  bool RunUntil(Done done, int timeoutMs = kStandInWaitMs) {
    const int64_t deadline = SystemClock().NowMs() + timeoutMs;
    while (!done()) {
      if (SystemClock().NowMs() >= deadline) return false;
      // When nothing was ready to dispatch, a 1 ms sleep keeps the wait from spinning the CPU.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
  }

  // Lets the window finish laying itself out.
  void Settle() {
    // Waits until the window is mapped, then empties the queue so size allocations are final; a
    // timeout here is not reported and later checks fail instead.
    RunUntil([this] { return gtk_widget_get_mapped(window->Window()); });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void Connect() {
    ASSERT_TRUE(session->Connect("127.0.0.1"));
    // The connect sends one line of its own; counting it makes `sent` start at 1, so ExpectSent
    // compares the lines that follow.
    ASSERT_EQ(server->WaitForCommands(1).size(), 1u);
    sent = 1;
  }

  void ExpectSent(std::string_view line) {
    // After Connect, sent is 1: this waits for two lines and checks lines[1], then moves on to
    // index 2.
    const std::vector<std::string> lines = server->WaitForCommands(sent + 1);
    ASSERT_GT(lines.size(), sent) << "nothing came, expected " << line;
    EXPECT_EQ(lines[sent], line);
    ++sent;
  }

  std::string Label(GtkWidget* widget) {
    // Menu items carry their label directly, buttons in a child label; anything else yields an
    // empty string.
    if (GTK_IS_MENU_ITEM(widget)) return gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    return GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
  }

  FakeClock clock;
  GlibScheduler scheduler;
  ProgramConfig config = StartupConfig(Program::Controller);
  SubWindows subWindows;
  std::unique_ptr<StandInServer> server;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<ControllerSession> session;
  std::unique_ptr<Actions> actions;
  size_t sent = 0;
};

TEST_F(MainWindowTest, TitleSizeAndNotResizable) {
  // The captions here ("2:CBG_Autorefresh", ...) are longer than the default texts; they are
  // cut, and the window keeps its size.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window->Window())), "Qor TAVO Controller");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window->Window())));
  GtkAllocation bar;
  gtk_widget_get_allocation(window->MenuBar(), &bar);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window->Window()), &width, &height);
  EXPECT_EQ(width, kMainWindowWidth);

  // The menu bar sits above the gadget area, so the window is the layout height plus the bar's
  // allocated height.
  EXPECT_EQ(height, kMainWindowHeight + bar.height);
}

TEST_F(MainWindowTest, MenuItemsCarryTheirTextsAndStartStates) {
  for (const MenuRow& row : MainMenuRows()) {
    // Separators and submenu rows have no item of their own to check.
    if (row.kind != MenuRowKind::Item) continue;
    GtkWidget* item = window->MenuItem(row.id);
    ASSERT_NE(item, nullptr) << row.id;
    EXPECT_EQ(Label(item), KeyText(1, row.text));
    EXPECT_EQ(gtk_widget_get_sensitive(item), row.enabledAtStart) << row.id;
  }
  // The window-output items sit in the submenu with the fixed title.
  GtkWidget* submenu = gtk_widget_get_parent(window->MenuItem(menu_item::kMachineOutWindow));
  // A submenu's attach widget is the item that opens it, which holds the title.
  GtkWidget* opener = gtk_menu_get_attach_widget(GTK_MENU(submenu));
  EXPECT_EQ(Label(opener), "Machine Output");
  EXPECT_EQ(gtk_widget_get_parent(window->MenuItem(menu_item::kMachineOutScreen)), submenu);
  // The countdown items in theirs, titled from the language table.
  GtkWidget* countdown = gtk_widget_get_parent(window->MenuItem(menu_item::kCountdownPause));
  EXPECT_EQ(Label(gtk_menu_get_attach_widget(GTK_MENU(countdown))), "1:Countdown");
}

TEST_F(MainWindowTest, RoomsItemSitsInTheServerMenuWithItsDefaultTextUnlessTheFileHasOne) {
  // A language file of today has no entry for it.
  Build([](int selector, std::string_view key) {
    // Answering "Lang_error" counts as no entry in the file, so the item must fall back to its
    // built-in caption.
    return key == "Rooms" || key == "=" ? std::string("Lang_error") : KeyText(selector, key);
  });
  GtkWidget* rooms = window->MenuItem(menu_item::kRooms);
  ASSERT_NE(rooms, nullptr);
  EXPECT_EQ(Label(rooms), "Rooms...");
  EXPECT_EQ(gtk_widget_get_parent(rooms),
            gtk_widget_get_parent(window->MenuItem(menu_item::kConnectTo)));
  EXPECT_TRUE(gtk_widget_get_sensitive(rooms));
  // With a lookup that has the key, the file's text replaces the default.
  Build(KeyText);
  EXPECT_EQ(Label(window->MenuItem(menu_item::kRooms)), "1:Rooms");
}

TEST_F(MainWindowTest, GadgetsSitWhereTheLayoutSays) {
  GtkAllocation bar;
  gtk_widget_get_allocation(window->MenuBar(), &bar);
  for (const GadgetRow& row : MainGadgetRows()) {
    GtkWidget* widget = window->GadgetWidget(row.gadget);
    ASSERT_NE(widget, nullptr) << row.textKey;
    GtkAllocation at;
    gtk_widget_get_allocation(widget, &at);
    EXPECT_EQ(at.x, row.x) << row.textKey;
    // Layout rows are placed below the menu bar, so the bar's height is taken off the allocated y.
    EXPECT_EQ(at.y - bar.height, row.y) << row.textKey;
    if (row.kind != GadgetKind::CheckBox) {  // the box's caption may take the margin
      EXPECT_EQ(at.width, row.width) << row.textKey;
    }
    EXPECT_EQ(at.height, row.height) << row.textKey;
    if (row.kind == GadgetKind::Button) {
      EXPECT_EQ(Label(widget), KeyText(2, row.textKey));
    }
  }
  // g_autofree frees the returned copy of the tooltip when the scope ends.
  g_autofree gchar* tooltip =
      gtk_widget_get_tooltip_text(window->GadgetWidget(Gadget::StopCountdown));
  EXPECT_STREQ(tooltip, "2:TT_CD_STOP");
}

TEST_F(MainWindowTest, PreviewShowsAPictureOfPreviewSize) {
  // The empty placeholder span still yields a picture of preview size, the grey area the
  // constructor promises.
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(window->PreviewImage()));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), kPreviewWidth);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), kPreviewHeight);

  // 98 × 55 × 3 = 16170 bytes; setting every third byte fills the red channel, so a red picture
  // smaller than the preview is scaled up to it.
  RgbImage small{98, 55, std::vector<uint8_t>(98 * 55 * 3, 0)};
  for (size_t i = 0; i < small.pixels.size(); i += 3) small.pixels[i] = 255;  // red
  window->ShowPreview(small);
  shown = gtk_image_get_pixbuf(GTK_IMAGE(window->PreviewImage()));
  ASSERT_EQ(gdk_pixbuf_get_width(shown), kPreviewWidth);
  ASSERT_EQ(gdk_pixbuf_get_height(shown), kPreviewHeight);
  const guchar* pixel = gdk_pixbuf_get_pixels(shown);
  EXPECT_EQ(pixel[0], 255);
  EXPECT_EQ(pixel[1], 0);

  // A broken picture leaves the shown one in place.
  window->ShowPreview(RgbImage{10, 10, std::vector<uint8_t>(5)});
  EXPECT_EQ(gtk_image_get_pixbuf(GTK_IMAGE(window->PreviewImage())), shown);
}

TEST_F(MainWindowTest, ClicksReachTheServer) {
  Connect();
  // The button goes through Actions and the session to the server, arriving as "4#5".
  gtk_button_clicked(GTK_BUTTON(window->GadgetWidget(Gadget::Countdown5)));
  ExpectSent("4#5");
  gtk_menu_item_activate(GTK_MENU_ITEM(window->MenuItem(menu_item::kFlash)));
  ExpectSent("201#4");
}

TEST_F(MainWindowTest, AutoRefreshBoxDrivesThePreviewTimer) {
  GtkToggleButton* box = GTK_TOGGLE_BUTTON(window->GadgetWidget(Gadget::AutoRefresh));
  EXPECT_TRUE(gtk_toggle_button_get_active(box));
  EXPECT_TRUE(window->PreviewTimerRunning());
  // Setting the box active emits "toggled" as a click would, so it starts and stops the timer.
  gtk_toggle_button_set_active(box, FALSE);
  EXPECT_FALSE(window->PreviewTimerRunning());
  gtk_toggle_button_set_active(box, TRUE);
  EXPECT_TRUE(window->PreviewTimerRunning());
  // Set by the program, not clicked: the timer is left to the caller.
  window->SetPreviewTimerRunning(false);
  window->SetAutoRefreshChecked(false);
  window->SetAutoRefreshChecked(true);
  // The program's own checks reach the box without starting the timer, which stays off after being
  // stopped.
  EXPECT_FALSE(window->PreviewTimerRunning());
}

TEST_F(MainWindowTest, RepliesAreReadOnTheMainLoopOneAtATime) {
  Connect();
  EXPECT_TRUE(window->ReplyWatchActive());
  // Two replies in one write: the second is held by the link and still handled.
  ASSERT_TRUE(server->WriteCommandBytes("4#0#1\n\r253#2#2-34\n\r"));
  EXPECT_TRUE(RunUntil([this] { return session->State().serverBuild == "2-34"; }));
  EXPECT_EQ(session->State().countdownActive, 1);
}

TEST_F(MainWindowTest, LostServerIsSaidOnceTitledAndItsLastPictureDimmed) {
  Connect();
  RgbImage white{kPreviewWidth, kPreviewHeight,
                 std::vector<uint8_t>(size_t{kPreviewWidth} * kPreviewHeight * 3, 255)};
  window->ShowPreview(white);
  // What the box watcher saw; shared with it, since it may look once more after the test.
  struct Seen {
    bool stop = false;
    int boxes = 0;
    std::vector<std::string> titles;  // the main window's title while a box was open
    bool transientForMain = true;
  };
  // Each RepeatOnGtk pass records the main title while an error box is open, then answers it with
  // OK; returning false ends the repeating.
  const auto seen = std::make_shared<Seen>();
  GtkWindow* main = GTK_WINDOW(window->Window());
  RepeatOnGtk(10, [seen, main] {
    if (seen->stop) return false;
    GtkWidget* box = FindWindowTitled("Qor TAVO Controller Error");
    if (box == nullptr) return true;
    ++seen->boxes;
    seen->titles.push_back(gtk_window_get_title(main));
    seen->transientForMain &= gtk_window_get_transient_for(GTK_WINDOW(box)) == main;
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    return true;
  });
  server.reset();
  EXPECT_TRUE(RunUntil([&] { return seen->boxes == 1 && !session->Connected(); }));
  // No second box comes.
  EXPECT_FALSE(RunUntil([&] { return seen->boxes > 1; }, 500));
  seen->stop = true;
  EXPECT_EQ(seen->titles, std::vector<std::string>{"Qor TAVO Controller - not connected"});
  EXPECT_TRUE(seen->transientForMain);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window->Window())),
               "Qor TAVO Controller - not connected");
  EXPECT_FALSE(window->ReplyWatchActive());
  // The last picture stays, darkened.
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(window->PreviewImage()));
  ASSERT_NE(shown, nullptr);
  const guchar* pixel = gdk_pixbuf_get_pixels(shown) + 100 * gdk_pixbuf_get_rowstride(shown);
  // 255 × 45 / 100 = 114 in integer division, so a dimmed white byte is at most 115 with rounding,
  // yet not black.
  EXPECT_LE(pixel[0], 255 * kDimmedShare / 100 + 1);
  EXPECT_GT(pixel[0], 0);
  // Connected again, the marks go.
  window->SetServerLost(false);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window->Window())), "Qor TAVO Controller");
  shown = gtk_image_get_pixbuf(GTK_IMAGE(window->PreviewImage()));
  // The undimmed picture is kept aside, so clearing the loss restores full white from it.
  EXPECT_EQ(gdk_pixbuf_get_pixels(shown)[100 * gdk_pixbuf_get_rowstride(shown)], 255);
}

// A box opened while a sub-window is open stands over that sub-window, where the operator is
// typing; once it is closed, boxes belong to the main window again.
TEST_F(MainWindowTest, BoxOfASubWindowIsTransientForIt) {
  GtkWidget* layout = nullptr;
  // The sub-window is made with the main window as its parent and shown before any box is opened.
  GtkWidget* sub = NewSubWindow("Qor TAVO Controller Custom Countdown", 305, 90,
                                window->Window(), false, &layout);
  ASSERT_NE(sub, nullptr);
  gtk_widget_show_all(sub);
  RunUntil([sub] { return gtk_widget_get_mapped(sub); });
  const auto parentOfNextBox = [this] {
    auto parent = std::make_shared<GtkWindow*>(nullptr);
    RepeatOnGtk(10, [parent] {
      GtkWidget* box = FindWindowTitled("Qor TAVO Controller Error");
      if (box == nullptr) return true;
      *parent = gtk_window_get_transient_for(GTK_WINDOW(box));
      gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
      return false;
    });
    // ErrorBox runs the box, so by the time it returns the watcher has answered it and recorded
    // its transient parent.
    session->ErrorBox("Incorrect TIME! >0 And <65000", kBoxError);
    return *parent;
  };
  EXPECT_EQ(parentOfNextBox(), GTK_WINDOW(sub));
  gtk_widget_destroy(sub);
  // Once the sub-window is destroyed, boxes go back over the main window.
  EXPECT_EQ(parentOfNextBox(), GTK_WINDOW(window->Window()));
}

TEST_F(MainWindowTest, DisconnectStopsWatchingAndDisablesItsItem) {
  Connect();
  gtk_menu_item_activate(GTK_MENU_ITEM(window->MenuItem(menu_item::kDisconnect)));
  // Disconnecting removes the socket watch, greys its own item and closes the command connection
  // the server sees.
  EXPECT_FALSE(window->ReplyWatchActive());
  EXPECT_FALSE(gtk_widget_get_sensitive(window->MenuItem(menu_item::kDisconnect)));
  EXPECT_TRUE(server->WaitForCommandClosed(1));
}

TEST_F(MainWindowTest, ServerInformationQueriesRunOnTheMainLoop) {
  // With the preview timer stopped, only the connect line and the information queries reach the
  // server.
  window->SetPreviewTimerRunning(false);  // keeps "254#1" out of the lines looked at
  Connect();
  EXPECT_TRUE(RunUntil([this] { return server->Commands().size() >= 4; }, 4000));
  const std::vector<std::string> lines = server->Commands();
  ASSERT_GE(lines.size(), 4u);
  // After the connect line, the three queries must come in this order, sent from the main loop
  // within four seconds.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
            (std::vector<std::string>{"253#1", "253#2", "253#4"}));
}

TEST_F(MainWindowTest, CloseButtonEndsTheLoopWithoutAWord) {
  Connect();
  // The close request is scheduled before Run starts, since Run does not return until the loop
  // ends.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        gtk_window_close(GTK_WINDOW(static_cast<MainWindow*>(data)->Window()));
        return G_SOURCE_REMOVE;
      },
      window.get());
  window->Run();  // returns once the close button was pressed
  // The connection survives the close and nothing was sent when closing, so the marker is the very
  // next line the server gets.
  ASSERT_TRUE(session->SendIfConnected("251#marker"));
  ExpectSent("251#marker");
}

TEST_F(MainWindowTest, EmptyTextsStillBuildEveryGadget) {
  // Every caption empty: gadgets must still exist and still send their commands.
  Build([](int, std::string_view) { return std::string(); });
  for (const GadgetRow& row : MainGadgetRows()) {
    EXPECT_NE(window->GadgetWidget(row.gadget), nullptr);
  }
  Connect();
  gtk_button_clicked(GTK_BUTTON(window->GadgetWidget(Gadget::ViewClock)));
  ExpectSent("3#0");
}

}  // namespace

namespace {

// View-only access greys exactly the actions that change the server, before and after the
// window is built, and gives them back when it ends.
TEST_F(MainWindowTest, ViewOnlyGreysEveryActionThatChangesTheServer) {
  // Gadgets are greyed exactly when view-only is on and the gadget changes the server; menu items
  // start-disabled are skipped, as is Disconnect.
  const auto expectSensitivity = [this](bool viewOnly) {
    for (const GadgetRow& row : MainGadgetRows()) {
      GtkWidget* widget = window->GadgetWidget(row.gadget);
      ASSERT_NE(widget, nullptr);
      const bool expected = !(viewOnly && ChangesServer(row.gadget));
      EXPECT_EQ(gtk_widget_get_sensitive(widget) != FALSE, expected) << row.textKey;
    }
    for (const MenuRow& row : MainMenuRows()) {
      if (row.kind != MenuRowKind::Item || !row.enabledAtStart) continue;
      if (row.id == menu_item::kDisconnect) continue;  // follows the connection instead
      const bool expected = !(viewOnly && ChangesServer(row.id));
      EXPECT_EQ(gtk_widget_get_sensitive(window->MenuItem(row.id)) != FALSE, expected) << row.text;
    }
  };
  // Samples pin the classification both ways, so an all-true or all-false ChangesServer cannot
  // pass.
  EXPECT_TRUE(ChangesServer(Gadget::Countdown5));
  EXPECT_TRUE(ChangesServer(menu_item::kMachineShutdown));
  EXPECT_FALSE(ChangesServer(Gadget::AutoRefresh));
  EXPECT_FALSE(ChangesServer(menu_item::kMachineInfos));
  EXPECT_FALSE(ChangesServer(menu_item::kConnectTo));

  expectSensitivity(false);
  window->SetViewOnly(true);
  expectSensitivity(true);
  window->SetViewOnly(false);
  expectSensitivity(false);

  // Granted before the window exists (the start-up connect comes first).
  auto early = std::make_unique<MainWindow>(KeyText, std::span<const uint8_t>{});
  early->SetViewOnly(true);
  ASSERT_TRUE(early->Open());
  EXPECT_FALSE(gtk_widget_get_sensitive(early->GadgetWidget(Gadget::Blank)));
  EXPECT_TRUE(gtk_widget_get_sensitive(early->GadgetWidget(Gadget::AutoRefresh)));
  EXPECT_FALSE(gtk_widget_get_sensitive(early->MenuItem(menu_item::kKill)));
}

}  // namespace
