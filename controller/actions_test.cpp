/*
 * Tests the controller's actions against a server that runs inside the test process. The table
 * checks on menu rows, gadget layout and version text need no connection. Every other test uses
 * ControllerFixture, which gives a session, a recording UI and sub-windows, a manual scheduler and
 * a manual clock. A typical test starts the server, connects, then presses a button, picks a menu
 * item, fires a timer or feeds a reply line, and checks what was sent and what boxes appeared.
 * EarlyPreviewTest starts from an opened window with auto-refresh on, so that follow-up preview
 * requests can be timed to the millisecond.
 */
#include "controller/actions.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <sys/socket.h>

#include "tests/support/controller_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using ActionsTest = ControllerFixture;

// A JPEG of the given size in one color.
std::vector<uint8_t> MakeJpeg(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  // One RGB triple per pixel. The size is widened to size_t before multiplying so large sizes
  // cannot overflow int; 4x2 pixels gives 24 bytes.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  // Steps three bytes at a time, so each pass fills one pixel's red, green and blue.
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = red;
    pixels[i + 1] = green;
    pixels[i + 2] = blue;
  }
  // The encoder handle is released by tjDestroy below on every path.
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The row pitch is width*3 for packed RGB. With 4:2:0 subsampling at quality 90 and a null
  // output pointer, turbojpeg allocates the output buffer itself.
  const int result = tjCompress2(encoder, pixels.data(), width, width * 3, height, TJPF_RGB, &jpeg,
                                 &size, TJSAMP_420, 90, 0);
  std::vector<uint8_t> bytes;
  // A failed encode leaves the vector empty; callers assert that it is non-empty before using it.
  if (result == 0) bytes.assign(jpeg, jpeg + size);
  // tjFree runs whether or not the encode succeeded.
  tjFree(jpeg);
  tjDestroy(encoder);
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Tables

TEST(MainMenuTest, ItemsHaveUniqueIdsAndOnlySettingsShortkeysAndMachineConfigStartDisabled) {
  // Walks the rows once. It counts titles and tracks submenu depth, which must never drop below
  // zero and must end at zero. Only Item rows are checked for unique ids and for whether they
  // start disabled.
  std::set<int> ids;
  std::set<int> disabled;
  int titles = 0;
  int openSubmenus = 0;
  for (const MenuRow& row : MainMenuRows()) {
    if (row.kind == MenuRowKind::Title) ++titles;
    if (row.kind == MenuRowKind::SubmenuBegin) ++openSubmenus;
    if (row.kind == MenuRowKind::SubmenuEnd) --openSubmenus;
    EXPECT_GE(openSubmenus, 0);
    if (row.kind != MenuRowKind::Item) continue;
    // insert(...).second is false for a repeated id, and the streamed id names the duplicate in
    // the failure message.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    if (!row.enabledAtStart) disabled.insert(row.id);
  }
  EXPECT_EQ(titles, 4);
  EXPECT_EQ(openSubmenus, 0);
  // Set comparison ignores table order, so only the set of ids is fixed, not where each item sits.
  EXPECT_EQ(ids, (std::set<int>{1,  2,  3,  4,  10, 20, 21, 22, 28, 29, 30, 31,
                                37, 38, 39, 41, 42, 43, 45, 46, 47, 80, 85, 89}));
  // These three ids are the only items with enabledAtStart false.
  EXPECT_EQ(disabled, (std::set<int>{3, 4, 31}));
}

TEST(MainMenuTest, MachineOutputSubmenuHasALiteralTitle) {
  // Exactly one row is literal, and it must be the submenu title shown as it stands rather than
  // looked up.
  int literal = 0;
  for (const MenuRow& row : MainMenuRows()) {
    if (!row.literal) continue;
    ++literal;
    EXPECT_EQ(row.kind, MenuRowKind::SubmenuBegin);
    EXPECT_EQ(row.text, "Machine Output");
  }
  EXPECT_EQ(literal, 1);
}

// Each gadget must lie fully inside the gadget area, and no two may overlap. Shared edges are
// allowed because every comparison uses <=.
TEST(GadgetTableTest, GadgetsStayInsideTheWindowAndDoNotOverlap) {
  const std::span<const GadgetRow> rows = MainGadgetRows();
  EXPECT_EQ(rows.size(), 18u);
  // Visits each unordered pair once, since j starts after i.
  for (size_t i = 0; i < rows.size(); ++i) {
    const GadgetRow& a = rows[i];
    EXPECT_LE(a.x + a.width, kMainWindowWidth);
    EXPECT_LE(a.y + a.height, kMainWindowHeight);
    for (size_t j = i + 1; j < rows.size(); ++j) {
      const GadgetRow& b = rows[j];
      // Two rectangles are apart when one lies wholly left of, right of, above or below the other.
      // For example, a at x 0 with width 100 and b at x 100 are apart.
      const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                         b.y + b.height <= a.y;
      EXPECT_TRUE(apart) << a.textKey << " / " << b.textKey;
    }
  }
}

