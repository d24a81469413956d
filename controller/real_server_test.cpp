// The controller's logic against a real display server: `server --headless --port=N` started
// in a temporary HOME, over TCP on loopback. The tests run when TAVO_SERVER_BINARY names the
// server program (the e2e run sets it) and are skipped otherwise.
#include "tests/support/real_server.h"

#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/controller_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test gets a controller from ControllerFixture that is wired to a real server started on a
// free loopback port. Subclasses shape the server's HOME beforehand through PrepareServerHome.
class RealServerTest : public ControllerFixture {
 protected:
  void SetUp() override {
    // The skip comes before anything else, so without the binary no HOME is prepared and no
    // process is started.
    if (RealServer::Binary().empty()) GTEST_SKIP() << "TAVO_SERVER_BINARY not set";
    PrepareServerHome();
    // An ASSERT inside PrepareServerHome only returns from that function. Checking HasFatalFailure
    // here keeps the server from starting on a half-prepared HOME.
    if (HasFatalFailure()) return;
    // StartOnFreePort returns an empty string on success and the reason otherwise, so a failed
    // start prints why; MakeController needs the port it picked.
    ASSERT_EQ(realServer_.StartOnFreePort(), "");
    MakeController(realServer_.Port());
  }

  // Runs before the server starts; its HOME is empty until then.
  virtual void PrepareServerHome() {}

  // Releases the controller's actions first and then its session; realServer_ is a member, so it
  // outlives this call.
  void TearDown() override {
    actions.reset();
    session.reset();
  }

  // Handles replies until `done` holds; `again` runs whenever no reply came for a while.
  template <typename Done>
  bool PumpUntil(Done done, const std::function<void()>& again = {}) {
    // The deadline is wall-clock time from SystemClock, not the fixture's scheduler, because the
    // replies come from a real process.
    const int64_t deadline = SystemClock().NowMs() + 10'000;
    while (!done()) {
      // Gives up on the deadline or a dropped session and returns false, so the caller's EXPECT
      // reports the failure.
      if (SystemClock().NowMs() >= deadline || !session->Connected()) return false;
      // After a handled reply, the loop tests `done` again at once without waiting.
      if (actions->PumpOneReply() == PumpResult::Handled) continue;
      // Waits up to 100 ms for the command connection to become readable. Only a timeout (poll
      // returns 0) runs `again`, which the tests use to send a command once more.
      pollfd entry{session->CommandConnection().WatchFd(), POLLIN, 0};
      if (poll(&entry, 1, 100) == 0 && again) again();
    }
    return true;
  }

  RealServer realServer_;
};

// Connecting also opens the image connection. Advancing the fixture's scheduler by
// kMachineQueryDelayMs lets the delayed machine query go out, and its reply fills serverMachine.
TEST_F(RealServerTest, ConnectsAndLearnsVersionBuildAndMachine) {
  ASSERT_TRUE(session->Connect(kHost));
  EXPECT_TRUE(session->ImageConnection().IsOpen());
  scheduler.Advance(kMachineQueryDelayMs);
  const ControllerState& state = session->State();
  EXPECT_TRUE(PumpUntil([&] { return !state.serverMachine.empty(); }));
  EXPECT_EQ(state.serverVersion, 23);
  EXPECT_EQ(state.serverBuild, "2-34");
  EXPECT_TRUE(session->Connected());
  EXPECT_TRUE(ui.boxes.empty());

  // The machine-info box shows the version padded to three digits: 23 appears as "023".
  actions->OnMenu(menu_item::kMachineInfos);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].text.find("\nVersion: 023\nBuild: 2-34\nMachine: "), std::string::npos);
}

