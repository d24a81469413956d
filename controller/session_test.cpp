/*
 * Tests the controller session against a scripted server from ControllerFixture. The areas covered
 * are connects with and without the image port, the server queries sent at fixed delays after a
 * connect, refusal of an old server version, startup and menu connects, disconnecting, and raw
 * byte sending. Time moves only through scheduler.Advance, so a delayed send happens exactly when
 * its delay has elapsed. Receive feeds a server line to the session, and ExpectSent and
 * ExpectNothingSent check the commands the fake server got. The fake ui records boxes, inputs and
 * menu states, and config holds the last host connected to.
 */
#include "controller/session.h"

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"

namespace {

using SessionTest = ControllerFixture;

// One session id must appear on the image connection and the host at the server, and lastconnect
// takes the host after the successful connect, with no box shown.
TEST_F(SessionTest, ConnectIdentifiesBothConnectionsWithOneSessionId) {
  StartServer();
  Connect();
  const std::string id = std::to_string(session->State().sessionId);
  EXPECT_EQ(server->ImageSessionIds(), std::vector<int32_t>{session->State().sessionId});
  EXPECT_EQ(server->Hosts(), std::vector<std::string>{std::string(kHost)});
  EXPECT_TRUE(session->Connected());
  EXPECT_TRUE(session->ImageConnection().IsOpen());
  EXPECT_EQ(config.settings.lastconnect, kHost);
  EXPECT_GE(ui.connectionChanges, 1);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(SessionTest, ServerInformationIsAskedForAfterConnecting) {
  StartServer();
  Connect();
  // One millisecond short of the version delay nothing is out yet; each later advance is a
  // difference of two delays, so it lands exactly on the next query's due time.
  scheduler.Advance(kVersionQueryDelayMs - 1);
  ExpectNothingSent();
  scheduler.Advance(1);
  ExpectSent("253#1");
  scheduler.Advance(kBuildQueryDelayMs - kVersionQueryDelayMs);
  ExpectSent("253#2");
  scheduler.Advance(kMachineQueryDelayMs - kBuildQueryDelayMs);
  ExpectSent("253#4");

  // The answers fill State(): the version as a number, build and machine as the whole text after
  // the key, spaces included.
  Receive("253#1#23");
  Receive("253#2#2-34");
  Receive("253#4#Linux tavo-room 6.1.0");
  EXPECT_EQ(session->State().serverVersion, 23);
  EXPECT_EQ(session->State().serverBuild, "2-34");
  EXPECT_EQ(session->State().serverMachine, "Linux tavo-room 6.1.0");
  EXPECT_TRUE(session->Connected());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(SessionTest, ServerBelowVersion23IsRefusedAndDisconnected) {
  StartServer();
  Connect();
  scheduler.Advance(kVersionQueryDelayMs);
  ExpectSent("253#1");
  // An answer of 22 is below 23, so the session closes the command connection and reports
  // Invalid_ServVer with the error flag.
  Receive("253#1#22");

  EXPECT_FALSE(session->Connected());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, MessageText("Invalid_ServVer"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  ASSERT_EQ(server->CommandConnectionsClosed(), 1);

  // The queries still due belonged to the refused connection.
  scheduler.Advance(kMachineQueryDelayMs);
  // Advancing past every delay sends nothing more: the last command is still the version query and
  // no timer remains.
  EXPECT_EQ(server->Commands().back(), "253#1");
  EXPECT_EQ(scheduler.Pending(), 0u);
}

TEST_F(SessionTest, PendingQueriesNeverReachALaterConnection) {
  StartServer();
  Connect();
  scheduler.Advance(500);
  // Disconnecting 500 ms in leaves all three queries of the first connection unsent.
  session->DisconnectMenu();
  ASSERT_EQ(server->CommandConnectionsClosed(), 1);

  scheduler.Advance(500);
  Connect();                                    // the same server, a new connection
  scheduler.Advance(kVersionQueryDelayMs - 1);  // the first connection's times have passed
  ExpectNothingSent();
  scheduler.Advance(1);
  ExpectSent("253#1");
}

TEST_F(SessionTest, QueriesDueDuringAnUploadWaitForItsEnd) {
  StartServer();
  Connect();
  // The server is ready for picture bytes: they go out on this connection, and the upload
  // lasts until the server confirms them.
  Receive("250#2#5000");
  // Five retry intervals past the last query delay still send nothing while the upload is busy.
  scheduler.Advance(kMachineQueryDelayMs + 5 * kUploadWaitRetryMs);
  ASSERT_TRUE(session->Upload().Busy());
  ExpectNothingSent();

  Receive("250#4#5000#1");
  ASSERT_FALSE(session->Upload().Busy());
  // Once the confirming line has ended the upload, one more retry interval sends all three waiting
  // queries in order.
  scheduler.Advance(kUploadWaitRetryMs);
  ExpectSent("253#1");
  ExpectSent("253#2");
  ExpectSent("253#4");

  // Waiting does not carry them over to another connection either.
  subWindows.everyByteSent = false;  // the data step after the disconnect fails
  Receive("250#2#5000");
  // A command queued for 10 ms fires while the second upload is busy and has to wait, so the
  // disconnect below must drop it along with the upload's data step.
  session->AfterOnConnection(10, [this] { session->SendIfConnected("1"); });
  scheduler.Advance(10);
  ASSERT_TRUE(session->Upload().Busy());
  session->DisconnectMenu();
  scheduler.Advance(kUploadDataDelayMs);
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_EQ(scheduler.Pending(), 0u);
  // The server got no command after `sent` was taken: neither the queued "1" nor anything from the
  // failed data step.
  EXPECT_EQ(server->Commands().size(), sent);
}

TEST_F(SessionTest, NothingBehindThePortShowsCantConnect) {
  StartServer();
  // A refused connect returns false and reports IN_CantConnect with only kBoxOk, not the error
  // flag.
  server->RefuseConnections(true);
  EXPECT_FALSE(session->Connect(kHost));

  EXPECT_FALSE(session->Connected());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_CantConnect"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxOk);
  EXPECT_EQ(config.settings.lastconnect, "localhost");  // only a successful connect changes it
  EXPECT_EQ(scheduler.Pending(), 0u);
}

TEST_F(SessionTest, OnlyTheCommandPortOpenWorksWithoutPreviews) {
  StartServer(/*imagePort=*/false);
  Connect();

  // Without the image port the command connection still counts as connected; the failure is
  // reported in one box.
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_CantConnect"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxOk);
  EXPECT_TRUE(session->Connected());
  EXPECT_FALSE(session->ImageConnection().IsOpen());

  // A preview offer is fetched, the server finds no image connection and asks again.
  Receive("254#2#5000");
  // The preview offer is answered with "254#3"; the server's "254#6" makes the session send "248#"
  // and its session id, and no preview or further box appears.
  ExpectSent("254#3");
  Receive("254#6");
  ExpectSent("248#" + std::to_string(session->State().sessionId));
  EXPECT_TRUE(ui.previews.empty());
  EXPECT_EQ(ui.boxes.size(), 1u);
}

TEST_F(SessionTest, StartupConnectsAtOnceWithFastConnectOrAutoconnect) {
  StartServer();
  config.settings.lastconnect = std::string(kHost);
  // Both startup paths connect to lastconnect without a prompt: fastConnect true with autoconnect
  // 0, and fastConnect false with autoconnect 1; two command connections show that each made its
  // own.
  for (const bool fastConnect : {true, false}) {
    config.settings.autoconnect = fastConnect ? 0 : 1;
    session->StartupConnect(fastConnect);
    EXPECT_TRUE(session->Connected());
    EXPECT_TRUE(ui.inputs.empty());
    session->DisconnectMenu();
  }
  EXPECT_EQ(server->CommandConnections(), 2);
}

TEST_F(SessionTest, StartupAsksForTheHostOtherwise) {
  StartServer();
  ui.inputAnswers.push_back(std::string(kHost));
  // With neither set, the host is asked for, defaulting to the current lastconnect, and the answer
  // is connected to and stored.
  session->StartupConnect(false);

  ASSERT_EQ(ui.inputs.size(), 1u);
  EXPECT_EQ(ui.inputs[0].title, "Qor TAVO Controller connect with...");
  EXPECT_EQ(ui.inputs[0].prompt, MessageText("IN_HostIP"));
  EXPECT_EQ(ui.inputs[0].defaultText, "localhost");
  EXPECT_TRUE(session->Connected());
  EXPECT_EQ(config.settings.lastconnect, kHost);
}

TEST_F(SessionTest, StartupPromptLeftEmptyStaysUnconnected) {
  StartServer();
  // No queued answer leaves the prompt empty: nothing connects, no box appears, lastconnect is
  // unchanged.
  session->StartupConnect(false);
  EXPECT_EQ(ui.inputs.size(), 1u);
  EXPECT_FALSE(session->Connected());
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(config.settings.lastconnect, "localhost");
}

TEST_F(SessionTest, ConnectMenuWhileConnectedIsRefused) {
  StartServer();
  Connect();
  // Connect while connected shows IN_HaveConnection as an error and never prompts; the server
  // still holds the single command of the first connect.
  actions->OnMenu(menu_item::kConnectTo);
  EXPECT_TRUE(ui.inputs.empty());
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_HaveConnection"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  EXPECT_EQ(server->Commands().size(), 1u);
  ExpectNothingSent();
}

TEST_F(SessionTest, ConnectMenuEnablesDisconnectAfterEveryAttempt) {
  StartServer();
  server->RefuseConnections(true);
  ui.inputAnswers.push_back(std::string(kHost));
  actions->OnMenu(menu_item::kConnectTo);
  EXPECT_FALSE(session->Connected());
  EXPECT_EQ(ui.CountBoxes(MessageText("IN_CantConnect")), 1u);
  EXPECT_EQ(ui.menuEnabled[menu_item::kDisconnect], true);

  server->RefuseConnections(false);
  // Clearing menuEnabled between the attempts shows that the successful one enables Disconnect
  // again by itself.
  ui.menuEnabled.clear();
  ui.inputAnswers.push_back(std::string(kHost));
  actions->OnMenu(menu_item::kConnectTo);
  EXPECT_TRUE(session->Connected());
  EXPECT_EQ(ui.menuEnabled[menu_item::kDisconnect], true);
}

TEST_F(SessionTest, ConnectMenuAnsweredEmptyDoesNothing) {
  StartServer();
  // An empty answer touches no menu item.
  actions->OnMenu(menu_item::kConnectTo);
  EXPECT_EQ(ui.inputs.size(), 1u);
  EXPECT_FALSE(session->Connected());
  EXPECT_TRUE(ui.menuEnabled.empty());
}

TEST_F(SessionTest, DisconnectClosesBothAndForgetsTheServer) {
  StartServer();
  Connect();
  Receive("253#1#23");
  Receive("253#2#2-34");
  Receive("253#4#room");
  // Disconnecting resets the version to 0 and the texts to empty, disables Disconnect, and closes
  // both connections without a word to the server.
  actions->OnMenu(menu_item::kDisconnect);

  EXPECT_FALSE(session->Connected());
  EXPECT_FALSE(session->ImageConnection().IsOpen());
  EXPECT_EQ(session->State().serverVersion, 0);
  EXPECT_EQ(session->State().serverBuild, "");
  EXPECT_EQ(session->State().serverMachine, "");
  EXPECT_EQ(ui.menuEnabled[menu_item::kDisconnect], false);
  EXPECT_EQ(server->CommandConnectionsClosed(), 1);
  EXPECT_FALSE(server->ImageConnectionOpen());
  // Nothing was said to the server before closing.
  EXPECT_EQ(server->Commands().size(), 1u);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(SessionTest, DisconnectWhileUnconnectedDoesNothing) {
  StartServer();
  actions->OnMenu(menu_item::kDisconnect);
  EXPECT_TRUE(ui.menuEnabled.empty());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(SessionTest, RawBytesGoOnlyToAnOpenConnection) {
  StartServer();
  const uint8_t bytes[] = {'2', '5', '1', '#', 'r', '\r', '\n'};
  // SendBytes returns -1 without a connection and the byte count with one, delivering the bytes
  // unchanged; after CloseConnections it returns -1 again.
  EXPECT_EQ(session->SendBytes(bytes), -1);
  Connect();
  EXPECT_EQ(session->SendBytes(bytes), static_cast<ssize_t>(sizeof bytes));
  EXPECT_EQ(server->RawBytes(), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  session->CloseConnections();
  EXPECT_EQ(session->SendBytes(bytes), -1);
}

}  // namespace
