/*
 * Carries out the decisions of the service window. Each menu item reads or changes a
 * ServiceSession, and every question, input and file choice goes through ServiceDialogs so that
 * tests can answer in place of a person. The session's fields are the result: leave continues the
 * start-up, endProgram with exitCode ends the program, serviceLevel sets the trace level and
 * accessLevel records the password. Around this sit plain helpers for the texts shown, the exit
 * status read from typed text, MD5 digests and the password comparison, and the host name.
 */
#include "app/service_mode.h"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "app/date_mask.h"
#include "app/message_box.h"
#include "base/number_text.h"
#include "base/platform.h"

namespace {

constexpr std::string_view kCompileTimeMask = "%dd.%mm.%yyyy %hh:%ii";
constexpr std::string_view kPasswordPrompt = "HELO";
constexpr std::string_view kExitCodePrompt = "End with Exitcode (0-255): ";
constexpr std::string_view kEndWithoutQuestion = "Really End without program load?";
constexpr std::string_view kUseHttpQuestion = "Update Protokoll: Use http?";
constexpr std::string_view kProtocolPrompt = "Update Protokoll (http, ftp, ssh): ";
constexpr std::string_view kUseDefaultServerQuestion = "Update Server: Use default?";
constexpr std::string_view kServerPrompt = "Update Server?: ";
constexpr std::string_view kStartUpdateQuestion = "Update Service: Start Update?";

std::string Name(Program program) { return std::string(IdentityOf(program).name); }

// "Qor TAVO Server Service" and the like.
std::string Titled(Program program, std::string_view suffix) {
  // The suffix is appended without a blank, so callers pass it with a leading one; ProgramBoxTitle
  // adds the blank itself.
  return Name(program) + std::string(suffix);
}

bool Yes(ServiceDialogs& dialogs, Program program, std::string_view question) {
  // Any answer other than Yes counts as No, including a box closed without an answer.
  return dialogs.Box(Titled(program, " Service"), question, kBoxYesNo) == kBoxAnswerYes;
}

void EndProgram(ServiceSession& session) { session.endProgram = true; }

// Asks for the protocol, then the server, then confirmation. A cancelled input stops the dialogue
// but keeps any value already stored in session.update: a protocol chosen before the server prompt
// was cancelled stays set.
void UpdateDialogue(ServiceSession& session, ServiceDialogs& dialogs) {
  const Program program = session.program();
  const std::string title = Titled(program, " Service");
  if (Yes(dialogs, program, kUseHttpQuestion)) {
    session.update.updateProtocol = "http";
  } else {
    const std::optional<std::string> protocol =
        dialogs.Input(title, kProtocolPrompt, "http", false);
    if (!protocol) return;
    session.update.updateProtocol = *protocol;
  }
  // Computed before the question, so it serves both as the chosen value and as the input box's
  // initial text.
  const std::string defaultBase = DefaultUpdateBase(session.config.settings.updatehost);
  if (Yes(dialogs, program, kUseDefaultServerQuestion)) {
    session.update.updateBaseUrl = defaultBase;
  } else {
    const std::optional<std::string> base = dialogs.Input(title, kServerPrompt, defaultBase, false);
    if (!base) return;
    session.update.updateBaseUrl = *base;  // empty: the check takes the default
  }
  if (!Yes(dialogs, program, kStartUpdateQuestion)) return;
  // runUpdate may be empty. The program ends, with status 0, only when the update reports that it
  // was applied.
  if (session.runUpdate && session.runUpdate()) {
    session.exitCode = 0;
    EndProgram(session);
  }
}

}  // namespace

int ExitStatusFromText(std::string_view text) {
  // Casting to uint64_t before masking keeps the low byte of a negative number in two's
  // complement, which is how -1 gives 255.
  return static_cast<int>(static_cast<uint64_t>(NumberFromText(text)) & 0xFF);
}

std::string Md5Hex(std::string_view bytes) {
  // g_autofree frees the GLib string when the function returns; the return statement copies it
  // into a std::string first.
  g_autofree gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return digest;
}

bool ServicePasswordMatches(std::string_view typed, std::string_view expectedDigest) {
  const std::string actual = Md5Hex(typed);
  // A digest of another length is rejected at once; only digests of equal length go through the
  // loop.
  if (expectedDigest.size() != actual.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    // Each position's difference is folded into one byte, so the loop covers every character even
    // after an early mismatch. Lowering the expected digest lets it match the lower-case output of
    // Md5Hex.
    difference |= static_cast<unsigned char>(g_ascii_tolower(expectedDigest[i]) ^
                                             static_cast<unsigned char>(actual[i]));
  }
  return difference == 0;
}

