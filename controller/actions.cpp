/*
 * Builds the controller's main menu and gadget tables and turns menu picks, gadget clicks, timer
 * ticks and server reply lines into actions on the session. Actions registers the sub-windows'
 * upload work with the session's upload while it lives. OnMenu and OnGadget drop server-changing
 * actions in view-only mode, and commands that change the picture schedule one early preview
 * request when auto refresh is on. PumpOneReply reads one line from the command connection,
 * HandleReply parses it and ActOnReply updates the shared ControllerState. A preview offer makes
 * FetchPreview receive and decode a JPEG on the image connection, and previewReceiving keeps the
 * pump from reading in the meantime.
 */
#include "controller/actions.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "app/message_box.h"
#include "protocol/access_proof.h"
#include "protocol/messages.h"
#include "protocol/replies.h"

namespace {

// The code of the key check's lines ("246#1#" challenge, "246#3#" verdict, "246#0").
constexpr std::string_view kKeyCheckCode = "246#";

// These helpers fill MenuRow in field order: kind, id, text key, then the literal flag taken from
// Submenu, the enabled flag and the default text; later fields they leave out are
// value-initialised.
constexpr MenuRow Title(std::string_view key) { return {MenuRowKind::Title, 0, key}; }
constexpr MenuRow Item(int id, std::string_view key, bool enabled = true) {
  return {MenuRowKind::Item, id, key, false, enabled};
}
constexpr MenuRow DefaultedItem(int id, DefaultedText text) {
  return {MenuRowKind::Item, id, text.key, false, true, text.defaultText};
}
constexpr MenuRow Separator() { return {MenuRowKind::Separator, 0, {}}; }
constexpr MenuRow Submenu(std::string_view text, bool literal = false) {
  return {MenuRowKind::SubmenuBegin, 0, text, literal};
}
constexpr MenuRow SubmenuEnd() { return {MenuRowKind::SubmenuEnd, 0, {}}; }

using namespace menu_item;

// The rows given enabled false are Settings, Shortkeys and Machine_Config, the same items OnMenu
// leaves without an action.
constexpr MenuRow kMenuRows[] = {
    Title("Programm"),
    Item(kLoadConfig, "Load_Config"),
    Item(kSaveConfig, "Save_Config"),
    Separator(),
    Item(kSettings, "Settings", false),
    Item(kShortkeys, "Shortkeys", false),
    Separator(),
    Item(kQuit, "Quit"),

    Title("Server"),
    Item(kConnectTo, "Connect_to"),
    Item(kDisconnect, "Disconnect"),
    Separator(),
    Item(kMediaUpload, "Media_Upload"),
    Separator(),
    Item(kKill, "KILL"),
    Item(kMachineInfos, "Machine_Infos"),
    Item(kMachineConfig, "Machine_Config", false),
    Submenu("Machine Output", true),
    Item(kMachineOutWindow, "Machine_Out_Win"),
    Item(kMachineOutScreen, "Machine_Out_Screen"),
    SubmenuEnd(),
    Separator(),
    Item(kMachineShutdown, "Machine_Shutdown"),
    // Last, so that every item before it keeps the place operators know.
    Separator(),
    DefaultedItem(kRooms, kRoomsMenuText),

    Title("Actions"),
    Item(kBlinkOn, "Blink_activ"),
    Item(kBlinkOff, "Blink_deactiv"),
    Separator(),
    Item(kFlash, "Flash"),
    Separator(),
    Submenu("Countdown"),
    Item(kCountdownPause, "Countdown_Pause"),
    Item(kCountdownHide, "Countdown_no_display"),
    Item(kCountdownShow, "Countdown_on_display"),
    SubmenuEnd(),

    Title("?"),
    Item(kInfo, "Info"),
    Item(kHelp, "Help"),
    Separator(),
    Item(kAbout, "About"),
};

// MainGadgetRows hands the rows out in this order; the preview picture takes its size from
// kPreviewWidth and kPreviewHeight.
constexpr GadgetRow kGadgetRows[] = {
    {Gadget::SendText, GadgetKind::Button, "Send_Text", "", 10, 10, 100, 30},
    {Gadget::DefaultLogo, GadgetKind::Button, "Default_Logo", "", 10, 50, 100, 30},
    {Gadget::Blank, GadgetKind::Button, "Blank", "", 10, 90, 100, 30},
    {Gadget::ViewClock, GadgetKind::Button, "View_Clock", "", 120, 10, 120, 30},
    {Gadget::ViewClockDate, GadgetKind::Button, "View_Clock_Date", "", 120, 50, 120, 30},
    {Gadget::ViewOnlyDate, GadgetKind::Button, "View_only_Date", "", 120, 90, 120, 30},
    {Gadget::Countdown1, GadgetKind::Button, "CD_1m", "", 250, 10, 60, 30},
    {Gadget::Countdown2, GadgetKind::Button, "CD_2m", "", 250, 50, 60, 30},
    {Gadget::Countdown5, GadgetKind::Button, "CD_5m", "", 250, 90, 60, 30},
    {Gadget::Countdown10, GadgetKind::Button, "CD_10m", "", 315, 10, 60, 30},
    {Gadget::Countdown15, GadgetKind::Button, "CD_15m", "", 315, 50, 60, 30},
    {Gadget::Countdown20, GadgetKind::Button, "CD_20m", "", 315, 90, 60, 30},
    {Gadget::Countdown30, GadgetKind::Button, "CD_30m", "", 380, 10, 60, 30},
    {Gadget::Countdown60, GadgetKind::Button, "CD_60m", "", 380, 50, 60, 30},
    {Gadget::CustomCountdown, GadgetKind::Button, "CD_C", "TT_CD_C", 445, 10, 50, 30},
    {Gadget::StopCountdown, GadgetKind::Button, "CD_STOP", "TT_CD_STOP", 445, 50, 50, 30},
    {Gadget::AutoRefresh, GadgetKind::CheckBox, "CBG_Autorefresh", "TT_CBG_Autorefresh", 395, 100,
     95, 25},
    {Gadget::Preview, GadgetKind::Picture, "", "TT_IG_80", 5, 130, kPreviewWidth, kPreviewHeight},
};

}  // namespace

