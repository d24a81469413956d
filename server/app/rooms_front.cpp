#include "server/app/rooms_front.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "server/access_config.h"
#include "server/app/web_front.h"
#include "server/ip_address.h"

namespace {

// Messages carried out per pass of the loop; more wait for the next pass, so a flood on the
// command topics cannot keep the display from drawing.
constexpr size_t kMessagesPerPass = 16;

int64_t WallNowMs() { return g_get_real_time() / 1000; }

}  // namespace

RoomsFront::RoomsFront(ServerApp& app, NetworkWiring& network)
    : app_(app),
      network_(network),
      watch_(app.display().clock),
      // Picture numbers of this run start beyond any number of an earlier run.
      versionBase_(static_cast<uint64_t>(g_get_real_time() / 1000) * 1000) {
  app_.AddFront([this] { Start(); }, [this] { Stop(); });
  auto preview = std::move(app_.previewPublished);
  app_.previewPublished = [this, preview] {
    if (preview) preview();
    if (broker_) PublishPicture();
  };
  auto changed = std::move(app_.displayChanged);
  app_.displayChanged = [this, changed] {
    if (changed) changed();
    if (broker_) PublishState();
  };
}

RoomsFront::~RoomsFront() { Stop(); }

void RoomsFront::Note(const std::string& text) {
  app_.log().WriteLogLine(text);
  std::cerr << "Qor TAVO Server: " << text << std::endl;
}

void RoomsFront::Start() {
  const Settings& settings = app_.config().settings;
  RoomLinkConfigResult read = RoomLinkConfigFrom(settings, g_get_host_name());
  if (!read.config) {
    if (!read.error.empty()) Note("No rooms link: " + read.error);
    return;
  }
  if (network_.media() == nullptr) return;
  config_ = std::move(read.config);
  topics_ = TopicsOf(*config_);
  info_.room = config_->room;
  info_.groups = config_->groups;
  info_.address = LastIpv4Address();
  info_.commandPort = app_.startup().port;
  info_.imagePort = app_.startup().port + 1;
  std::string portError;
  if (const auto web = WebPort(settings.httpport, app_.startup().port, portError)) {
    info_.httpPort = *web;
  }

  // The link's commands run as one more command client with full control: who may publish
  // commands is the broker's access list to decide.
  client_ = std::make_unique<CommandClient>(0, app_.display().clock);
  services_ = std::make_unique<DispatchServices>(
      DispatchServices{*network_.media(), network_.programs(), {}});
  const AccessConfigResult access = AccessConfigFrom(settings, app_.startup().listenAddress);
  if (access.config) services_->switches = access.config->switches;
  services_->note = [this](std::string_view text) { Note(std::string(text)); };
  carryHooks_.switchScreenMode = [this](uint8_t target) { app_.SwitchScreenMode(target); };
  carryHooks_.quit = [this](int delayMs) { app_.RequestQuit(delayMs); };
  carryHooks_.commandDone = [this] { app_.ScheduleRender(); };
  schedule_ = std::make_unique<RoomPublishSchedule>(app_.display().clock);

  BrokerOptions options = config_->broker;
  options.clientId = "qortavo-" + config_->room + "-" + std::to_string(g_random_int());
  options.willTopic = topics_.state;
  options.willPayload = OfflineStateJson(info_);
  options.maxPayloadBytes = kMaxJsonCommandBytes;
  options.subscriptions = topics_.commandTopics;
  // The link's thread only writes to an event descriptor; the loop watches it, so no GLib
  // call crosses threads.
  wakeFd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) {
    Note("No rooms link: no event descriptor for it");
    return;
  }
  wakeSource_.Reset(g_unix_fd_add(
      wakeFd_.get(), G_IO_IN,
      +[](gint fd, GIOCondition, gpointer self) -> gboolean {
        uint64_t count = 0;
        if (::read(fd, &count, sizeof count) < 0) {
          // EAGAIN: drained by an earlier round; TakeEvents sees what is left.
        }
        static_cast<RoomsFront*>(self)->TakeEvents();
        return G_SOURCE_CONTINUE;
      },
      this));
  const int wakeFd = wakeFd_.get();
  broker_ = std::make_unique<BrokerClient>(std::move(options), [wakeFd] { WakeLoop(wakeFd); });
  std::string error;
  if (!broker_->Start(error)) {
    Note("No rooms link: " + error);
    broker_.reset();
    return;
  }
  const BrokerOptions& broker = config_->broker;
  Note("Rooms link: room \"" + config_->room + "\" through the broker at " + broker.host + ":" +
       std::to_string(broker.port) + (broker.caFile.empty() ? "" : " (TLS)"));
}