std::string CompileTimeText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the fields in UTC, so the text does not depend on the machine's time zone.
  gmtime_r(&time, &utc);
  return FormatDateMask(kCompileTimeMask, utc);
}

std::string ProgramInfoText(Program program, std::string_view configPath) {
  const platform::ProgramIdentity& identity = IdentityOf(program);
  // "\r" separates the box lines, which WithLineFeeds later turns into line breaks; the version
  // tag follows the compile time with no separator.
  return Name(program) + " " + std::string(platform::kVersion) + "\rProgram-Typ: 1" +
         "\rConfig-File: " + std::string(configPath) +
         "\rProgram URL: " + std::string(platform::kProductUrl) +
         "\rCompiled: " + CompileTimeText(identity.compileTime) + std::string(identity.versionTag);
}

std::string DeepInfoText(Program program, std::string_view configPath) {
  const platform::ProgramIdentity& identity = IdentityOf(program);
  return "Deep Info\rProgramm Name: " + Name(program) +
         "\rProgramm Version: " + std::string(platform::kVersion) +
         "\rBuild: " + std::to_string(identity.buildNumber) +
         "\rConfig File: " + std::string(configPath) +
         "\rNet URL: " + std::string(platform::kProductUrl);
}

std::string ServiceLevelQuestion(int level) {
  return "Ready to quit and load with Service Level " + std::to_string(level) + "?";
}

std::string HostnameText() {
  // gethostname may leave the buffer unterminated when it cuts the name short, so the last byte is
  // set to NUL. If the call fails, the text is just "Hostname: ".
  char name[HOST_NAME_MAX + 1] = "";
  if (::gethostname(name, sizeof name) != 0) name[0] = '\0';
  name[HOST_NAME_MAX] = '\0';
  return "Hostname: " + std::string(name);
}

void AskServicePassword(ServiceSession& session, ServiceDialogs& dialogs) {
  // Once the password has been accepted (level 2 or 3), the prompt is not shown again.
  if (session.accessLevel >= 2) return;
  const std::optional<std::string> typed =
      dialogs.Input(Titled(session.program(), " Service Mode"), kPasswordPrompt, "", true);
  // A cancelled box gives no value and leaves the level as it was; only a matching digest raises
  // it.
  if (typed && ServicePasswordMatches(*typed, session.config.settings.servicedigest)) {
    session.accessLevel = 2;
  }
}

void HandleServiceItem(int item, ServiceSession& session, ServiceDialogs& dialogs) {
  const Program program = session.program();
  switch (item) {
    case kItemProgramInfos:
      dialogs.Box(Titled(program, " Service Infos"),
                  ProgramInfoText(program, session.config.configPath), kBoxOk);
      return;
    case kItemEndWithExitCode: {
      // A cancelled box leaves the program running; an empty answer ends it with 0.
      const std::optional<std::string> answer =
          dialogs.Input(Titled(program, " End"), kExitCodePrompt, "", false);
      if (!answer) return;
      session.exitCode = ExitStatusFromText(*answer);
      EndProgram(session);
      return;
    }
    case kItemEndWithoutExitCode:
      if (Yes(dialogs, program, kEndWithoutQuestion)) EndProgram(session);
      return;
    case kItemQuitAndLoad:
      session.leave = true;
      return;
    case kItemServiceLevel1:
    case kItemServiceLevel2:
    case kItemServiceLevel3: {
      // The level items have consecutive ids, so ids 4190 to 4192 map to levels 1 to 3.
      const int level = item - kItemServiceLevel1 + 1;
      session.serviceLevel = level;
      // The level is stored before the question, so it stays chosen even when the answer is No; a
      // Yes also leaves the window.
      if (Yes(dialogs, program, ServiceLevelQuestion(level))) session.leave = true;
      return;
    }
    case kItemUpdateService:
      UpdateDialogue(session, dialogs);
      return;
    case kItemLoadConfig: {
      const std::optional<std::string> chosen = dialogs.ChooseFile(
          Titled(program, " Service - Start with configfile:"), session.config.configPath);
      // A cancelled or empty choice keeps the current configuration path.
      if (chosen && !chosen->empty()) session.config.configPath = *chosen;
      return;
    }
    case kItemDeepInfo:
      // This title comes from ProgramBoxTitle, which puts the blank before "Info" itself.
      dialogs.Box(ProgramBoxTitle(program, "Info"),
                  DeepInfoText(program, session.config.configPath), kBoxInformation);
      return;
    case kItemMode:
    // kItemMode and any unknown id do nothing.
    default:
      return;
  }
}

void HandleServiceButton(ServiceButton button, ServiceSession& session, ServiceDialogs& dialogs) {
  if (button == ServiceButton::Hostname) {
    // This box is titled with the bare program name.
    dialogs.Box(Name(session.program()), HostnameText(), kBoxInformation);
  }
}