std::span<const MenuRow> MainMenuRows() { return kMenuRows; }

std::span<const GadgetRow> MainGadgetRows() { return kGadgetRows; }

// A gadget that maps to one fixed command returns its message. Gadgets that open a window, the
// auto refresh box and the preview return nullopt, so OnGadget sends nothing for them.
std::optional<std::string> GadgetMessage(Gadget gadget) {
  using message::ClockKind;
  using message::Picture;
  switch (gadget) {
    case Gadget::DefaultLogo:
      return message::ShowPicture(Picture::Logo);
    case Gadget::Blank:
      return message::ShowPicture(Picture::Blank);
    case Gadget::ViewClock:
      return message::Clock(ClockKind::Time);
    case Gadget::ViewClockDate:
      return message::Clock(ClockKind::TimeAndDate);
    case Gadget::ViewOnlyDate:
      return message::Clock(ClockKind::Date);
    case Gadget::Countdown1:
      return message::CountdownStart(1);
    case Gadget::Countdown2:
      return message::CountdownStart(2);
    case Gadget::Countdown5:
      return message::CountdownStart(5);
    case Gadget::Countdown10:
      return message::CountdownStart(10);
    case Gadget::Countdown15:
      return message::CountdownStart(15);
    case Gadget::Countdown20:
      return message::CountdownStart(20);
    case Gadget::Countdown30:
      return message::CountdownStart(30);
    case Gadget::Countdown60:
      return message::CountdownStart(60);
    case Gadget::StopCountdown:
      return message::Countdown(message::CountdownAction::Stop);
    case Gadget::SendText:
    case Gadget::CustomCountdown:
    case Gadget::AutoRefresh:
    case Gadget::Preview:
      break;
  }
  return std::nullopt;
}