void RoomsFront::Stop() {
  stateTimer_.Reset();
  pictureTimer_.Reset();
  watchTimer_.Reset();
  directory_.Clear();
  watch_.End();
  if (!broker_) return;
  broker_->Stop(topics_.state, OfflineStateJson(info_));
  broker_.reset();
  wakeSource_.Reset();
  wakeFd_ = UniqueFd();
}

void RoomsFront::WakeLoop(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // Only a counter at its ceiling refuses, and then a wake-up is pending anyway.
  }
}

void RoomsFront::TakeEvents() {
  if (!broker_) return;
  std::vector<BrokerEvent> events = broker_->TakeEvents(kMessagesPerPass);
  for (const BrokerEvent& event : events) {
    switch (event.kind) {
      case BrokerEvent::Kind::Connected:
        lastReason_.clear();
        Note("Rooms link: connected to the broker at " + config_->broker.host + ":" +
             std::to_string(config_->broker.port));
        schedule_->Reconnected();
        lastReport_.reset();
        PublishState();
        PublishPicture();
        break;
      case BrokerEvent::Kind::Refused:
      case BrokerEvent::Kind::Unreachable:
      case BrokerEvent::Kind::Disconnected: {
        const char* what = event.kind == BrokerEvent::Kind::Refused
                               ? "the broker refused the connection: "
                           : event.kind == BrokerEvent::Kind::Unreachable
                               ? "cannot reach the broker: "
                               : "lost the broker: ";
        // A broker that stays away gives one line, not one per attempt.
        if (what + event.reason != lastReason_) {
          lastReason_ = what + event.reason;
          Note("Rooms link: " + lastReason_);
        }
        break;
      }
      case BrokerEvent::Kind::Message:
        OnMessage(event);
        break;
    }
  }
  // The rest waits for the next pass of the loop.
  if (events.size() == kMessagesPerPass) WakeLoop(wakeFd_.get());
}

void RoomsFront::OnMessage(const BrokerEvent& event) {
  const auto& commandTopics = topics_.commandTopics;
  if (std::find(commandTopics.begin(), commandTopics.end(), event.topic) == commandTopics.end()) {
    // The other rooms' states and pictures, for the rooms view; after it stopped following
    // them, what was still on its way is dropped.
    if (watch_.following()) directory_.Take(event.topic, event.payload, event.payloadBytes);
    return;
  }
  // An empty message is how a kept (retained) message is taken off the broker; it holds no
  // command to answer.
  if (event.payloadBytes == 0) return;
  const RoomCommand parsed = ParseRoomCommand(event.payload, event.payloadBytes);
  std::string error = parsed.error;
  if (event.retained) {
    // A command kept by the broker would be carried out again by every room at every
    // connection; only commands sent now count.
    error = "retained commands are not carried out";
  } else if (parsed.command) {
    int64_t startedAgoMs = 0;
    if (parsed.startAtMs) {
      const StampedStart start = CountFromStamp(*parsed.startAtMs, WallNowMs());
      startedAgoMs = start.startedAgoMs;
      if (info_.clockOffsetMs != start.clockOffsetMs) lastReport_.reset();
      info_.clockOffsetMs = start.clockOffsetMs;
    }
    error = CarryJsonCommand(*parsed.command, *client_, app_.display(), *services_, carryHooks_,
                             "broker", startedAgoMs)
                .error;
  }
  const std::string result = RoomResultJson(config_->room, parsed.idJson, error);
  broker_->Publish(topics_.result, result.data(), result.size(), 1, false);
  PublishState();
}

void RoomsFront::PublishState() {
  if (!broker_ || !broker_->connected()) return;
  const int screenMode = static_cast<int>(app_.screenMode());
  DisplayReport report = ReportDisplay(app_.display(), screenMode, "");
  // Asked after every pass of the loop: the JSON is made only when the display has changed
  // or the state is due again.
  if (report != lastReport_ || schedule_->MsUntilStateRepeat() == 0) {
    const std::string state = RoomStateJson(report, info_);
    if (schedule_->StateDue(state) &&
        broker_->Publish(topics_.state, state.data(), state.size(), 1, true)) {
      schedule_->StateSent(state);
      lastReport_ = std::move(report);
    }
  }
  // The state repeats even when nothing changes, so a room whose last will was published in
  // error (a stale connection timed out) shows up again.
  if (stateTimer_.active()) return;
  stateTimer_.Reset(g_timeout_add(
      static_cast<guint>(std::max<int64_t>(schedule_->MsUntilStateRepeat(), 100)),
      +[](gpointer self) -> gboolean {
        auto* front = static_cast<RoomsFront*>(self);
        front->stateTimer_.Forget();
        front->PublishState();
        return G_SOURCE_REMOVE;
      },
      this));
}