// With responserefresh at 1, opening the window asks for a preview right away. Each quiet 100 ms
// sends "254#1#1" until a decoded preview of the expected size reaches the ui.
TEST_F(RealServerTest, PreviewIsFetchedOverTheImageConnectionAndDecoded) {
  ASSERT_TRUE(session->Connect(kHost));
  config.settings.responserefresh = 1;
  actions->WindowOpened();  // asks for a preview at once
  EXPECT_TRUE(PumpUntil([&] { return !ui.previews.empty(); },
                        [&] { session->SendIfConnected("254#1#1"); }));
  ASSERT_FALSE(ui.previews.empty());
  EXPECT_EQ(ui.previews[0].width, kPreviewWidth);
  EXPECT_EQ(ui.previews[0].height, kPreviewHeight);
  EXPECT_TRUE(ui.boxes.empty());
}

// Each button press is followed by a CountdownPoll tick, and the reply to that tick sets
// countdownActive. Stopping is polled again on every quiet interval until the reply shows 0.
TEST_F(RealServerTest, CountdownButtonsAndTheCountdownQuery) {
  ASSERT_TRUE(session->Connect(kHost));
  const ControllerState& state = session->State();
  actions->OnGadget(Gadget::Countdown5);
  actions->OnTimer(MainTimer::CountdownPoll);
  EXPECT_TRUE(PumpUntil([&] { return state.countdownActive == 1; }));
  actions->OnGadget(Gadget::StopCountdown);
  actions->OnTimer(MainTimer::CountdownPoll);
  EXPECT_TRUE(PumpUntil([&] { return state.countdownActive == 0; },
                        [&] { actions->OnTimer(MainTimer::CountdownPoll); }));
  EXPECT_TRUE(ui.boxes.empty());
}