// Short numbers get leading zeros and long ones keep only their first three digits: 7 gives "007",
// 1234 gives "123".
std::string ThreeDigitVersion(int64_t version) {
  std::string digits = std::to_string(version);
  if (digits.size() < 3) return std::string(3 - digits.size(), '0') + digits;
  digits.resize(3);
  return digits;
}

Actions::Actions(ControllerSession& session, SubWindows& subWindows, const Clock& clock,
                 std::function<void()> updateCheck)
    : session_(session),
      subWindows_(subWindows),
      clock_(clock),
      updateCheck_(std::move(updateCheck)) {
  // The upload's steps are set here, before any menu action can start an upload; the destructor
  // releases the same object.
  session_.Upload().SetSteps(subWindows_.UploadWork());
}

Actions::~Actions() { session_.Upload().ReleaseSteps(subWindows_.UploadWork()); }

void Actions::WindowOpened() {
  ControllerUi& ui = session_.Ui();
  // Auto refresh starts from the configured responserefresh. A non-zero value also starts the
  // preview timer and asks for a first preview at once.
  const bool autoRefresh = session_.Config().settings.responserefresh != 0;
  ui.SetAutoRefreshChecked(autoRefresh);
  autoRefresh_ = autoRefresh;
  if (autoRefresh) {
    ui.SetPreviewTimerRunning(true);
    session_.SendIfConnected(message::PreviewAsk(true));
  }
  // A connected session asks for the countdown state kStartQueryGapMs later, through the session's
  // scheduled tasks rather than at once.
  if (session_.Connected()) {
    session_.AfterOnConnection(kStartQueryGapMs,
                               [this] { session_.SendIfConnected(message::CountdownQuery()); });
  }
}

// The menu items that send something to the server; view-only mode blocks exactly these. Connect,
// Disconnect and Rooms are not among them.
bool ChangesServer(int menuItemId) {
  switch (menuItemId) {
    case kMediaUpload:
    case kKill:
    case kMachineOutWindow:
    case kMachineOutScreen:
    case kMachineShutdown:
    case kBlinkOn:
    case kBlinkOff:
    case kFlash:
    case kCountdownPause:
    case kCountdownHide:
    case kCountdownShow:
      return true;
    default:
      return false;
  }
}

// Every gadget except the auto refresh box and the preview counts as changing the server,
// including those that only open a window.
bool ChangesServer(Gadget gadget) {
  return gadget != Gadget::AutoRefresh && gadget != Gadget::Preview;
}

void Actions::OnMenu(int itemId) {
  using message::CountdownAction;
  // The items are greyed; a shortcut or a stale click must not get through either.
  if (session_.State().viewOnly && ChangesServer(itemId)) return;
  switch (itemId) {
    case kLoadConfig:
      LoadConfigItem();
      break;
    case kSaveConfig:
      SaveConfigItem();
      break;
    case kQuit:
      session_.Ui().Quit();
      break;
    case kConnectTo:
      // ConnectMenu may leave the session unconnected, so the lost-server mark is cleared only
      // when it did connect.
      session_.ConnectMenu();
      if (session_.Connected()) session_.Ui().SetServerLost(false);
      break;
    case kDisconnect:
      session_.DisconnectMenu();
      break;
    case kRooms: {
      {
        const ModalScope modal(session_.Ui());
        subWindows_.Rooms(session_);
      }
      if (session_.Connected()) session_.Ui().SetServerLost(false);
      break;
    }
    case kMediaUpload:
      // Without a connection the upload window is not opened; an error box says so instead.
      if (!session_.Connected()) {
        session_.ErrorBox(session_.Text(TextSection::Message, "IN_NoConnection"), kBoxError);
      } else {
        const ModalScope modal(session_.Ui());
        subWindows_.MediaUpload(session_);
      }
      break;
    case kKill:
      KillServer();
      break;
    case kMachineInfos:
      MachineInfoBox();
      break;
    case kMachineOutWindow:
      SendPictureCommand(message::ScreenMode(message::ScreenTarget::Window));
      break;
    case kMachineOutScreen:
      SendPictureCommand(message::ScreenMode(message::ScreenTarget::FullScreen));
      break;
    case kMachineShutdown:
      ShutDownMachine();
      break;
    case kBlinkOn:
      SendPictureCommand(message::BlinkOn());
      break;
    case kBlinkOff:
      SendPictureCommand(message::BlinkOff());
      break;
    case kFlash:
      SendPictureCommand(message::FlashBackground());
      break;
    // Pause and Hide go through plain Send and so never schedule an early preview, unlike Show.
    case kCountdownPause:
      session_.Send(message::Countdown(CountdownAction::PauseResume));
      break;
    case kCountdownHide:
      session_.Send(message::Countdown(CountdownAction::Hide));
      break;
    case kCountdownShow:
      SendPictureCommand(message::Countdown(CountdownAction::Show));
      break;
    case kInfo: {
      const ModalScope modal(session_.Ui());
      subWindows_.Info(session_);
      break;
    }
    case kHelp:
      subWindows_.Help(session_);
      break;
    case kAbout:
      subWindows_.About(session_);
      break;
    default:  // Settings, Shortkeys and Machine Configuration have no action
      break;
  }
}