TEST(ThreeDigitVersionTest, RightAlignedWithZerosAndCutToThree) {
  // 1234 becoming "123" shows that a long number keeps its leading digits rather than being
  // rounded or clamped to 999.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "000"}, {5, "005"}, {23, "023"}, {123, "123"}, {1234, "123"}};
  for (const auto& [version, text] : cases) EXPECT_EQ(ThreeDigitVersion(version), text);
}

// ---------------------------------------------------------------------------------------
// Buttons and menu items that send

TEST_F(ActionsTest, EveryButtonSendsItsMessage) {
  // CustomCountdown, SendText, AutoRefresh and Preview are absent because they send nothing
  // directly.
  const std::pair<Gadget, std::string_view> cases[] = {
      {Gadget::DefaultLogo, "200#0#1"}, {Gadget::Blank, "200#1#1"},
      {Gadget::ViewClock, "3#0"},       {Gadget::ViewClockDate, "3#1"},
      {Gadget::ViewOnlyDate, "3#2"},    {Gadget::Countdown1, "4#1"},
      {Gadget::Countdown2, "4#2"},      {Gadget::Countdown5, "4#5"},
      {Gadget::Countdown10, "4#10"},    {Gadget::Countdown15, "4#15"},
      {Gadget::Countdown20, "4#20"},    {Gadget::Countdown30, "4#30"},
      {Gadget::Countdown60, "4#60"},    {Gadget::StopCountdown, "4#0#1"},
  };
  StartServer();
  Connect();
  // Each press is checked right after it, so the messages must arrive in press order.
  for (const auto& [gadget, message] : cases) {
    actions->OnGadget(gadget);
    ExpectSent(message);
  }
  // No box appears, so every send succeeded while connected.
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, EveryMenuItemThatSendsSendsItsMessage) {
  // The menu items whose action is a single command; each is checked right after it is picked.
  const std::pair<int, std::string_view> cases[] = {
      {menu_item::kMachineOutWindow, "249#1"},
      {menu_item::kMachineOutScreen, "249#2"},
      {menu_item::kBlinkOn, "201#1#1#600"},
      {menu_item::kBlinkOff, "201#1#0"},
      {menu_item::kFlash, "201#4"},
      {menu_item::kCountdownPause, "4#0#2"},
      {menu_item::kCountdownHide, "4#0#3"},
      {menu_item::kCountdownShow, "4#0#4"},
  };
  StartServer();
  Connect();
  for (const auto& [item, message] : cases) {
    actions->OnMenu(item);
    ExpectSent(message);
  }
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, PreviewPictureAndDisabledItemsDoNothing) {
  StartServer();
  Connect();
  // The preview picture does nothing when pressed. The three items that start disabled also do
  // nothing if their ids still reach OnMenu.
  actions->OnGadget(Gadget::Preview);
  for (const int item : {menu_item::kSettings, menu_item::kShortkeys, menu_item::kMachineConfig}) {
    actions->OnMenu(item);
  }
  ExpectNothingSent();
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(subWindows.calls.empty());
}

TEST_F(ActionsTest, UnconnectedSendShowsNoConnectionOnceAndSendsNothing) {
  StartServer();
  Connect();
  // Disconnecting closes the server's end of the command connection, which is confirmed before the
  // sends are tried.
  actions->OnMenu(menu_item::kDisconnect);
  ASSERT_EQ(server->CommandConnectionsClosed(), 1);

  // An unconnected send shows the no-connection error box with error flags and sends nothing.
  actions->OnGadget(Gadget::Countdown5);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_NoConnection"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);

  actions->OnMenu(menu_item::kFlash);
  EXPECT_EQ(ui.CountBoxes(MessageText("IN_NoConnection")), 2u);  // one per send
  // The count stays at one because neither send reached the server.
  EXPECT_EQ(server->Commands().size(), 1u);  // only the identification of the connect
}

