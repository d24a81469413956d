#include "controller/session.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/message_box.h"
#include "base/clock.h"
#include "controller/link_access.h"
#include "protocol/messages.h"

namespace {

ServerLink& Sockets() {
  static SocketLink sockets;  // holds no state of its own
  return sockets;
}

}  // namespace

ControllerSession::ControllerSession(ControllerUi& ui, TextLookup texts, Scheduler& scheduler,
                                     ProgramConfig& config, SessionOptions options)
    : ui_(ui),
      texts_(std::move(texts)),
      scheduler_(scheduler),
      config_(config),
      options_(std::move(options)),
      link_(options_.link != nullptr ? *options_.link : Sockets()) {}

ControllerSession::~ControllerSession() { ForgetConnectionTasks(); }

std::string ControllerSession::Text(TextSection section, std::string_view key) const {
  if (!texts_) return {};
  return texts_(static_cast<int>(section), key);
}

std::string ControllerSession::Text(TextSection section, DefaultedText text) const {
  return LookupDefaulted(texts_, static_cast<int>(section), text);
}

int ControllerSession::ErrorBox(std::string_view text, int flags) {
  return ui_.ShowMessageBox(ProgramBoxTitle(Program::Controller, "Error"), text, flags);
}

void ControllerSession::StartupConnect(bool fastConnect) {
  if (fastConnect || config_.settings.autoconnect == 1) {
    Connect(config_.settings.lastconnect);
    return;
  }
  const std::string host = ui_.InputBox(kConnectBoxTitle, Text(TextSection::Message, "IN_HostIP"),
                                        config_.settings.lastconnect);
  if (!host.empty()) Connect(host);
}

bool ControllerSession::Connect(std::string_view host, uint16_t commandPort) {
  if (host.empty()) return Connected();
  const uint16_t port = commandPort != 0 ? commandPort : options_.commandPort;
  switch (ConnectWithKey(host, port, config_.settings.accesskey)) {
    case Attempt::Connected:
    case Attempt::Failed:
      return Connected();
    case Attempt::KeyNeeded:
    case Attempt::KeyRefused:
      break;
  }
  AskKeyAndConnect(host, port);
  return Connected();
}

void ControllerSession::AskKeyAndConnect(std::string_view host, uint16_t port) {
  const std::optional<std::string> typed = ui_.SecretBox(
      Text(TextSection::Message, kKeyBoxTitleText), Text(TextSection::Message, kKeyBoxPromptText),
      Text(TextSection::Message, kKeyBoxCancelText));
  if (!typed || typed->empty()) return;
  switch (ConnectWithKey(host, port, *typed)) {
    case Attempt::Connected:
      StoreKey(*typed);
      break;
    case Attempt::KeyNeeded:
    case Attempt::KeyRefused:
      ErrorBox(Text(TextSection::Message, kKeyRefusedText), kBoxError);
      break;
    case Attempt::Failed:
      break;
  }
}

void ControllerSession::KeyRequestedLate() {
  // The challenge came after the moment a controller without a key listens for it: the
  // connection is of no use (the server carries nothing out), so it is made again with a key.
  const std::string host = config_.settings.lastconnect;
  const uint16_t port = port_ != 0 ? port_ : options_.commandPort;
  CloseConnections();
  if (!host.empty()) AskKeyAndConnect(host, port);
}

ControllerSession::Attempt ControllerSession::ConnectWithKey(std::string_view host, uint16_t port,
                                                             const std::string& key) {
  const int64_t openedAt = SystemClock().NowMs();
  std::unique_ptr<Connection> command = link_.OpenCommand(host, port, options_.connectTimeoutMs);
  if (!command) {
    ErrorBox(Text(TextSection::Message, "IN_CantConnect"), kBoxOk);
    return Attempt::Failed;
  }
  const int window = ChallengeWindowMs(SystemClock().NowMs() - openedAt, kIdentifyDelayMs);
  // With a key at hand the server is asked whether it wants one; without, the controller
  // only listens for a moment and otherwise speaks as it always did.
  const KeyCheck commandCheck = AnswerKeyCheck(*command, key, window, !key.empty());
  switch (commandCheck) {
    case KeyCheck::NotAsked:
    case KeyCheck::Full:
    case KeyCheck::ViewOnly:
      break;
    case KeyCheck::NoKey:
      return Attempt::KeyNeeded;
    case KeyCheck::Refused:
      return Attempt::KeyRefused;
    case KeyCheck::Failed:
      ErrorBox(Text(TextSection::Message, "IN_CantConnect"), kBoxOk);
      return Attempt::Failed;
  }
  // Callers refuse a connect while connected; should one come anyway, the old server is
  // dropped first so that nothing meant for it reaches the new one.
  CloseConnections();
  {
    const std::lock_guard<std::mutex> lock(sendLock_);
    command_ = std::move(command);
  }
  ++generation_;
  config_.settings.lastconnect = std::string(host);
  port_ = port;
  state_.sessionId = ChooseSessionId();

  // Server information, a little after connecting, on this connection only.
  const std::pair<int, message::InfoItem> queries[] = {
      {kVersionQueryDelayMs, message::InfoItem::Version},
      {kBuildQueryDelayMs, message::InfoItem::BuildText},
      {kMachineQueryDelayMs, message::InfoItem::MachineText},
  };
  for (const auto& [delayMs, item] : queries) {
    AfterOnConnection(delayMs, [this, item = item] { SendIfConnected(message::InfoQuery(item)); });
  }

  // The image connection proves the same key; one the server asks nothing of waits as long
  // as it always did before identifying itself.
  bool challengedLate = false;
  const auto imageKeyCheck = [&key, commandCheck, &challengedLate](Connection& image) {
    if (commandCheck == KeyCheck::NotAsked) {
      const KeyCheck check = AnswerKeyCheck(image, key, kIdentifyDelayMs);
      // The server does ask for a key; its challenge on the command connection was slow.
      challengedLate = check == KeyCheck::NoKey;
      return check == KeyCheck::NotAsked;
    }
    // The server asks every connection: its challenge is waited for as long as it takes.
    return AnswerKeyCheck(image, key, kKeyVerdictTimeoutMs) == commandCheck;
  };
  std::unique_ptr<Connection> image =
      link_.OpenImage(host, state_.sessionId, port, options_.connectTimeoutMs, imageKeyCheck);
  if (challengedLate) {
    CloseConnections();
    return Attempt::KeyNeeded;
  }
  if (!image) ErrorBox(Text(TextSection::Message, "IN_CantConnect"), kBoxOk);
  image_ = std::move(image);

  Send(message::Identify(state_.sessionId));
  ui_.CommandConnectionChanged();
  SetViewOnly(commandCheck == KeyCheck::ViewOnly);
  return Attempt::Connected;
}

