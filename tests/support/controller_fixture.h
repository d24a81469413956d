#pragma once
// A controller's logic wired to a fake window, a scheduler on a fake clock and an in-memory
// server, all on the test's thread, with small helpers so that each test reads as a story:
//   Connect(); actions->OnGadget(Gadget::Countdown5); ExpectSent("4#5");
// Tests against a real server process use MakeController(port), which connects over TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/config_store.h"
#include "controller/actions.h"
#include "controller/session.h"
#include "tests/support/fake_controller_ui.h"
#include "tests/support/fake_server_link.h"

// Texts of the fake language table: the selector and the key, so that tests see which text
// was asked for ("8:IN_NoConnection").
inline std::string KeyText(int selector, std::string_view key) {
  return std::to_string(selector) + ":" + std::string(key);
}
inline std::string MessageText(std::string_view key) {
  return KeyText(static_cast<int>(TextSection::Message), key);
}

inline constexpr std::string_view kErrorBoxTitle = "Qor TAVO Controller Error";

// Records which sub-window seams ran and whether a modal scope was open meanwhile.
class RecordingSubWindows final : public SubWindows, public UploadSteps {
 public:
  explicit RecordingSubWindows(FakeControllerUi& ui) : ui_(ui) {}
  void CustomCountdown(ControllerSession&) override { Record("CustomCountdown"); }
  void SendText(ControllerSession&) override { Record("SendText"); }
  void MediaUpload(ControllerSession&) override { Record("MediaUpload"); }
  UploadSteps* UploadWork() override { return this; }
  void Info(ControllerSession&) override { Record("Info"); }
  void Help(ControllerSession&) override { Record("Help"); }
  void About(ControllerSession&) override { Record("About"); }

  // UploadSteps
  bool SendData(ControllerSession&) override {
    Record("UploadData");
    return everyByteSent;
  }
  bool Complete() override {
    Record("UploadComplete");
    return uploadComplete;
  }
  void Drop() override { Record("UploadDropped"); }
  void Fail(ControllerSession&) override { Record("UploadFailed"); }

  std::vector<std::string> calls;
  std::vector<bool> modalDuringCall;
  bool everyByteSent = true;
  bool uploadComplete = true;

 private:
  void Record(std::string name) {
    calls.push_back(std::move(name));
    modalDuringCall.push_back(ui_.modalDepth > 0);
  }
  FakeControllerUi& ui_;
};

class ControllerFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kHost = "127.0.0.1";

  ControllerFixture() { config.settings.lastconnect = "localhost"; }

  // The in-memory server and the controller's logic pointed at it.
  void StartServer(bool imagePort = true) {
    server = std::make_unique<FakeServer>(imagePort);
    MakeController(server.get(), kDefaultCommandPort);
  }

  // The controller's logic on TCP sockets to 127.0.0.1:port.
  void MakeController(uint16_t port) { MakeController(nullptr, port); }

  void MakeController(ServerLink* link, uint16_t port) {
    actions.reset();
    session = std::make_unique<ControllerSession>(ui, KeyText, scheduler, config,
                                                  SessionOptions{port, 2000, {}, link});
    actions = std::make_unique<Actions>(*session, subWindows, clock, [this] { ++updateChecks; });
  }

  // Connects to the in-memory server and checks the identification on both connections.
  void Connect() {
    const size_t before = server->Commands().size();
    ASSERT_TRUE(session->Connect(kHost));
    const int32_t id = session->State().sessionId;
    const std::vector<std::string> lines = server->Commands();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], "248#" + std::to_string(id));
    sent = before + 1;
  }

  // The next message the server received is `line`.
  void ExpectSent(std::string_view line) {
    const std::vector<std::string> lines = server->Commands();
    ASSERT_GT(lines.size(), sent) << "nothing came, expected " << line;
    EXPECT_EQ(lines[sent], line);
    ++sent;
  }

  // Nothing was sent since the last expectation: a marker sent now is the next line.
  void ExpectNothingSent() {
    ASSERT_TRUE(session->SendIfConnected("251#marker"));
    ExpectSent("251#marker");
  }

  // Handles at most one reply line that has arrived.
  PumpResult PumpOne() { return actions->PumpOneReply(); }

  // The server sends `reply`; the controller reads and handles it.
  void Receive(std::string_view reply) {
    ASSERT_TRUE(server->Reply(reply));
    ASSERT_EQ(PumpOne(), PumpResult::Handled) << reply;
  }

  FakeClock clock;
  ManualScheduler scheduler{clock};
  FakeControllerUi ui;
  RecordingSubWindows subWindows{ui};
  ProgramConfig config = StartupConfig(Program::Controller);
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<ControllerSession> session;
  std::unique_ptr<Actions> actions;
  int updateChecks = 0;
  size_t sent = 0;  // command lines the server received that a test has looked at
};