void Actions::OnGadget(Gadget gadget) {
  if (session_.State().viewOnly && ChangesServer(gadget)) return;
  switch (gadget) {
    case Gadget::SendText: {
      {
        const ModalScope modal(session_.Ui());
        subWindows_.SendText(session_);
      }
      AskPreviewSoon();  // the window may have sent nothing; the server then offers nothing
      return;
    }
    case Gadget::CustomCountdown: {
      {
        const ModalScope modal(session_.Ui());
        subWindows_.CustomCountdown(session_);
      }
      AskPreviewSoon();
      return;
    }
    default:
      break;
  }
  // The window gadgets have returned above; any other gadget sends its fixed message, if it has
  // one.
  if (const std::optional<std::string> message = GadgetMessage(gadget)) {
    SendPictureCommand(*message);
  }
}

void Actions::SendPictureCommand(const std::string& message) {
  // An early preview is asked for only when Send reports success.
  if (session_.Send(message)) AskPreviewSoon();
}

void Actions::AskPreviewSoon() {
  if (!autoRefresh_ || !session_.Connected()) return;
  // Several commands in a row get one early preview, after the last of them.
  if (earlyPreview_) session_.Tasks().Cancel(*earlyPreview_);
  // The task clears earlyPreview_ before sending, so a later AskPreviewSoon does not try to cancel
  // a task that has already run. Example: three commands 100 ms apart cancel the first two tasks,
  // and one request goes out kEarlyPreviewDelayMs after the third.
  earlyPreview_ = session_.AfterOnConnection(kEarlyPreviewDelayMs, [this] {
    earlyPreview_.reset();
    session_.SendIfConnected(message::PreviewAsk(false));
  });
}

void Actions::ServerLost() {
  // The pending early preview is cancelled and forgotten, so it cannot fire for the lost
  // connection and a later AskPreviewSoon starts clean.
  if (earlyPreview_) session_.Tasks().Cancel(*earlyPreview_);
  earlyPreview_.reset();
  // Disconnected as by the menu, so that "Connect to" works at once.
  session_.DisconnectMenu();
  session_.Ui().SetServerLost(true);
  session_.ErrorBox(kServerLostText, kBoxError);
}

void Actions::OnAutoRefreshToggled(bool checked) {
  // The choice holds for this run only; responserefresh keeps the start-up value.
  autoRefresh_ = checked;
  session_.Ui().SetPreviewTimerRunning(checked);
}