void RoomsFront::PublishPicture() {
  if (!broker_ || !broker_->connected()) return;
  std::shared_ptr<const std::vector<uint8_t>> jpeg;
  {
    std::lock_guard<std::mutex> guard(app_.display().preview.lock);
    jpeg = app_.display().preview.jpeg;
  }
  if (!jpeg) return;
  const int64_t wait = schedule_->PictureWaitMs(*jpeg);
  if (wait < 0) return;
  if (wait == 0 &&
      broker_->PublishUnlessBusy(topics_.preview, jpeg->data(), jpeg->size(), true)) {
    schedule_->PictureSent(*jpeg);
    return;
  }
  // Too soon after the last one, or the last one still on its way: asked again later.
  if (pictureTimer_.active()) return;
  pictureTimer_.Reset(g_timeout_add(
      static_cast<guint>(std::max<int64_t>(wait, 50)),
      +[](gpointer self) -> gboolean {
        auto* front = static_cast<RoomsFront*>(self);
        front->pictureTimer_.Forget();
        front->PublishPicture();
        return G_SOURCE_REMOVE;
      },
      this));
}

// --- the rooms view of the web page ---------------------------------------------------------

void RoomsFront::LookAtRooms() {
  if (!broker_) return;
  if (watch_.Look()) {
    // States first: a picture is listed only once its room's state is known.
    broker_->Subscribe(RoomDirectory::StateTopics());
    broker_->Subscribe(RoomDirectory::PreviewTopics());
  }
  ArmWatchTimer();
}

void RoomsFront::ArmWatchTimer() {
  if (watchTimer_.active()) return;
  watchTimer_.Reset(g_timeout_add(
      static_cast<guint>(std::max<int64_t>(watch_.MsUntilIdle(), 1000)),
      +[](gpointer self) -> gboolean {
        auto* front = static_cast<RoomsFront*>(self);
        front->watchTimer_.Forget();
        front->CheckRoomsWatch();
        return G_SOURCE_REMOVE;
      },
      this));
}

void RoomsFront::CheckRoomsWatch() {
  if (!broker_) return;
  if (watch_.Idle()) {
    // Nobody looks any more: every room's picture would only cost the broker traffic.
    broker_->Unsubscribe(RoomDirectory::PreviewTopics());
    broker_->Unsubscribe(RoomDirectory::StateTopics());
    directory_.Clear();
    return;
  }
  if (watch_.following()) ArmWatchTimer();
}

std::string RoomsFront::ListJson() {
  LookAtRooms();
  return RoomsListJson(directory_, broker_ && broker_->connected(), versionBase_);
}

std::shared_ptr<const std::vector<uint8_t>> RoomsFront::Preview(std::string_view room,
                                                                 uint64_t& version) {
  const RoomSummary* found = directory_.Find(room);
  if (found == nullptr || !found->preview) return nullptr;
  version = versionBase_ + found->previewVersion;
  return found->preview;
}

WebRooms::SendAnswer RoomsFront::Send(std::string_view body, bool accessKey,
                                      const MachineSwitches& switches) {
  SendAnswer answer;
  const RoomsCommandRequest request = ParseRoomsCommandRequest(body, WallNowMs());
  if (!request.command) return {400, request.error, 0};
  const std::string refusal = RelayRefusal(*request.command, accessKey, switches);
  if (!refusal.empty()) return {403, refusal, 0};
  if (!broker_ || !broker_->connected()) {
    return {503, "the broker is not connected: nothing was sent", 0};
  }
  for (const RelayedMessage& message : request.messages) {
    if (!broker_->Publish(message.topic, message.payload.data(), message.payload.size(), 1,
                          false)) {
      answer.status = 503;
      answer.error = "the broker went away after " + std::to_string(answer.sent) + " of " +
                     std::to_string(request.messages.size()) + " messages";
      return answer;
    }
    ++answer.sent;
  }
  return answer;
}
