#pragma once
// The configuration store: each program keeps its settings in one INI file in the per-user
// data directory ("server.cfg" / "config.cfg"). The file is written as
//   EF BB BF, an empty line, "[gerenal]", then one "key = value" line per key
// in the order of the program's key table, integers in decimal, every line ended by LF.
// Reading is tolerant of files edited by hand (see ReadConfigText).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/program.h"

class MessageBoxes;

// The settings of either program. Each program's key table says which of them its file
// holds; the others keep their start-up values and mean nothing to that program.
struct Settings {
  std::string lastconnect;      // controller: host to connect to; the server never uses it
  std::string language = "EN";  // kept in the file; selects nothing
  std::string defaultlogo;      // server: default logo picture; empty = built-in picture
  std::string blankfile;        // server: blank picture
  uint8_t firststart = 1;       // 1 = run the first start at this start-up
  uint8_t screenMode = 1;       // server: 1 window, 2 full screen
  uint8_t autoconnect = 0;      // controller: connect to lastconnect at start
  uint8_t autoreconnect = 0;    // controller
  uint8_t responserefresh = 1;  // controller: initial state of the auto-refresh box
  // Host of the update service: "name" or "name:port" is reached over https; a value that
  // starts with a scheme ("http://...") is used as written.
  std::string updatehost;
  // MD5 of the service password, 32 hexadecimal digits. Only the digest is kept, never the
  // password itself.
  std::string servicedigest;

  // Access control. Each is written to the file only when it differs from its default, so
  // that an installation that does not use them keeps the file it always had.
  std::string listenaddress;   // server: IPv4 address both ports are bound to; empty = all
  std::string allowfrom;       // server: IPv4 addresses and CIDR ranges; empty = everyone
  std::string accesskey;       // server: key for full control; controller: the key it proves
  std::string viewkey;         // server: key for view-only access
  uint8_t remotekill = 1;      // server: 0 refuses "255#1" / "255#88"
  uint8_t remotepoweroff = 1;  // server: 0 refuses "255#89"

  // server: port of the web front; empty = the command port + 2, "0" = no web front.
  std::string httpport;

  // The broker of the rooms: the server's link to it (empty mqtthost = no link at all), and
  // where the controller's rooms window reads the rooms from. room and groups: server only.
  std::string mqtthost;
  std::string mqttport;      // empty = 1883
  std::string mqttuser;      // empty = connect without a user name
  std::string mqttpassword;  // never written to a log or shown
  std::string mqttca;        // CA file; set = TLS to the broker
  std::string room;          // the room's name; empty = the host name
  std::string groups;        // group names separated by commas
};

// The service password's digest until an installation sets its own.
inline constexpr std::string_view kDefaultServiceDigest = "3b7e0c92d4a93f605e9b17c2a48b063f";

enum class ConfigValueType { Text, Int8 };

enum class WhenMissing {
  TakeMissingValue,  // the key takes the row's missing-key value
  KeepCurrent,       // the key keeps the value it has
};

// One key of a configuration file. A text row without a field is read and discarded and
// always written with an empty value.
struct ConfigKey {
  std::string_view name;
  ConfigValueType type;
  WhenMissing whenMissing;
  std::string_view missingText;
  uint8_t missingNumber;
  std::string Settings::*text;
  uint8_t Settings::*number;
  // Left out of the written file while the value equals the missing-key value.
  bool writtenOnlyWhenSet = false;
};

constexpr ConfigKey TextKey(std::string_view name, std::string Settings::*field,
                            std::string_view missing) {
  return {name, ConfigValueType::Text, WhenMissing::TakeMissingValue, missing, 0, field, nullptr};
}
constexpr ConfigKey TextKeyKeptWhenMissing(std::string_view name, std::string Settings::*field) {
  return {name, ConfigValueType::Text, WhenMissing::KeepCurrent, "", 0, field, nullptr};
}
constexpr ConfigKey DiscardedTextKey(std::string_view name) {
  return {name, ConfigValueType::Text, WhenMissing::TakeMissingValue, "", 0, nullptr, nullptr};
}
constexpr ConfigKey NumberKey(std::string_view name, uint8_t Settings::*field, uint8_t missing) {
  return {name, ConfigValueType::Int8, WhenMissing::TakeMissingValue, "", missing, nullptr,
          field};
}