bool Actions::OnTimer(MainTimer timer) {
  ControllerState& state = session_.State();
  // While an upload is busy no timer sends anything and the tick reports false; every other tick
  // reports true.
  if (session_.Upload().Busy()) return false;
  switch (timer) {
    case MainTimer::Preview:
      session_.SendIfConnected(message::PreviewAsk(false));
      break;
    case MainTimer::CountdownRestore:
      // countdownRestoreAt is in milliseconds and the delay in seconds, widened before the
      // multiply so it cannot overflow int. With restoreAt 10000 and delay 5, Show goes out once
      // NowMs reaches 15000, and the zero then disarms it.
      if (state.countdownRestoreAt != 0 &&
          clock_.NowMs() >=
              state.countdownRestoreAt + int64_t{state.countdownRestoreDelay} * 1000) {
        session_.SendIfConnected(message::Countdown(message::CountdownAction::Show));
        state.countdownRestoreAt = 0;
      }
      break;
    case MainTimer::CountdownPoll:
      session_.SendIfConnected(message::CountdownQuery());
      break;
    case MainTimer::UpdateCheck:
      if (updateCheck_) updateCheck_();
      break;
  }
  return true;
}

void Actions::HandleReply(std::string_view line) {
  // The key check's lines are not replies to commands. Only a challenge that came too late
  // for the connect to notice needs anything done; the rest are the check's own answers.
  if (line.starts_with(kKeyCheckCode)) {
    if (ChallengeNonce(line)) session_.KeyRequestedLate();
    return;
  }
  ActOnReply(ParseReply(line));
}

void Actions::ActOnReply(const Reply& parsed) {
  ControllerState& state = session_.State();
  // std::visit with if constexpr picks one branch per reply type. The static_assert in the last
  // branch makes a new reply type fail to compile until it is handled or listed there.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, reply::CountdownState>) {
          state.countdownActive = r.state;
        } else if constexpr (std::is_same_v<R, reply::UploadReady>) {
          session_.Upload().OnReply(message::UploadStep::Ready);
        } else if constexpr (std::is_same_v<R, reply::UploadDone>) {
          session_.Upload().OnReply(message::UploadStep::Done);
        } else if constexpr (std::is_same_v<R, reply::UploadFailed>) {
          session_.Upload().OnReply(message::UploadStep::Failed);
        } else if constexpr (std::is_same_v<R, reply::Version>) {
          session_.AcceptServerVersion(r.version);
        } else if constexpr (std::is_same_v<R, reply::BuildText>) {
          state.serverBuild = r.text;
        } else if constexpr (std::is_same_v<R, reply::MachineText>) {
          state.serverMachine = r.text;
        } else if constexpr (std::is_same_v<R, reply::PreviewReady>) {
          FetchPreview(r.size);
        } else if constexpr (std::is_same_v<R, reply::PreviewNoImageConnection>) {
          // The server lacks the image connection, so the controller identifies again with its
          // session id.
          session_.Send(message::Identify(state.sessionId));
        } else if constexpr (std::is_same_v<R, reply::Shutdown>) {
          if (r.accepted) {
            // An accepted shutdown closes the connections at once; a refused one only shows a box.
            session_.CloseConnections();
          } else {
            session_.ErrorBox(session_.Text(TextSection::Message, "ERROR_MachineShutdown"),
                              kBoxError);
          }
        } else if constexpr (std::is_same_v<R, reply::IncorrectCommand> ||
                             std::is_same_v<R, reply::UnknownCode>) {
          session_.ErrorBox(kIncorrectCommandText, kBoxError);
        } else {
          // Ping, the preview answers that offer nothing, steps with nothing to act on, and
          // the lines without a code: the tails of "OK" and "KILL" and stray line ends are
          // not the server's "0#..." and get no box.
          static_assert(std::is_same_v<R, reply::Ping> || std::is_same_v<R, reply::PreviewNone> ||
                        std::is_same_v<R, reply::PreviewUnchanged> ||
                        std::is_same_v<R, reply::OtherStep> || std::is_same_v<R, reply::Ok> ||
                        std::is_same_v<R, reply::Kill> || std::is_same_v<R, reply::NoCode>);
        }
      },
      parsed);
}

