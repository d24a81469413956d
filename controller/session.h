#pragma once
// The controller's connection to one display server: the program-wide values the main loop
// works on, the start-up decision, connect and disconnect, the server-information queries
// after a connect, the version check, and sending with the "no connection" box.
//
// The connections come from a ServerLink (TCP sockets in the program, an in-memory server in
// tests). Main thread only, except SendBytes (the upload writer thread); CloseConnections and
// SendBytes are serialised, so raw bytes never go to a closed or replaced connection.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "app/config_store.h"
#include "controller/link.h"
#include "controller/ui.h"
#include "controller/upload_flow.h"

// The oldest server version the controller works with.
inline constexpr int64_t kMinimumServerVersion = 23;

// Server-information queries after a connect, in ms after the command connection opened.
inline constexpr int kVersionQueryDelayMs = 1100;
inline constexpr int kBuildQueryDelayMs = 1300;
inline constexpr int kMachineQueryDelayMs = 1500;
// How often a connection task that met an upload under way looks again.
inline constexpr int kUploadWaitRetryMs = 100;

inline constexpr std::string_view kConnectBoxTitle = TAVO_PRODUCT_NAME " Controller connect with...";

// Texts of the access-key box, in the message section of the language file. A language file
// that has no entry for one of them gets the default.
inline constexpr DefaultedText kKeyBoxTitleText{"Key_Title", TAVO_PRODUCT_NAME " Controller access key"};
inline constexpr DefaultedText kKeyBoxPromptText{"Key_Prompt",
                                                 "This server asks for an access key:"};
inline constexpr DefaultedText kKeyBoxCancelText{"Key_Cancel", "Cancel"};
inline constexpr DefaultedText kKeyRefusedText{"Key_Refused", "The server refused the access key!"};

// The values of the running controller that menu items, buttons, replies and sub-windows
// share. The connections themselves belong to ControllerSession.
struct ControllerState {
  int32_t sessionId = 0;
  int64_t serverVersion = 0;  // 0 until the server told it
  std::string serverBuild;    // as the server sent it, without the line end
  std::string serverMachine;
  int64_t countdownActive = 0;  // the last answer to the countdown-state query; 0 = none running
  bool previewReceiving = false;
  // When a text hid a running countdown: the clock tick of the hide (0 = none), and how many
  // seconds later the countdown is shown again.
  int64_t countdownRestoreAt = 0;
  int countdownRestoreDelay = 15;
  // Colors of the send-text window: red in the low byte, blue in the high byte.
  uint32_t frontColor = 0xFFFFFF;
  uint32_t backColor = 0x000000;
  // The server granted view-only access: actions that change it are disabled.
  bool viewOnly = false;
};

struct SessionOptions {
  uint16_t commandPort = kDefaultCommandPort;  // the image port is one above
  int connectTimeoutMs = kConnectTimeoutMs;
  LinkTrace trace;  // receive traces of the reply reading
  // Where the connections come from; nullptr means TCP sockets. It must outlive the session.
  ServerLink* link = nullptr;
};

class ControllerSession {
 public:
  // `config` is the running program's configuration (lastconnect, autoconnect, ...); it must
  // outlive the session, as must ui and scheduler.
  ControllerSession(ControllerUi& ui, TextLookup texts, Scheduler& scheduler, ProgramConfig& config,
                    SessionOptions options = {});
  ~ControllerSession();
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  ControllerUi& Ui() { return ui_; }
  const TextLookup& Texts() const { return texts_; }
  Scheduler& Tasks() { return scheduler_; }
  ProgramConfig& Config() { return config_; }
  ControllerState& State() { return state_; }
  const ControllerState& State() const { return state_; }
  const LinkTrace& Trace() const { return options_.trace; }
  // The image upload under way, if any; while it is busy the timers and the connection's tasks
  // wait.
  UploadFlow& Upload() { return upload_; }
  const UploadFlow& Upload() const { return upload_; }

  // The text of `key` in `section` of the language table.
  std::string Text(TextSection section, std::string_view key) const;
  // The same for a text of our own: its default when the language file has no entry for it.
  std::string Text(TextSection section, DefaultedText text) const;

  // The error box, titled "Qor TAVO Controller Error" whatever it says.
  int ErrorBox(std::string_view text, int flags);