// The yes answer is queued before the menu opens, so the confirmation is accepted. The session is
// disconnected at once, and the process must exit with code 0 within ten seconds.
TEST_F(RealServerTest, KillEndsTheServer) {
  ASSERT_TRUE(session->Connect(kHost));
  ui.yesNoAnswers.push_back(kBoxAnswerYes);
  actions->OnMenu(menu_item::kKill);
  EXPECT_FALSE(session->Connected());
  const std::optional<int> exitCode = realServer_.WaitForExit(10'000);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
}

// ---- a server with keys ----

constexpr std::string_view kAccessKey = "front of house";
constexpr std::string_view kViewKey = "stage-manager";

// server.cfg is written into the server's data directory before the server starts, holding both an
// access key and a view key. The controller gets its own config file in a temporary directory.
class KeyedRealServerTest : public RealServerTest {
 protected:
  void PrepareServerHome() override {
    const std::string data = realServer_.DataDirectory();
    // mkdir must succeed, so the data directory must not exist yet; 0700 keeps it private to the
    // user.
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::ofstream(data + "/server.cfg") << "[gerenal]\nfirststart = 0\naccesskey = " << kAccessKey
                                        << "\nviewkey = " << kViewKey << "\n";
    // The controller's own file, so that a key it stores lands here.
    config.configPath = controllerHome_.path() + "/config.cfg";
    ASSERT_TRUE(SaveConfig(config, ""));
  }

  // Loads a fresh startup config from the controller's file, so the result shows what reached the
  // disk rather than what is held in memory.
  std::string StoredKey() {
    ProgramConfig stored = StartupConfig(Program::Controller);
    stored.configPath = config.configPath;
    EXPECT_TRUE(LoadConfig(stored, ""));
    return stored.settings.accesskey;
  }

  // The preview comes over the image connection, which proved the key as well.
  bool PreviewArrives() {
    config.settings.responserefresh = 1;
    actions->WindowOpened();
    return PumpUntil([&] { return !ui.previews.empty(); },
                     [&] { session->SendIfConnected("254#1#1"); });
  }

  TempDir controllerHome_;
};

TEST_F(KeyedRealServerTest, TheRightKeyGivesFullControl) {
  config.settings.accesskey = std::string(kAccessKey);
  ASSERT_TRUE(session->Connect(kHost));
  EXPECT_TRUE(session->ImageConnection().IsOpen());
  EXPECT_TRUE(ui.secretBoxes.empty());
  EXPECT_FALSE(session->State().viewOnly);
  const ControllerState& state = session->State();
  actions->OnGadget(Gadget::Countdown5);
  actions->OnTimer(MainTimer::CountdownPoll);
  EXPECT_TRUE(PumpUntil([&] { return state.countdownActive == 1; }));
  EXPECT_TRUE(PreviewArrives());
  scheduler.Advance(kMachineQueryDelayMs);
  EXPECT_TRUE(PumpUntil([&] { return !state.serverMachine.empty(); }));
  EXPECT_EQ(state.serverVersion, 23);
  EXPECT_TRUE(ui.boxes.empty());
}

// The stored old key is refused, and the one key box is answered with the right key. That key must
// then be in memory and in the config file, and the file's mode must be 0600.
TEST_F(KeyedRealServerTest, AWrongKeyIsAskedForAndTheTypedKeyIsStored) {
  config.settings.accesskey = "an old key";
  ui.secretAnswers.push_back(std::string(kAccessKey));
  ASSERT_TRUE(session->Connect(kHost));
  ASSERT_EQ(ui.secretBoxes.size(), 1u);
  EXPECT_EQ(ui.secretBoxes[0].title, MessageText("Key_Title"));
  EXPECT_EQ(ui.secretBoxes[0].prompt, MessageText("Key_Prompt"));
  EXPECT_EQ(ui.secretBoxes[0].defaultText, MessageText("Key_Cancel"));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(config.settings.accesskey, kAccessKey);
  EXPECT_EQ(StoredKey(), kAccessKey);
  struct stat info {};
  ASSERT_EQ(::stat(config.configPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const ControllerState& state = session->State();
  actions->OnGadget(Gadget::Countdown5);
  actions->OnTimer(MainTimer::CountdownPoll);
  EXPECT_TRUE(PumpUntil([&] { return state.countdownActive == 1; }));
}

// No answer is queued for the key box, so Connect fails without showing any error box and without
// storing a key.
TEST_F(KeyedRealServerTest, WithoutAKeyCancellingTheBoxStaysUnconnected) {
  EXPECT_FALSE(session->Connect(kHost));
  EXPECT_EQ(ui.secretBoxes.size(), 1u);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(StoredKey(), "");
}

// The typed key is refused as well: one key box, then exactly one Key_Refused box, and the key is
// cleared both in memory and on disk.
TEST_F(KeyedRealServerTest, ATypedKeyThatIsRefusedTooIsReportedOnce) {
  ui.secretAnswers.push_back(std::string("not the key"));
  EXPECT_FALSE(session->Connect(kHost));
  EXPECT_EQ(ui.secretBoxes.size(), 1u);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("Key_Refused"));
  EXPECT_EQ(StoredKey(), "");
  EXPECT_EQ(config.settings.accesskey, "");
}

// The view key sets viewOnly and reports true to the ui exactly once. A countdown press must then
// leave countdownActive at 0.
TEST_F(KeyedRealServerTest, TheViewKeyWatchesAndChangesNothing) {
  config.settings.accesskey = std::string(kViewKey);
  ASSERT_TRUE(session->Connect(kHost));
  EXPECT_TRUE(session->State().viewOnly);
  EXPECT_EQ(ui.viewOnly, std::vector<bool>{true});
  EXPECT_TRUE(PreviewArrives());
  // The buttons are greyed; should a press get through, it sends nothing.
  const ControllerState& state = session->State();
  actions->OnGadget(Gadget::Countdown5);
  actions->OnTimer(MainTimer::CountdownPoll);
  // Replies come in order: once the version is known, the countdown answer was handled.
  scheduler.Advance(kVersionQueryDelayMs);
  ASSERT_TRUE(PumpUntil([&] { return state.serverVersion == 23; }));
  EXPECT_EQ(state.countdownActive, 0);
  // Disconnecting reports viewOnly false to the ui.
  session->DisconnectMenu();
  EXPECT_EQ(ui.viewOnly, (std::vector<bool>{true, false}));
}

}  // namespace
