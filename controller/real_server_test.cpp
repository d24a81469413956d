// The controller's logic against a real display server: `server --headless --port=N` started
// in a temporary HOME, over TCP on loopback. The tests run when TAVO_SERVER_BINARY names the
// server program (the e2e run sets it) and are skipped otherwise.
#include "tests/support/real_server.h"

#include <poll.h>

#include "tests/support/controller_fixture.h"

namespace {

class RealServerTest : public ControllerFixture {
 protected:
  void SetUp() override {
    if (RealServer::Binary().empty()) GTEST_SKIP() << "TAVO_SERVER_BINARY not set";
    ASSERT_EQ(realServer_.StartOnFreePort(), "");
    MakeController(realServer_.Port());
  }

  void TearDown() override {
    actions.reset();
    session.reset();
  }

  // Handles replies until `done` holds; `again` runs whenever no reply came for a while.
  template <typename Done>
  bool PumpUntil(Done done, const std::function<void()>& again = {}) {
    const int64_t deadline = SystemClock().NowMs() + 10'000;
    while (!done()) {
      if (SystemClock().NowMs() >= deadline || !session->Connected()) return false;
      if (actions->PumpOneReply() == PumpResult::Handled) continue;
      pollfd entry{session->CommandConnection().WatchFd(), POLLIN, 0};
      if (poll(&entry, 1, 100) == 0 && again) again();
    }
    return true;
  }

  RealServer realServer_;
};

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

  actions->OnMenu(menu_item::kMachineInfos);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].text.find("\nVersion: 023\nBuild: 2-34\nMachine: "), std::string::npos);
}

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

TEST_F(RealServerTest, KillEndsTheServer) {
  ASSERT_TRUE(session->Connect(kHost));
  ui.yesNoAnswers.push_back(kBoxAnswerYes);
  actions->OnMenu(menu_item::kKill);
  EXPECT_FALSE(session->Connected());
  const std::optional<int> exitCode = realServer_.WaitForExit(10'000);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0);
}

}  // namespace
