#pragma once
// The service window: a maintenance entry that opens before the program's own start-up
// when the first argument is "--ssk_nvt" (or "--vry_ijezuln", which also asks for the
// service password). From it a technician reads the program information, chooses the
// logging level of this run, ends the program with a chosen exit status, runs the update
// service or picks another configuration file; the right password adds three buttons.
//
// The decisions live here, in plain functions and in HandleServiceItem over a small dialogue
// interface, so they are tested without a window; the GTK window (gtkui/service_window.h)
// only wires them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup_sequence.h"
#include "app/update_settings.h"

// Menu item ids of the service window.
inline constexpr int kItemProgramInfos = 4100;
inline constexpr int kItemMode = 4101;
inline constexpr int kItemEndWithExitCode = 4197;
inline constexpr int kItemEndWithoutExitCode = 4198;
inline constexpr int kItemQuitAndLoad = 4199;
inline constexpr int kItemServiceLevel1 = 4190;
inline constexpr int kItemServiceLevel2 = 4191;
inline constexpr int kItemServiceLevel3 = 4192;
inline constexpr int kItemUpdateService = 4201;
inline constexpr int kItemLoadConfig = 4401;
inline constexpr int kItemDeepInfo = 4409;

// The buttons that the service password unlocks.
enum class ServiceButton { Ping, Hostname, IpAddress };

// The exit status an "End with Exitcode" answer gives: the text read as a number (blanks,
// sign, "$" hex, "%" binary, decimal; no digits give 0), of which the operating system keeps
// the low 8 bits (300 gives 44, -1 gives 255).
int ExitStatusFromText(std::string_view text);

// MD5 of the bytes in 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

// True when the MD5 of the typed UTF-8 text equals `expectedDigest` (hex, any letter case).
// The comparison takes the same time wherever the digests differ.
bool ServicePasswordMatches(std::string_view typed, std::string_view expectedDigest);

// A build's compile time, seconds since 1970, as "dd.mm.yyyy hh:ii" without time-zone
// conversion.
std::string CompileTimeText(int64_t seconds);

// The texts of "Read Program Infos" and "Deep Info"; lines separated by carriage returns.
std::string ProgramInfoText(Program program, std::string_view configPath);
std::string DeepInfoText(Program program, std::string_view configPath);

// "Ready to quit and load with Service Level N?"
std::string ServiceLevelQuestion(int level);

// "Hostname: " and the host name the operating system reports.
std::string HostnameText();

// What the service window shows. Abstract so that tests can answer in place of a person.
class ServiceDialogs {
 public:
  virtual ~ServiceDialogs() = default;
  // A message box; kBoxAnswerYes / kBoxAnswerNo for a Yes/No box.
  virtual int Box(std::string_view title, std::string_view text, int flags) = 0;
  // An input box; nothing when it was cancelled.
  virtual std::optional<std::string> Input(std::string_view title, std::string_view prompt,
                                           std::string_view initial, bool masked) = 0;
  // A file chooser starting at `start`; nothing when it was cancelled.
  virtual std::optional<std::string> ChooseFile(std::string_view title,
                                                const std::string& start) = 0;
};

// The state of one visit to the service window.
struct ServiceSession {
  ServiceSession(ProgramConfig& config, UpdateSettings& update) : config(config), update(update) {}

  ProgramConfig& config;  // read before the window; "Load other config file" changes configPath
  UpdateSettings& update;
  int serviceLevel = 0;  // 0 to 3
  int accessLevel = 0;   // 2 after the right password, 3 once the buttons exist
  bool leave = false;    // go on with the program's start-up
  bool endProgram = false;
  int exitCode = 0;
  // Runs the update service; true when it applied an update and the program must end.
  std::function<bool()> runUpdate;

  Program program() const { return config.program; }
};

// Asks for the service password (masked) while the access level is below 2; the right
// one raises it to 2. A wrong, empty or cancelled answer changes nothing.
void AskServicePassword(ServiceSession& session, ServiceDialogs& dialogs);

// Carries out one menu item of the service window.
void HandleServiceItem(int item, ServiceSession& session, ServiceDialogs& dialogs);

// Carries out one of the password buttons.
void HandleServiceButton(ServiceButton button, ServiceSession& session, ServiceDialogs& dialogs);