// A key that appears in the file only once an operator sets it.
constexpr ConfigKey OptionalTextKey(std::string_view name, std::string Settings::*field) {
  ConfigKey key = TextKey(name, field, "");
  key.writtenOnlyWhenSet = true;
  return key;
}
constexpr ConfigKey OptionalNumberKey(std::string_view name, uint8_t Settings::*field,
                                      uint8_t missing) {
  ConfigKey key = NumberKey(name, field, missing);
  key.writtenOnlyWhenSet = true;
  return key;
}

// The program's keys in file order.
std::span<const ConfigKey> ConfigKeys(Program program);

// The values before any file is read: the missing-key values, except that the controller's
// lastconnect starts empty.
Settings StartupSettings(Program program);

// The exact bytes of a configuration file holding `settings`. Line breaks inside a text
// value are left out: they would split the value into lines that read back as other keys.
std::string ConfigFileText(Program program, const Settings& settings);

// Reads every key of the program's table from INI text into `settings`:
// - an optional byte-order mark; lines end at LF, a CR before it is dropped;
// - "[name]" opens a group; only keys of the group "gerenal" count, and that group may
//   appear more than once;
// - "key = value" with blanks and tabs around key and value ignored; ";" starts a comment
//   line; group and key names match without regard to letter case;
// - a key given twice takes the last value;
// - a missing key (or group) takes its missing-key value;
// - an integer is read by the number-from-text rule (no leading number reads 0) and kept in
//   8 bits, so 258 reads 2;
// - any other line is ignored.
void ReadConfigText(Program program, std::string_view text, Settings& settings);

// The configuration of the running program.
struct ProgramConfig {
  Program program = Program::Server;
  Settings settings;
  // Full path of the configuration file: the data directory + "/" + the file name.
  std::string configPath;
  // Directories the first start creates, in order, separated by ","; each entry is trimmed.
  std::string directoryList;
};

// Start-up values, configPath and directoryList of the program.
ProgramConfig StartupConfig(Program program);

// Reads the file at `path` (the empty path means configPath) into config.settings. When the
// file cannot be read every key still takes its missing-key value and the result is false.
bool LoadConfig(ProgramConfig& config, const std::string& path);

// Replaces the file at `path` (empty: configPath) with the settings, atomically: a failed
// write returns false and leaves the old file as it was. The file is readable by its owner
// only (mode 0600): it may hold an access key.
bool SaveConfig(const ProgramConfig& config, const std::string& path);

inline constexpr int kConfigRead = 0;
inline constexpr int kConfigWrite = 1;
inline constexpr int kConfigReset = 2;
inline constexpr int kConfigResetAll = 3;  // behaves as kConfigReset

// Mode kConfigRead: LoadConfig (1 read, 0 not). kConfigWrite: SaveConfig (1 written, 0 not).
// kConfigReset / kConfigResetAll: reads the file, asks on the console when `confirm` is 1
// and, when the answer is yes, resets the language, firststart and the program's paths or
// host and writes the file: -1 not confirmed, 1 written, 0 not written. The empty path
// means configPath. Any other mode returns 0.
int ConfigAction(ProgramConfig& config, int mode, int confirm, const std::string& path,
                 Console console);

// Console question: prints the prompt and a blank (when the prompt is not empty), reads one
// line, prints an empty line. With `normalise` 1 the answer comes back as "yes" ("y" or
// "yes" in any letter case), "default" (an empty line) or "no" (anything else, and the end
// of the input); otherwise as typed ("" at the end of the input).
std::string AskYesNo(std::string_view prompt, int normalise, Console console);

// Writes the controller's default files into the data directory; false when one of them
// could not be written. Empty for the server.
using DefaultFilesWriter = std::function<bool()>;

inline constexpr int kFirstStartDone = 0;
inline constexpr int kFirstStartEndProgram = 1;

// Creates every directory of directoryList that is not a directory yet (mode 0700), then
// writes the default files. kFirstStartDone when everything is in place; the caller then
// sets firststart to 0 and saves. On a failure the error box is shown here and the result is
// kFirstStartEndProgram: the program must end with exit code 0.
int FirstStart(const ProgramConfig& config, MessageBoxes& boxes,
               const DefaultFilesWriter& writeDefaultFiles);