TEST_F(ActionsTest, SubWindowsOpenModally) {
  StartServer();
  Connect();
  // The order of calls and the modal flag recorded during each call are compared together below.
  actions->OnGadget(Gadget::CustomCountdown);
  actions->OnGadget(Gadget::SendText);
  actions->OnMenu(menu_item::kMediaUpload);
  actions->OnMenu(menu_item::kInfo);
  actions->OnMenu(menu_item::kHelp);
  actions->OnMenu(menu_item::kAbout);
  EXPECT_EQ(subWindows.calls, (std::vector<std::string>{"CustomCountdown", "SendText",
                                                        "MediaUpload", "Info", "Help", "About"}));
  // Help and About run without a modal state; the other four open modally. A modal depth of zero
  // afterwards shows that every modal state was closed again.
  EXPECT_EQ(subWindows.modalDuringCall, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(ui.modalDepth, 0);
  ExpectNothingSent();
}

TEST_F(ActionsTest, MediaUploadNeedsAConnection) {
  StartServer();
  // No connection was made, so the upload window is never called and the error box is shown
  // instead.
  actions->OnMenu(menu_item::kMediaUpload);
  EXPECT_TRUE(subWindows.calls.empty());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_NoConnection"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
}

TEST_F(ActionsTest, QuitEndsTheLoopWithoutAWordToTheServer) {
  StartServer();
  Connect();
  // Quit only asks the UI loop to end; no command is sent to the server.
  actions->OnMenu(menu_item::kQuit);
  EXPECT_TRUE(ui.quitRequested);
  ExpectNothingSent();
}

// ---------------------------------------------------------------------------------------
// Questions first

TEST_F(ActionsTest, KillAnsweredNoSendsNothingAndKeepsTheConnection) {
  StartServer();
  Connect();
  // yesNoAnswers is a queue; each question box takes the next answer.
  ui.yesNoAnswers.push_back(kBoxAnswerNo);
  actions->OnMenu(menu_item::kKill);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Machine");
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_MachineKILL"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxYesNo | kBoxWarning);
  // The connection and server stay untouched after a No.
  EXPECT_TRUE(session->Connected());
  ExpectNothingSent();
}

TEST_F(ActionsTest, KillAnsweredYesEndsTheServerAndCloses) {
  StartServer();
  Connect();
  ui.yesNoAnswers.push_back(kBoxAnswerYes);
  actions->OnMenu(menu_item::kKill);
  // Unlike shutdown, kill closes the command connection on the controller side right after
  // sending.
  ExpectSent("255#1");
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(server->CommandConnectionsClosed(), 1);
}

TEST_F(ActionsTest, ShutdownAsksAndSendsOnYesOnly) {
  StartServer();
  Connect();
  // No and a dismissed box (None) both count as refusals; only the third ask, answered Yes, sends.
  // The connection stays open: it closes only when the server accepts, as
  // AcceptedShutdownClosesBothConnections shows.
  ui.yesNoAnswers = {kBoxAnswerNo, kBoxAnswerNone, kBoxAnswerYes};
  for (int i = 0; i < 3; ++i) actions->OnMenu(menu_item::kMachineShutdown);
  ASSERT_EQ(ui.boxes.size(), 3u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Machine");
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_MachineShutdown"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxYesNo | kBoxWarning);
  // ExpectSent followed by ExpectNothingSent proves exactly one shutdown command went out.
  ExpectSent("255#89");
  EXPECT_TRUE(session->Connected());
  ExpectNothingSent();
}

TEST_F(ActionsTest, KillAndShutdownDoNothingAtAllWhenUnconnected) {
  StartServer();
  // Unconnected, neither item shows a question or an error box.
  actions->OnMenu(menu_item::kKill);
  actions->OnMenu(menu_item::kMachineShutdown);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, MachineInfosBeforeAnyConnectionShowsZeros) {
  StartServer();
  // Without any reply, the version formats as 000 and build and machine are empty, yet the box
  // still opens.
  actions->OnMenu(menu_item::kMachineInfos);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Server Info");
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_MachineInfo") + "\nVersion: 000\nBuild: \nMachine: ");
  EXPECT_EQ(ui.boxes[0].flags, kBoxInformation);
}

TEST_F(ActionsTest, MachineInfosShowsWhatTheServerReported) {
  StartServer();
  Connect();
  // Sub-codes 1, 2 and 4 of reply 253 set the version, build and machine text that the box lists.
  // Version 23 is shown as 023.
  Receive("253#1#23");
  Receive("253#2#2-34");
  Receive("253#4#Linux tavo 6.1.0 x86_64");
  actions->OnMenu(menu_item::kMachineInfos);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_MachineInfo") +
                                  "\nVersion: 023\nBuild: 2-34\nMachine: Linux tavo 6.1.0 x86_64");
}

// ---------------------------------------------------------------------------------------
// Configuration

TEST_F(ActionsTest, SaveAndLoadConfigAnnounceSuccess) {
  const TempDir dir;
  // The path points into a fresh temporary directory, so save creates the file and load reads it
  // back.
  config.configPath = dir.path() + "/config.cfg";
  StartServer();
  config.settings.lastconnect = "display-7";
  actions->OnMenu(menu_item::kSaveConfig);
  ASSERT_EQ(ui.boxes.size(), 1u);
  // The save box borrows the error title but carries information flags.
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, "Config save!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxInformation);
  EXPECT_TRUE(std::filesystem::exists(config.configPath));

  // Changed after saving, so the value that load restores must come from the file.
  config.settings.lastconnect = "elsewhere";
  actions->OnMenu(menu_item::kLoadConfig);
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_EQ(ui.boxes[1].text, "Config is load!");
  EXPECT_EQ(ui.boxes[1].flags, kBoxInformation);
  EXPECT_EQ(config.settings.lastconnect, "display-7");
}

TEST_F(ActionsTest, FailedLoadOrSaveShowsNothingAndKeepsTheSettings) {
  const TempDir dir;
  // The parent directory does not exist, so both load and save fail without any box and leave the
  // in-memory settings as they were.
  config.configPath = dir.path() + "/missing/config.cfg";
  StartServer();
  config.settings.lastconnect = "display-7";
  config.settings.responserefresh = 0;
  actions->OnMenu(menu_item::kLoadConfig);
  actions->OnMenu(menu_item::kSaveConfig);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(config.settings.lastconnect, "display-7");
  EXPECT_EQ(config.settings.responserefresh, 0);
}

// ---------------------------------------------------------------------------------------
// Window start and timers

TEST_F(ActionsTest, WindowOpenedWithAutoRefreshAsksForAPreviewThenTheCountdown) {
  StartServer();
  Connect();
  config.settings.responserefresh = 1;
  // With responserefresh 1, the first preview request (254#1#1) goes out at once and the countdown
  // query only after kStartQueryGapMs.
  actions->WindowOpened();
  EXPECT_EQ(ui.autoRefreshChecked, true);
  EXPECT_EQ(ui.previewTimerRunning, true);
  ExpectSent("254#1#1");
  scheduler.Advance(kStartQueryGapMs);
  ExpectSent("4#0#10");
}

TEST_F(ActionsTest, WindowOpenedWithoutAutoRefreshHasNoPreviewTimer) {
  StartServer();
  Connect();
  config.settings.responserefresh = 0;
  actions->WindowOpened();
  EXPECT_EQ(ui.autoRefreshChecked, false);
  // EXPECT_NE rather than EXPECT_EQ false also accepts a timer flag that was never set.
  EXPECT_NE(ui.previewTimerRunning, true);
  scheduler.Advance(kStartQueryGapMs);
  ExpectSent("4#0#10");
}

TEST_F(ActionsTest, WindowOpenedUnconnectedSendsNothingAndShowsNothing) {
  StartServer();
  // The fixture's default responserefresh is 1 (see the next test), so the preview timer starts
  // even unconnected. Neither query shows a box.
  actions->WindowOpened();
  scheduler.Advance(kStartQueryGapMs);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(ui.previewTimerRunning, true);
}

TEST_F(ActionsTest, AutoRefreshBoxStartsAndStopsThePreviewTimer) {
  StartServer();
  // Toggling starts or stops only the timer; the stored setting is left at its default, as the
  // last check shows.
  actions->OnAutoRefreshToggled(true);
  EXPECT_EQ(ui.previewTimerRunning, true);
  actions->OnAutoRefreshToggled(false);
  EXPECT_EQ(ui.previewTimerRunning, false);
  EXPECT_EQ(config.settings.responserefresh, 1);  // not written back
}

TEST_F(ActionsTest, TimersSendTheirQueries) {
  StartServer();
  Connect();
  // A timer preview request is 254#1, without the extra field of the request sent on opening.
  EXPECT_TRUE(actions->OnTimer(MainTimer::Preview));
  ExpectSent("254#1");
  EXPECT_TRUE(actions->OnTimer(MainTimer::CountdownPoll));
  ExpectSent("4#0#10");
  // With no restore time set there is nothing to send, yet the work still counts as done.
  EXPECT_TRUE(actions->OnTimer(MainTimer::CountdownRestore));  // no restore pending
  EXPECT_TRUE(actions->OnTimer(MainTimer::UpdateCheck));
  EXPECT_EQ(updateChecks, 1);
  ExpectNothingSent();
}

TEST_F(ActionsTest, TimersAreIgnoredWhileAnUploadIsBusy) {
  StartServer();
  Connect();
  // This reply announces that the server will take the picture and makes the upload busy.
  Receive("250#2#5000");
  ASSERT_TRUE(session->Upload().Busy());
  // A restore time already 60 s in the past would be due; it stays non-zero below, proving the
  // restore timer's work was skipped.
  session->State().countdownRestoreAt = clock.NowMs() - 60'000;
  for (const MainTimer timer : {MainTimer::Preview, MainTimer::CountdownRestore,
                                MainTimer::CountdownPoll, MainTimer::UpdateCheck}) {
    EXPECT_FALSE(actions->OnTimer(timer));
  }
  // Update checks stay at zero, so the once-only timer is not used up while an upload runs.
  EXPECT_EQ(updateChecks, 0);
  EXPECT_NE(session->State().countdownRestoreAt, 0);
  ExpectNothingSent();
}

TEST_F(ActionsTest, TimersSendNothingAndShowNothingWhenUnconnected) {
  StartServer();
  // The restore is due 15 s after countdownRestoreAt. Unconnected, it is cleared to zero without
  // sending and without showing a box.
  session->State().countdownRestoreAt = clock.NowMs();
  clock.Advance(15'000);
  for (const MainTimer timer :
       {MainTimer::Preview, MainTimer::CountdownRestore, MainTimer::CountdownPoll}) {
    EXPECT_TRUE(actions->OnTimer(timer));
  }
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(session->State().countdownRestoreAt, 0);  // cleared without sending
}

TEST_F(ActionsTest, HiddenCountdownIsShownAgainAfterFifteenSeconds) {
  StartServer();
  Connect();
  // Boundary trace: 14 999 ms after the mark nothing is sent, and at 15 000 ms the show command
  // goes out. The mark is then cleared, so a further tick sends nothing.
  session->State().countdownRestoreAt = clock.NowMs();
  clock.Advance(14'999);
  actions->OnTimer(MainTimer::CountdownRestore);
  ExpectNothingSent();
  clock.Advance(1);
  actions->OnTimer(MainTimer::CountdownRestore);
  ExpectSent("4#0#4");
  EXPECT_EQ(session->State().countdownRestoreAt, 0);
  actions->OnTimer(MainTimer::CountdownRestore);
  ExpectNothingSent();
}

// ---------------------------------------------------------------------------------------
// Replies

TEST_F(ActionsTest, CountdownStateIsTakenUnasked) {
  StartServer();
  Connect();
  // Countdown-state replies update countdownActive even though the controller did not ask first.
  Receive("4#0#1");
  EXPECT_EQ(session->State().countdownActive, 1);
  Receive("4#0#0");
  EXPECT_EQ(session->State().countdownActive, 0);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, UnknownCodesShowIncorrectCommand) {
  StartServer();
  Connect();
  // Code 9, code 0, and code 252 with no sub-code each produce one incorrect-command error box.
  // The boxes are cleared on each pass so every reply is counted alone.
  for (const std::string_view reply : {"9#x", "0#INCORRECT-CMD!", "252"}) {
    ui.boxes.clear();
    Receive(reply);
    ASSERT_EQ(ui.boxes.size(), 1u) << reply;
    EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
    EXPECT_EQ(ui.boxes[0].text, "Server: Incorrect Command!");
    EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  }
}

TEST_F(ActionsTest, LinesWithoutACodeArePassedOver) {
  StartServer();
  Connect();
  // "OK" and "KILL" carry their own line end in front of the usual one.
  ASSERT_TRUE(server->WriteCommandBytes("OK\n\r\n\r"));
  // The bytes hold two lines, "OK" and an empty one, and each pump handles exactly one of them.
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  ASSERT_TRUE(server->WriteCommandBytes("KILL\n\r"));
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  ASSERT_TRUE(server->WriteCommandBytes("\n\r"));
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  // Neither of these lines shows a box or drops the connection.
  Receive("PING#1");
  Receive("1#PING");
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(session->Connected());
}

TEST_F(ActionsTest, OtherSubCodesChangeNothing) {
  StartServer();
  Connect();
  for (const std::string_view reply :
       {"250#0", "250#9", "253#9#x", "254#0", "254#4", "254#2#0", "254#2#-5", "255#1", "255#88"}) {
    Receive(reply);
  }
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_EQ(session->State().serverVersion, 0);
  EXPECT_TRUE(session->Connected());
  ExpectNothingSent();
}

TEST_F(ActionsTest, RefusedShutdownShowsTheErrorAndKeepsTheConnection) {
  StartServer();
  Connect();
  // A refused shutdown shows the error box but keeps the connection, and no retry is sent.
  Receive("255#89#0");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("ERROR_MachineShutdown"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  EXPECT_TRUE(session->Connected());
  ExpectNothingSent();
}

TEST_F(ActionsTest, AcceptedShutdownClosesBothConnections) {
  StartServer();
  Connect();
  // An accepted shutdown closes both the command and the image connection on both sides, silently.
  Receive("255#89#1");
  EXPECT_FALSE(session->Connected());
  EXPECT_FALSE(session->ImageConnection().IsOpen());
  EXPECT_EQ(server->CommandConnectionsClosed(), 1);
  EXPECT_FALSE(server->ImageConnectionOpen());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, ServerAskingForIdentificationGetsItAgain) {
  StartServer();
  Connect();
  // The server asking for identification gets 248# followed by this session's id again.
  Receive("254#6");
  ExpectSent("248#" + std::to_string(session->State().sessionId));
}

TEST_F(ActionsTest, UploadReadySetsBusyAndRunsTheDataStepShortlyAfter) {
  StartServer();
  Connect();
  // The data step does not run inside the reply handler. It is scheduled kUploadDataDelayMs later
  // and then runs modally.
  Receive("250#2#5000");
  EXPECT_TRUE(session->Upload().Busy());
  EXPECT_TRUE(subWindows.calls.empty());
  scheduler.Advance(kUploadDataDelayMs);
  EXPECT_EQ(subWindows.calls, std::vector<std::string>{"UploadData"});
  EXPECT_EQ(subWindows.modalDuringCall, std::vector<bool>{true});
}

TEST_F(ActionsTest, DisconnectRightAfterUploadReadyStillRunsTheDataStep) {
  StartServer();
  Connect();
  // The recording data step reports that not every byte went out.
  subWindows.everyByteSent = false;  // as no byte can go out unconnected
  Receive("250#2#5000");
  actions->OnMenu(menu_item::kDisconnect);
  scheduler.Advance(kUploadDataDelayMs);
  // The data step runs unconnected and ends the upload there; a cancelled step would leave
  // the upload busy and the preview and countdown timers silent for the rest of the run.
  EXPECT_EQ(subWindows.calls, (std::vector<std::string>{"UploadData", "UploadDropped"}));
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_TRUE(actions->OnTimer(MainTimer::CountdownPoll));
}

TEST_F(ActionsTest, RefusedOrFailedUploadEndsTheUploadAndWakesTheTimers) {
  StartServer();
  Connect();
  Receive("250#2#5000");
  scheduler.Advance(kUploadDataDelayMs);
  ASSERT_TRUE(session->Upload().Busy());
  // 250#0 after the data step ends the upload as failed. Busy is cleared without a box, and the
  // timers work again, as the preview request shows.
  Receive("250#0");
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_EQ(subWindows.calls, (std::vector<std::string>{"UploadData", "UploadFailed"}));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_TRUE(actions->OnTimer(MainTimer::Preview));
  ExpectSent("254#1");
}

TEST_F(ActionsTest, UploadCompletionConfirmsAndClearsBusy) {
  StartServer();
  Connect();
  Receive("250#2#5000");
  // The completion reply clears busy and shows a box with an empty title and OK flags, carrying
  // the text the recording sub-window gives.
  Receive("250#4#5000#1");
  EXPECT_FALSE(session->Upload().Busy());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "");
  EXPECT_EQ(ui.boxes[0].text, "Erfolgreich!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxOk);

  // When the sub-window does not report completion, busy still clears but no second box appears.
  subWindows.uploadComplete = false;
  Receive("250#2#10");
  Receive("250#4#10#1");
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_EQ(ui.boxes.size(), 1u);
}

TEST_F(ActionsTest, UploadTasksGoWithTheSession) {
  StartServer();
  Connect();
  Receive("250#2#5000");
  // Destroying actions and session cancels the scheduled data step and time-out. Advancing past
  // both delays then calls nothing.
  actions.reset();
  session.reset();
  // A data step or time-out left behind would run on a session that is gone.
  EXPECT_EQ(scheduler.Pending(), 0u);
  scheduler.Advance(kUploadDataDelayMs + kUploadConfirmTimeoutMs);
  EXPECT_TRUE(subWindows.calls.empty());
}

TEST_F(ActionsTest, UploadWorkFollowsTheActionsThatAreInUse) {
  StartServer();
  Connect();
  RecordingSubWindows replacement{ui};
  // The newer actions are made before the older ones go.
  actions = std::make_unique<Actions>(*session, replacement, clock);
  Receive("250#2#5000");
  scheduler.Advance(kUploadDataDelayMs);
  EXPECT_TRUE(subWindows.calls.empty());
  EXPECT_EQ(replacement.calls, std::vector<std::string>{"UploadData"});
  // Actions keep a reference to their sub-windows, so they must go first.
  actions.reset();  // before `replacement` goes
}

TEST_F(ActionsTest, PreviewOfferIsFetchedOverTheImageConnectionAndShown) {
  // A one-colour JPEG at preview size. The hook answers the fetch command by writing it on the
  // image connection.
  const std::vector<uint8_t> jpeg = MakeJpeg(kPreviewWidth, kPreviewHeight, 200, 30, 30);
  ASSERT_FALSE(jpeg.empty());
  StartServer();
  // The hook runs on the stand-in server's thread, which outlives this body: it keeps a copy.
  server->SetHook([jpeg](FakeServer& stand, const std::string& line) {
    if (line == "254#3") stand.WriteImage(jpeg);
  });
  Connect();
  // An offer of N bytes makes the controller send 254#3 and read the picture. The decoded frame is
  // shown at preview size, and its first red value lies within 8 of 200 to allow for JPEG loss.
  Receive("254#2#" + std::to_string(jpeg.size()));
  ExpectSent("254#3");
  ASSERT_EQ(ui.previews.size(), 1u);
  EXPECT_EQ(ui.previews[0].width, kPreviewWidth);
  EXPECT_EQ(ui.previews[0].height, kPreviewHeight);
  EXPECT_NEAR(ui.previews[0].pixels[0], 200, 8);
  EXPECT_FALSE(session->State().previewReceiving);
}

TEST_F(ActionsTest, PreviewThatDoesNotDecodeKeepsTheOldPicture) {
  const std::string garbage(3000, 'x');
  StartServer();
  server->SetHook([garbage](FakeServer& stand, const std::string& line) {
    if (line == "254#3") {
      // 3000 bytes that are not a JPEG arrive after the fetch.
      stand.WriteImage(std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
    }
  });
  Connect();
  Receive("254#2#3000");
  ExpectSent("254#3");
  // A failed decode shows no picture and no box, and still clears previewReceiving.
  EXPECT_TRUE(ui.previews.empty());
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(session->State().previewReceiving);
}

TEST_F(ActionsTest, HugePreviewOfferIsRefusedBeforeAnythingIsAskedFor) {
  StartServer();
  Connect();
  Receive("254#2#999999999999");
  // Both offers are above kMaxPreviewSize, the second by one byte, so neither is fetched and 254#3
  // is never sent.
  Receive("254#2#" + std::to_string(kMaxPreviewSize + 1));
  ExpectNothingSent();
  EXPECT_TRUE(ui.previews.empty());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(ActionsTest, NoReplyIsReadWhileAPreviewIsBeingReceived) {
  StartServer();
  Connect();
  ASSERT_TRUE(server->Reply("4#0#1"));
  // A reply is waiting, but while previewReceiving is set the pump reads nothing. Once the flag
  // clears, the same reply is handled.
  session->State().previewReceiving = true;
  ASSERT_EQ(session->CommandConnection().ReplyWaiting(), ReplyState::DataWaiting);
  EXPECT_EQ(actions->PumpOneReply(), PumpResult::Nothing);
  EXPECT_EQ(session->State().countdownActive, 0);
  session->State().previewReceiving = false;
  EXPECT_EQ(actions->PumpOneReply(), PumpResult::Handled);
  EXPECT_EQ(session->State().countdownActive, 1);
}

TEST_F(ActionsTest, OneReplyLinePerPumpEvenWhenTheyArriveTogether) {
  StartServer();
  Connect();
  // Two lines in one write: the first pump applies only the countdown state and leaves the build
  // empty; the second pump sets the build.
  ASSERT_TRUE(server->WriteCommandBytes("4#0#1\n\r253#2#2-34\n\r"));
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  EXPECT_EQ(session->State().countdownActive, 1);
  EXPECT_EQ(session->State().serverBuild, "");
  EXPECT_EQ(PumpOne(), PumpResult::Handled);
  EXPECT_EQ(session->State().serverBuild, "2-34");
}

TEST_F(ActionsTest, LostServerIsSaidOnceAndTheControllerDisconnects) {
  StartServer();
  Connect();
  // A lost server resets the reported version to zero along with disconnecting.
  session->State().serverVersion = 23;
  server.reset();
  EXPECT_EQ(PumpOne(), PumpResult::Closed);
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(ui.serverLost, true);
  EXPECT_EQ(session->State().serverVersion, 0);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, kServerLostText);
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  // Nothing more is read from the lost server, and nothing more is said about it.
  EXPECT_EQ(actions->PumpOneReply(), PumpResult::Nothing);
  EXPECT_EQ(ui.boxes.size(), 1u);
}

TEST_F(ActionsTest, ConnectAfterALostServerNeedsNoDisconnect) {
  StartServer();
  Connect();
  // The server closes the connection and stays up to be connected to again.
  ASSERT_TRUE(server->HangUpCommand());
  ASSERT_EQ(PumpOne(), PumpResult::Closed);
  ASSERT_EQ(ui.boxes.size(), 1u);

  ui.inputAnswers.push_back(std::string(kHost));
  actions->OnMenu(menu_item::kConnectTo);
  EXPECT_TRUE(session->Connected());
  EXPECT_EQ(ui.serverLost, false);
  EXPECT_EQ(ui.boxes.size(), 1u);  // no "You are a connection!"
  EXPECT_EQ(server->CommandConnections(), 2);
}

// ---------------------------------------------------------------------------------------
// The preview right after a command

class EarlyPreviewTest : public ActionsTest {
 protected:
  void SetUp() override {
    // Each test starts after both opening queries have been consumed, so only its own sends are
    // seen.
    StartServer();
    Connect();
    config.settings.responserefresh = 1;
    actions->WindowOpened();
    ExpectSent("254#1#1");
    scheduler.Advance(kStartQueryGapMs);
    ExpectSent("4#0#10");
  }
};

TEST_F(EarlyPreviewTest, ButtonIsFollowedByOnePreviewRequestWithin150Ms) {
  actions->OnGadget(Gadget::ViewClock);
  ExpectSent("3#0");
  // The request comes exactly kEarlyPreviewDelayMs after the command and not a millisecond sooner.
  // The 150 ms bound is checked on the constant itself.
  scheduler.Advance(kEarlyPreviewDelayMs - 1);
  ExpectNothingSent();
  scheduler.Advance(1);
  ExpectSent("254#1");
  EXPECT_LE(kEarlyPreviewDelayMs, 150);
  scheduler.Advance(1000);
  ExpectNothingSent();  // one request, not a new poll
}

TEST_F(EarlyPreviewTest, EveryPictureCommandGetsItsPreview) {
  const std::pair<std::function<void()>, std::string_view> commands[] = {
      {[this] { actions->OnGadget(Gadget::Countdown5); }, "4#5"},
      {[this] { actions->OnGadget(Gadget::StopCountdown); }, "4#0#1"},
      {[this] { actions->OnGadget(Gadget::DefaultLogo); }, "200#0#1"},
      {[this] { actions->OnMenu(menu_item::kFlash); }, "201#4"},
      {[this] { actions->OnMenu(menu_item::kBlinkOff); }, "201#1#0"},
      {[this] { actions->OnMenu(menu_item::kMachineOutScreen); }, "249#2"},
      {[this] { actions->OnMenu(menu_item::kCountdownShow); }, "4#0#4"},
  };
  // Each command is advanced by exactly the delay, so its preview request is seen before the next
  // command starts.
  for (const auto& [command, message] : commands) {
    command();
    ExpectSent(message);
    scheduler.Advance(kEarlyPreviewDelayMs);
    ExpectSent("254#1");
  }
  // The text and custom countdown windows send from their own flows (stand-ins here).
  for (const Gadget gadget : {Gadget::SendText, Gadget::CustomCountdown}) {
    // These two send nothing themselves here, yet a preview request still follows the gadget
    // press.
    actions->OnGadget(gadget);
    scheduler.Advance(kEarlyPreviewDelayMs);
    ExpectSent("254#1");
  }
}

TEST_F(EarlyPreviewTest, CommandsInARowGetOneRequestAfterTheLast) {
  actions->OnGadget(Gadget::ViewClock);
  ExpectSent("3#0");
  // The second command, 30 ms after the first, pushes the request back. With the first at t=0 and
  // the second at t=30, the single request comes at t=80, not t=50.
  scheduler.Advance(30);
  actions->OnGadget(Gadget::ViewOnlyDate);
  ExpectSent("3#2");
  scheduler.Advance(kEarlyPreviewDelayMs - 1);
  ExpectNothingSent();
  scheduler.Advance(1);
  ExpectSent("254#1");
  scheduler.Advance(1000);
  ExpectNothingSent();
}

TEST_F(EarlyPreviewTest, NoEarlyRequestWithoutAutoRefreshOrForQueries) {
  // The pause command gets no early preview. After auto-refresh is switched off, even a picture
  // command gets none.
  actions->OnMenu(menu_item::kCountdownPause);  // the picture stays as it is
  ExpectSent("4#0#2");
  scheduler.Advance(kEarlyPreviewDelayMs);
  ExpectNothingSent();
  actions->OnAutoRefreshToggled(false);
  actions->OnGadget(Gadget::ViewClock);
  ExpectSent("3#0");
  scheduler.Advance(kEarlyPreviewDelayMs);
  ExpectNothingSent();
}

}  // namespace