void ControllerSession::StoreKey(const std::string& key) {
  config_.settings.accesskey = key;
  // Only the key changes in the file; other settings changed in this run are still stored
  // by Save Config alone.
  ProgramConfig onDisk = config_;
  LoadConfig(onDisk, "");
  onDisk.settings.accesskey = key;
  SaveConfig(onDisk, "");
}

void ControllerSession::SetViewOnly(bool viewOnly) {
  state_.viewOnly = viewOnly;
  ui_.SetViewOnly(viewOnly);
}

void ControllerSession::ConnectMenu() {
  if (Connected()) {
    ErrorBox(Text(TextSection::Message, "IN_HaveConnection"), kBoxError);
    return;
  }
  const std::string host = ui_.InputBox(kConnectBoxTitle, Text(TextSection::Message, "IN_HostIP"),
                                        config_.settings.lastconnect);
  if (host.empty()) return;
  Connect(host);
  ui_.SetMenuItemEnabled(menu_item::kDisconnect, true);
}

void ControllerSession::ConnectChosen(std::string_view host, uint16_t commandPort) {
  if (Connected()) {
    ErrorBox(Text(TextSection::Message, "IN_HaveConnection"), kBoxError);
    return;
  }
  if (host.empty()) return;
  Connect(host, commandPort);
  ui_.SetMenuItemEnabled(menu_item::kDisconnect, true);
}

void ControllerSession::DisconnectMenu() {
  if (!Connected()) return;
  CloseConnections();
  state_.serverBuild.clear();
  state_.serverMachine.clear();
  state_.serverVersion = 0;
  ui_.SetMenuItemEnabled(menu_item::kDisconnect, false);
}

void ControllerSession::CloseConnections() {
  const bool wasOpen = Connected() || ImageConnection().IsOpen();
  if (state_.viewOnly) SetViewOnly(false);
  ForgetConnectionTasks();
  ++generation_;
  {
    const std::lock_guard<std::mutex> lock(sendLock_);
    image_.reset();
    command_.reset();
  }
  if (wasOpen) ui_.CommandConnectionChanged();
}

void ControllerSession::AcceptServerVersion(int64_t version) {
  state_.serverVersion = version;
  if (version >= kMinimumServerVersion) return;
  ErrorBox(Text(TextSection::Message, "Invalid_ServVer"), kBoxError);
  CloseConnections();
}

bool ControllerSession::Send(std::string_view message) {
  if (!Connected()) {
    ErrorBox(Text(TextSection::Message, "IN_NoConnection"), kBoxError);
    return false;
  }
  return SendIfConnected(message);
}

bool ControllerSession::SendIfConnected(std::string_view message) {
  const std::lock_guard<std::mutex> lock(sendLock_);
  if (!Connected()) return false;
  return command_->SendMessage(message);
}

ssize_t ControllerSession::SendBytes(std::span<const uint8_t> bytes) {
  const std::lock_guard<std::mutex> lock(sendLock_);
  return Connected() ? command_->SendBytes(bytes) : -1;
}

Scheduler::TaskId ControllerSession::AfterOnConnection(int delayMs, std::function<void()> task) {
  const uint64_t generation = generation_;
  // The id is known only after After() returns; the task finds itself by it to leave the list.
  auto id = std::make_shared<Scheduler::TaskId>(0);
  *id = scheduler_.After(delayMs, [this, generation, id, task = std::move(task)]() mutable {
    std::erase(connectionTasks_, *id);
    if (generation != generation_ || !Connected()) return;
    waitingTasks_.push_back(std::move(task));
    RunWaitingTasks();
  });
  connectionTasks_.push_back(*id);
  return *id;
}

void ControllerSession::RunWaitingTasks() {
  while (!waitingTasks_.empty()) {
    if (!Connected()) {
      waitingTasks_.clear();
      return;
    }
    if (upload_.Busy()) {
      // A line sent now would land among the picture bytes on the same connection; the tasks
      // wait until the upload is over, as the timers do, and then run in the order they came.
      if (!waitRetry_) {
        waitRetry_ = scheduler_.After(kUploadWaitRetryMs, [this] {
          waitRetry_.reset();
          RunWaitingTasks();
        });
      }
      return;
    }
    const std::function<void()> task = std::move(waitingTasks_.front());
    waitingTasks_.pop_front();
    task();
  }
}

void ControllerSession::ForgetConnectionTasks() {
  for (const Scheduler::TaskId id : std::exchange(connectionTasks_, {})) scheduler_.Cancel(id);
  waitingTasks_.clear();
  if (waitRetry_) scheduler_.Cancel(*std::exchange(waitRetry_, std::nullopt));
}