PumpResult Actions::PumpOneReply() {
  // While a preview is being received the pump reads nothing, so reply lines wait on the command
  // connection until FetchPreview is done.
  if (!session_.Connected() || session_.State().previewReceiving) return PumpResult::Nothing;
  Connection& command = session_.CommandConnection();
  switch (command.ReplyWaiting()) {
    case ReplyState::Nothing:
      return PumpResult::Nothing;
    case ReplyState::Closed:
      // A closed command connection is handled as a lost server before the caller hears Closed.
      ServerLost();
      return PumpResult::Closed;
    case ReplyState::DataWaiting:
      break;
  }
  const std::optional<std::string> line = command.ReadReplyLine(session_.Trace());
  // No line from ReadReplyLine is reported as Nothing, not as a lost server.
  if (!line) return PumpResult::Nothing;
  HandleReply(*line);
  return PumpResult::Handled;
}

void Actions::FetchPreview(int64_t size) {
  ControllerState& state = session_.State();
  // An offer above the cap is refused before anything is reserved or asked for.
  if (size < 1 || size > kMaxPreviewSize || state.previewReceiving) return;
  Connection& image = session_.ImageConnection();
  // Bytes of an earlier preview that came after its receive gave up would shift this one.
  if (image.IsOpen()) image.DiscardWaitingBytes();
  session_.Send(message::PreviewFetch());
  if (!image.IsOpen()) return;  // the server answers "254#6" and we identify again

  // previewReceiving is set only once the fetch was sent on an open image connection, and is
  // cleared after ReceivePreview whatever it returns.
  state.previewReceiving = true;
  const std::optional<std::vector<uint8_t>> bytes = image.ReceivePreview(size, kPreviewIdleLimitMs);
  std::optional<RgbImage> picture;
  if (bytes) picture = DecodeJpeg(*bytes);
  // Missing bytes or a failed decode leave the earlier preview on screen.
  if (picture) session_.Ui().ShowPreview(*picture);
  state.previewReceiving = false;
}

void Actions::MachineInfoBox() {
  const ControllerState& state = session_.State();
  std::string text = session_.Text(TextSection::Message, "IN_MachineInfo");
  // The version always shows three digits: 12 reads "012".
  text += "\nVersion: " + ThreeDigitVersion(state.serverVersion);
  text += "\nBuild: " + state.serverBuild;
  text += "\nMachine: " + state.serverMachine;
  session_.Ui().ShowMessageBox(kServerInfoBoxTitle, text, kBoxInformation);
}

void Actions::KillServer() {
  if (!session_.Connected()) return;
  const int answer = session_.Ui().ShowMessageBox(
      kMachineBoxTitle, session_.Text(TextSection::Message, "IN_MachineKILL"),
      kBoxYesNo | kBoxWarning);
  // Any answer but Yes leaves the server running, and so does a closed box.
  if (answer != kBoxAnswerYes) return;
  session_.Send(message::Machine(message::MachineAction::EndServer));
  // The server's "KILL" answer is not waited for.
  session_.CloseConnections();
}

void Actions::ShutDownMachine() {
  if (!session_.Connected()) return;
  const int answer = session_.Ui().ShowMessageBox(
      kMachineBoxTitle, session_.Text(TextSection::Message, "IN_MachineShutdown"),
      kBoxYesNo | kBoxWarning);
  if (answer == kBoxAnswerYes)
    session_.Send(message::Machine(message::MachineAction::ShutDownMachine));
}

void Actions::LoadConfigItem() {
  ProgramConfig& config = session_.Config();
  // A file that cannot be read would reset every setting to its start-up value; the settings
  // of the running program are kept instead.
  const Settings before = config.settings;
  // On success an information box confirms the load; on failure the saved settings are copied back
  // over whatever LoadConfig left.
  if (LoadConfig(config, "")) {
    session_.ErrorBox(kConfigLoadedText, kBoxInformation);
  } else {
    config.settings = before;
  }
}

void Actions::SaveConfigItem() {
  // Only a successful save shows a box; a failed one shows nothing here.
  if (SaveConfig(session_.Config(), "")) session_.ErrorBox(kConfigSavedText, kBoxInformation);
}