  // Connected means: the command connection is open.
  bool Connected() const { return command_ && command_->IsOpen(); }
  // The connections; NoConnection() while there is none.
  Connection& CommandConnection() { return command_ ? *command_ : NoConnection(); }
  Connection& ImageConnection() { return image_ ? *image_ : NoConnection(); }

  // Before the main window exists: connect to lastconnect at once when started with
  // "--connect=" (fastConnect) or with autoconnect 1, otherwise ask for the host.
  void StartupConnect(bool fastConnect);

  // Opens the command connection, remembers the host in lastconnect, draws a session id,
  // schedules the server-information queries, opens and identifies the image connection and
  // identifies the command connection. Shows IN_CantConnect when a connection cannot be opened
  // (the command connection alone still counts as connected). An empty host does nothing.
  // Returns whether connected afterwards.
  //
  // A server with a key challenges both connections first; they answer with the accesskey
  // setting. With no key or a refused one the user is asked for the key in a masked box and
  // the connect is tried once more with what was typed; a key that works then is stored in
  // the configuration file. A server without a key is connected to exactly as before.
  //
  // `commandPort` 0 is the controller's own command port; a room from the rooms window may
  // listen on another (its image port is one above, as always).
  bool Connect(std::string_view host, uint16_t commandPort = 0);

  // Menu "Connect to": refused with IN_HaveConnection while connected; otherwise asks for the
  // host and connects. The Disconnect item is enabled after every attempt.
  void ConnectMenu();
  // A server chosen elsewhere (a room of the rooms window): the same as "Connect to" with the
  // host and command port given instead of asked for.
  void ConnectChosen(std::string_view host, uint16_t commandPort);
  // Menu "Disconnect": closes both connections, forgets the server's texts and disables the
  // Disconnect item. Nothing when unconnected.
  void DisconnectMenu();

  // Closes both connections and drops every pending task of the connection. Nothing is sent
  // to the server.
  void CloseConnections();

  // A server's key challenge arrived among the ordinary replies (it came too late for the
  // connect to notice it): asks for the key and connects again to the same host.
  void KeyRequestedLate();

  // Stores the version the server reported; a version below kMinimumServerVersion is refused
  // with Invalid_ServVer and the connection is closed.
  void AcceptServerVersion(int64_t version);

  // Sends one message on the command connection. Unconnected: the IN_NoConnection error box,
  // nothing sent, false. A write that fails (the server went away) is not reported.
  bool Send(std::string_view message);
  // The same without the box: sends only when connected.
  bool SendIfConnected(std::string_view message);
  // One raw write on the command connection, from any thread: the count written or -1 (also
  // when unconnected).
  ssize_t SendBytes(std::span<const uint8_t> bytes);

  // Runs `task` delayMs from now, unless the current connection has ended by then (it is
  // cancelled by CloseConnections and never runs on a later connection). While an image upload
  // is under way the task waits for its end.
  Scheduler::TaskId AfterOnConnection(int delayMs, std::function<void()> task);

 private:
  enum class Attempt { Connected, KeyNeeded, KeyRefused, Failed };
  Attempt ConnectWithKey(std::string_view host, uint16_t port, const std::string& key);
  void AskKeyAndConnect(std::string_view host, uint16_t port);
  void StoreKey(const std::string& key);
  void SetViewOnly(bool viewOnly);
  void RunWaitingTasks();
  void ForgetConnectionTasks();

  ControllerUi& ui_;
  TextLookup texts_;
  Scheduler& scheduler_;
  ProgramConfig& config_;
  const SessionOptions options_;
  ServerLink& link_;
  ControllerState state_;
  UploadFlow upload_{*this};

  std::unique_ptr<Connection> command_;
  std::unique_ptr<Connection> image_;
  // The command port of the last connect; a late key challenge connects there again.
  uint16_t port_ = 0;
  std::mutex sendLock_;  // a raw write from the upload writer against closing
  // Bumped at every connect and close; a task started for one connection checks it.
  uint64_t generation_ = 0;
  std::vector<Scheduler::TaskId> connectionTasks_;
  // Connection tasks that came due during an upload, oldest first, and the look for its end.
  std::deque<std::function<void()>> waitingTasks_;
  std::optional<Scheduler::TaskId> waitRetry_;
};
