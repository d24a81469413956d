/*
 * Tests the config store from the outside: the exact bytes SaveConfig writes for the server and
 * controller key tables, how LoadConfig and ReadConfigText treat hand-edited or missing files, and
 * the modes of saved files and created directories. It also covers the yes/no prompt,
 * ConfigAction's reset, read and write modes, and FirstStart's directory creation and error boxes.
 * Each test builds a ProgramConfig from StartupConfig and points its configPath into a TempDir or
 * TempHome. It then checks the results through the small file helpers at the top. Two tests set
 * the umask to 0 and one changes the working directory, and each puts that process-wide state back
 * before it ends.
 */
#include "app/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "base/atomic_file.h"
#include "tests/support/recording_message_boxes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;

// The exact file a server writes from its startup settings once firststart is 0: a byte-order mark
// and a blank line, the [gerenal] header, then one "key = value" line per key in a fixed order,
// with an empty value leaving a blank after the equals sign. Optional keys are appended after
// servicedigest only when set, which is why the cases below extend this text by plain
// concatenation.
constexpr char kServerDefaults[] =
    "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
    "firststart = 0\nscreenmode = 1\n"
    "updatehost = \n"
    "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n";

// A missing or unreadable file becomes "<missing>", which no expected content equals, so the
// following EXPECT_EQ reports it as a mismatch instead of the test needing a separate existence
// check.
std::string FileBytes(const std::string& path) {
  return ReadWholeFile(path, 1 << 20).value_or("<missing>");
}

// A string_view carries its length, so embedded NUL bytes are written too, and binary mode keeps
// CR LF unchanged. The temporary stream is closed at the end of the statement, so the file is
// complete before the next line reads it.
void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the permission, setuid, setgid and sticky bits: a regular owner-only file with st_mode
// 0100600 gives 0600. A failed stat gives -1, which never equals an expected mode.
int ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Starts from the program's startup config so every other field keeps its default, and redirects
// only the file into the test's temporary directory.
ProgramConfig ConfigAt(Program program, const std::string& path) {
  ProgramConfig config = StartupConfig(program);
  config.configPath = path;
  return config;
}

// Console is built from these lvalue streams, which cannot be copied, so it refers to the members.
// The Streams object must therefore outlive each call that uses the returned Console, and tests
// read out and err afterwards.
struct Streams {
  explicit Streams(std::string input = {}) : in(std::move(input)) {}
  Console console() { return {in, out, err}; }
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
};

// Each case saves one Settings variant and compares the file byte for byte. It then loads the file
// into a fresh startup config and saves it again, showing that reader and writer agree on every
// key, including the optional ones that appear only once set.
TEST(ConfigStore, WritesBothKeyTablesByteForByteAndReadsThemBack) {
  Settings server = StartupSettings(Program::Server);
  // Startup settings have firststart 1, as the next test checks, while every expected text below
  // holds 0.
  server.firststart = 0;
  Settings serverCustom = server;
  serverCustom.language = "DE";
  serverCustom.defaultlogo = "/home/stage/logo.jpg";
  serverCustom.blankfile = "/home/stage/blank file.jpg";
  serverCustom.screenMode = 2;
  serverCustom.updatehost = "http://10.0.0.9:8080";
  serverCustom.servicedigest = "5d41402abc4b2a76b9719d911017c592";
  // A web port appears in the file only once it is set.
  Settings serverWithWebPort = server;
  serverWithWebPort.httpport = "8080";
  // So do the broker settings.
  Settings serverWithBroker = server;
  serverWithBroker.mqtthost = "broker.venue";
  serverWithBroker.mqttpassword = "s3cret";
  serverWithBroker.room = "Hall B";
  serverWithBroker.groups = "west,floor1";
  Settings controller = StartupSettings(Program::Controller);
  controller.firststart = 0;
  Settings controllerCustom = controller;
  controllerCustom.lastconnect = "stage-pc";
  controllerCustom.autoconnect = 1;
  controllerCustom.autoreconnect = 1;
  controllerCustom.responserefresh = 0;
  Settings serverAccess = server;
  serverAccess.listenaddress = "192.168.10.5";
  // The comma list with a blank after the comma must come back verbatim, so values are written
  // without reformatting.
  serverAccess.allowfrom = "192.168.10.0/24, 10.1.2.3";
  serverAccess.accesskey = "front of house";
  serverAccess.viewkey = "stage-manager";
  serverAccess.remotekill = 0;
  serverAccess.remotepoweroff = 0;
  // Only remotepoweroff is changed here, and the expected text gains only that line, so each
  // access switch appears on its own.
  Settings serverOneSwitch = server;
  serverOneSwitch.remotepoweroff = 0;
  Settings controllerKey = controller;
  controllerKey.accesskey = "front of house";
  // The controller's broker settings, for its rooms window, appear only once they are set.
  Settings controllerBroker = controller;
  controllerBroker.mqtthost = "broker.venue";
  controllerBroker.mqttport = "8883";
  controllerBroker.mqttuser = "desk";
  controllerBroker.mqttpassword = "s3cret";
  controllerBroker.mqttca = "/etc/venue/ca.pem";
  Settings controllerBrokerHost = controller;
  controllerBrokerHost.mqtthost = "10.0.0.2";

  struct Case {
    Program program;
    Settings settings;
    std::string expected;
  } cases[] = {
      {Program::Server, server, kServerDefaults},
      {Program::Server, serverCustom,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = DE\n"
       "defaultlogo = /home/stage/logo.jpg\nblankfile = /home/stage/blank file.jpg\n"
       "firststart = 0\nscreenmode = 2\nupdatehost = http://10.0.0.9:8080\n"
       "servicedigest = 5d41402abc4b2a76b9719d911017c592\n"},
      {Program::Server, serverWithWebPort,
       std::string(kServerDefaults) + "httpport = 8080\n"},
      {Program::Server, serverWithBroker,
       std::string(kServerDefaults) +
           "mqtthost = broker.venue\nmqttpassword = s3cret\nroom = Hall B\ngroups = west,floor1\n"},
      {Program::Controller, controller,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
       "autoconnect = 0\nautoreconnect = 0\nresponserefresh = 1\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"},
      {Program::Controller, controllerCustom,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = stage-pc\nlanguage = EN\nfirststart = 0\n"
       "autoconnect = 1\nautoreconnect = 1\nresponserefresh = 0\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"},
      // Access settings appear only once they are set.
      {Program::Server, serverAccess,
       std::string(kServerDefaults) +
           "listenaddress = 192.168.10.5\nallowfrom = 192.168.10.0/24, 10.1.2.3\n"
           "accesskey = front of house\nviewkey = stage-manager\nremotekill = 0\n"
           "remotepoweroff = 0\n"},
      {Program::Server, serverOneSwitch, std::string(kServerDefaults) + "remotepoweroff = 0\n"},
      {Program::Controller, controllerKey,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
       "autoconnect = 0\nautoreconnect = 0\nresponserefresh = 1\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"
       "accesskey = front of house\n"},
      {Program::Controller, controllerBroker,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
       "autoconnect = 0\nautoreconnect = 0\nresponserefresh = 1\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"
       "mqtthost = broker.venue\nmqttport = 8883\nmqttuser = desk\nmqttpassword = s3cret\n"
       "mqttca = /etc/venue/ca.pem\n"},
      {Program::Controller, controllerBrokerHost,
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
       "autoconnect = 0\nautoreconnect = 0\nresponserefresh = 1\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"
       "mqtthost = 10.0.0.2\n"},
  };
  // One path serves every case; each save replaces the whole file, so no case sees lines left by
  // the one before.
  TempDir dir;
  const std::string path = dir.path() + "/test.cfg";
  for (const Case& c : cases) {
    ProgramConfig written = ConfigAt(c.program, path);
    written.settings = c.settings;
    // With an empty path argument the save goes to config.configPath; the second save below passes
    // the same path explicitly, so both forms are exercised.
    ASSERT_TRUE(SaveConfig(written, ""));
    EXPECT_EQ(FileBytes(path), c.expected);

    // Reading into a fresh startup config rather than into written means any key the reader
    // skipped would show up as its default in the second save.
    ProgramConfig read = ConfigAt(c.program, path);
    ASSERT_TRUE(LoadConfig(read, path));
    ASSERT_TRUE(SaveConfig(read, path));
    EXPECT_EQ(FileBytes(path), c.expected) << "read back and written again";
  }
}

TEST(ConfigStore, StartupValuesAreTheMissingKeyValuesButTheControllersHostIsEmpty) {
  const Settings server = StartupSettings(Program::Server);
  EXPECT_EQ(server.language, "EN");
  EXPECT_EQ(server.firststart, 1);
  EXPECT_EQ(server.screenMode, 1);
  const Settings controller = StartupSettings(Program::Controller);
  EXPECT_EQ(controller.lastconnect, "");
  EXPECT_EQ(controller.firststart, 1);
  EXPECT_EQ(controller.responserefresh, 1);
  EXPECT_EQ(controller.autoconnect, 0);

  // An empty text has no [gerenal] group, so every key takes its missing-key value, and for the
  // controller's lastconnect that is "localhost", not the empty startup value checked above.
  ProgramConfig fromEmptyFile = StartupConfig(Program::Controller);
  ReadConfigText(Program::Controller, "", fromEmptyFile.settings);
  EXPECT_EQ(fromEmptyFile.settings.lastconnect, "localhost") << "missing key in a read";
}

// The server has lastconnect in its table but writes it empty even after reading 10.0.0.5. The
// keys absent from this file take their missing-key values, so with firststart 0 from the file the
// save yields exactly kServerDefaults.
TEST(ConfigStore, ServerReadsLastconnectWithoutEffectAndWritesItEmpty) {
  TempDir dir;
  const std::string path = dir.path() + "/server.cfg";
  WriteBytes(path, "[gerenal]\nlastconnect = 10.0.0.5\nfirststart = 0\n");
  ProgramConfig config = ConfigAt(Program::Server, path);
  ASSERT_TRUE(LoadConfig(config, ""));
  ASSERT_TRUE(SaveConfig(config, ""));
  EXPECT_EQ(FileBytes(path), kServerDefaults);
}

TEST(ConfigStore, ReadsHandEditedFilesTolerantly) {
  struct Case {
    const char* name;
    Program program;
    std::string text;
    // Expected values of the keys the case is about.
    std::function<void(const Settings&)> check;
  };
  // The last text uses the s suffix so its embedded NUL bytes stay in the std::string; built from
  // a plain literal it would end at the first \x00.
  const Case cases[] = {
      {"capitals in group and key", Program::Server, "[GERENAL]\nFirstStart = 0\nSCREENMODE=2\n",
       [](const Settings& s) {
         EXPECT_EQ(s.firststart, 0);
         EXPECT_EQ(s.screenMode, 2);
       }},
      {"8-bit integers", Program::Server, "[gerenal]\nscreenmode = 258\nfirststart = -1\n",
       [](const Settings& s) {
         // Integer keys keep only their low 8 bits: 258 is 256 + 2, so 2, and -1 wraps to 255.
         EXPECT_EQ(s.screenMode, 2);
         EXPECT_EQ(s.firststart, 255);
       }},
      {"integer without a leading number", Program::Controller,
       "[gerenal]\nresponserefresh = yes\nautoconnect = $1\n",
       [](const Settings& s) {
         // "yes" has no leading number and reads as 0, while "$1" reads as 1.
         EXPECT_EQ(s.responserefresh, 0);
         EXPECT_EQ(s.autoconnect, 1);
       }},
      {"huge number", Program::Server, "[gerenal]\nscreenmode = 99999999999999999999999\n",
       [](const Settings& s) { EXPECT_EQ(s.screenMode, 255); }},
      {"blanks, tabs, CR LF and an equals sign in the value", Program::Server,
       "\r\n \t[ gerenal ]\t\r\n\t defaultlogo \t=\t /a=b.jpg \r\n",
       [](const Settings& s) { EXPECT_EQ(s.defaultlogo, "/a=b.jpg"); }},
      {"no byte-order mark needed, comments skipped", Program::Server,
       "; screenmode = 2\n[gerenal]\n;screenmode=2\n  ; blankfile = x\n",
       [](const Settings& s) {
         // Lines whose first non-blank character is ';' are skipped even inside the group, so both
         // keys keep their missing-key values.
         EXPECT_EQ(s.screenMode, 1);
         EXPECT_EQ(s.blankfile, "");
       }},
      {"keys outside the group are not ours", Program::Server,
       "screenmode = 2\n[other]\nfirststart = 0\n[gerenal]\nblankfile = b.jpg\n[x]\n"
       "defaultlogo = x\n",
       [](const Settings& s) {
         // Only keys under [gerenal] count: screenmode before any group and firststart under
         // [other] keep their missing values, and the later [x] header ends the group, so
         // defaultlogo is not read.
         EXPECT_EQ(s.screenMode, 1);
         EXPECT_EQ(s.firststart, 1);
         EXPECT_EQ(s.blankfile, "b.jpg");
         EXPECT_EQ(s.defaultlogo, "");
       }},
      {"missing group: every key takes its missing-key value", Program::Controller,
       "lastconnect = host\nfirststart = 0\n",
       [](const Settings& s) {
         // Without the group header nothing is read, so the keys present in the text still take
         // their missing-key values.
         EXPECT_EQ(s.lastconnect, "localhost");
         EXPECT_EQ(s.firststart, 1);
       }},
      {"a key given twice takes the last value", Program::Controller,
       "[gerenal]\nlastconnect = first\nautoconnect = 1\n[gerenal]\nLASTCONNECT = second\n"
       "autoconnect = 0\n",
       [](const Settings& s) {
         // A repeated header reopens the group, key names match regardless of case, and the later
         // line overwrites the earlier one.
         EXPECT_EQ(s.lastconnect, "second");
         EXPECT_EQ(s.autoconnect, 0);
       }},
      {"garbage and binary bytes around good lines", Program::Server,
       "\xEF\xBB\xBF\x01\x02\xFF\xFE\n[\n]\n===\n= 5\n[gerenal\n[gerenal]\njust words\n"
       "\x00\x00 = \x00\nscreenmode = 2\n\x80\x81garbage=\xC3\nblankfile\x00 = x\n["s,
       [](const Settings& s) {
         // Control and high bytes, bare brackets, an unclosed "[gerenal" header and lines without
         // a key or without '=' do not stop parsing: screenmode = 2 after them is still read,
         // while "blankfile" followed by a NUL is not taken as blankfile.
         EXPECT_EQ(s.screenMode, 2);
         EXPECT_EQ(s.firststart, 1);
         EXPECT_EQ(s.blankfile, "");
       }},
      {"language keeps its value when missing", Program::Server, "[gerenal]\n",
       [](const Settings& s) { EXPECT_EQ(s.language, "FR"); }},
      {"language read when present", Program::Server, "[gerenal]\nlanguage = DE\n",
       [](const Settings& s) { EXPECT_EQ(s.language, "DE"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = StartupSettings(c.program);
    // Presetting "FR", a value no table produces, lets the last two cases tell a kept language
    // apart from one reset to "EN".
    settings.language = "FR";
    ReadConfigText(c.program, c.text, settings);
    c.check(settings);
  }
}

TEST(ConfigStore, MissingFileFailsAndResetsEveryKeyToItsMissingValue) {
  TempDir dir;
  ProgramConfig config = ConfigAt(Program::Server, dir.path() + "/none.cfg");
  config.settings.screenMode = 2;
  config.settings.blankfile = "b.jpg";
  // A load that cannot open the file still resets each key to its missing-key value before
  // returning false, so the in-memory 2 and "b.jpg" do not survive.
  EXPECT_FALSE(LoadConfig(config, ""));
  EXPECT_EQ(config.settings.screenMode, 1);
  EXPECT_EQ(config.settings.blankfile, "");
  EXPECT_FALSE(LoadConfig(config, dir.path())) << "a directory is not a readable file";
}

TEST(ConfigStore, SavedFileIsReadableByItsOwnerOnly) {
  TempDir dir;
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the caller's umask
  // A key, or the broker's password (the only secret the file then holds).
  const std::pair<Program, std::string Settings::*> secrets[] = {
      {Program::Server, &Settings::accesskey},
      {Program::Controller, &Settings::accesskey},
      {Program::Server, &Settings::mqttpassword},
      {Program::Controller, &Settings::mqttpassword},
  };
  // Each round starts from a world-readable 0644 file and then from no file at all, so the save
  // must set 0600 itself rather than keep the old mode or rely on the umask, which is 0 here.
  for (const auto& [program, secret] : secrets) {
    const std::string path = dir.path() + "/owner.cfg";
    WriteBytes(path, "old");
    ::chmod(path.c_str(), 0644);  // written by an earlier version
    ProgramConfig config = ConfigAt(program, path);
    // Writing through the member pointer sets either accesskey or mqttpassword, so one loop covers
    // each secret for both programs.
    config.settings.*secret = "front of house";
    ASSERT_TRUE(SaveConfig(config, ""));
    EXPECT_EQ(ModeOf(path), 0600);
    ::unlink(path.c_str());
    ASSERT_TRUE(SaveConfig(config, ""));
    EXPECT_EQ(ModeOf(path), 0600) << "a new file";
  }
  ::umask(oldMask);
}

TEST(ConfigStore, SaveLeavesNoTemporaryFileAndKeepsALinkedFileLinked) {
  TempDir dir;
  const std::string target = dir.path() + "/real.cfg";
  const std::string link = dir.path() + "/server.cfg";
  WriteBytes(target, "old");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ProgramConfig config = ConfigAt(Program::Server, link);
  config.settings.firststart = 0;
  ASSERT_TRUE(SaveConfig(config, ""));
  // The save must write through the link to its target instead of replacing the link with a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(FileBytes(target), kServerDefaults);
  // Exactly two entries, the link and its target, means any temporary file made during the save is
  // gone afterwards.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

// Runs `save` while `directory` has the permission bits `mode`. Permission bits do not stop
// root, so as root the save runs in a child process that has dropped to the unprivileged
// user "nobody".
bool SaveWithDirectoryMode(const std::string& directory, mode_t mode,
                           const std::function<bool()>& save) {
  ::chmod(directory.c_str(), mode);
  bool saved = false;
  if (::geteuid() != 0) {
    saved = save();
  } else {
    // The child's exit code carries the result to the parent: 0 saved, 1 save failed, 3 privileges
    // could not be dropped.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group is dropped before the user, since an unprivileged process may no longer change
      // its group; _exit keeps the forked copy from running the test framework's exit handlers and
      // static destructors.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
    // A child ended by a signal counts as a failed save, besides failing the WIFEXITED
    // expectation.
    saved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ::chmod(directory.c_str(), 0755);
  return saved;
}

TEST(ConfigStore, FailedSaveReturnsFalseAndTheOldFileSurvives) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // let an unprivileged child reach the directory below
  const std::string directory = dir.path() + "/data";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const std::string path = directory + "/server.cfg";
  WriteBytes(path, "old content");
  ProgramConfig config = ConfigAt(Program::Server, path);

  // 0555 forbids new entries in the directory while the old file itself stays writable, so a false
  // result shows that the save needs a new directory entry rather than writing in place, and the
  // old content must stay untouched.
  EXPECT_FALSE(SaveWithDirectoryMode(directory, 0555, [&] { return SaveConfig(config, ""); }));
  EXPECT_EQ(FileBytes(path), "old content");
  // The same save where the directory takes new files works, so the failure above came
  // from the directory.
  EXPECT_TRUE(SaveWithDirectoryMode(directory, 0777, [&] { return SaveConfig(config, ""); }));
  // ConfigFileText gives the exact text a save produces for these settings, so the check does not
  // restate the key table.
  EXPECT_EQ(FileBytes(path), ConfigFileText(Program::Server, config.settings));

  // A non-empty path argument replaces configPath; this one's directory does not exist, so the
  // save fails.
  EXPECT_FALSE(SaveConfig(config, dir.path() + "/missing/server.cfg"));
}

TEST(ConfigStore, AskYesNoNormalisesTheAnswer) {
  struct Case {
    const char* input;
    int normalise;
    const char* expected;
  } cases[] = {
      {"y\n", 1, "yes"},    {"Y\n", 1, "yes"}, {"yes\n", 1, "yes"},     {"YeS\n", 1, "yes"},
      {"\n", 1, "default"}, {"", 1, "no"},     {"n\n", 1, "no"},        {"yess\n", 1, "no"},
      {"y \n", 1, "no"},    {"Y", 1, "yes"},   {"Hello\n", 0, "Hello"}, {"", 0, ""},
  };
  // With normalise 1, a line equal to "y" or "yes" in any letter case gives "yes", an empty line
  // gives "default", and anything else, including end of input, a trailing blank or "yess", gives
  // "no"; a last line without a newline still counts. With normalise 0 the line comes back as
  // typed, or "" at end of input.
  for (const Case& c : cases) {
    Streams streams(c.input);
    EXPECT_EQ(AskYesNo("Sure?", c.normalise, streams.console()), c.expected)
        << "input \"" << c.input << "\"";
    // Whatever the answer, the question is printed followed by one blank and a newline.
    EXPECT_EQ(streams.out.str(), "Sure? \n");
  }
  Streams silent("x\n");
  AskYesNo("", 1, silent.console());
  // An empty question prints only the newline, with no leading blank.
  EXPECT_EQ(silent.out.str(), "\n");
}

TEST(ConfigStore, ResetAsksAndWritesOnlyWhenConfirmed) {
  const std::string before =
      "[gerenal]\nlanguage = DE\ndefaultlogo = l.jpg\nblankfile = b.jpg\nfirststart = 1\n"
      "screenmode = 2\n";
  // A reset rewrites the file from startup values with firststart 0 yet keeps screenmode 2 from
  // the old file, while language, logo and blank file return to their defaults.
  const std::string resetServer =
      "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
      "firststart = 0\nscreenmode = 2\n"
      "updatehost = \n"
      "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n";
  struct Case {
    const char* input;
    int mode;
    int confirm;
    int expected;
  } cases[] = {
      {"Y\n", kConfigReset, 1, 1}, {"yes\n", kConfigResetAll, 1, 1}, {"\n", kConfigReset, 1, -1},
      {"", kConfigReset, 1, -1},   {"no\n", kConfigReset, 1, -1},    {"Y\n", kConfigReset, 0, -1},
  };
  // Only "Y" or "yes" with confirm 1 writes the file and answers 1, and kConfigResetAll writes the
  // same server file as kConfigReset. An empty line, end of input or "no" answers -1 and leaves
  // the file alone, and confirm 0 answers -1 without printing any prompt.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.input + "\" confirm " + std::to_string(c.confirm));
    TempDir dir;
    const std::string path = dir.path() + "/server.cfg";
    WriteBytes(path, before);
    ProgramConfig config = ConfigAt(Program::Server, path);
    Streams streams(c.input);
    EXPECT_EQ(ConfigAction(config, c.mode, c.confirm, "", streams.console()), c.expected);
    EXPECT_EQ(FileBytes(path), c.expected == 1 ? resetServer : before);
    // The prompt starts with the program's title and a blank line; with confirm other than 1
    // nothing is printed at all.
    EXPECT_EQ(streams.out.str(), c.confirm != 1 ? ""
                                                : "Qor TAVO Server\n\nYou want really create a "
                                                  "new config? [yes/no (ENTER: no)] \n");
  }
}

TEST(ConfigStore, ControllerResetClearsTheHostAndKeepsItsSwitches) {
  TempDir dir;
  const std::string path = dir.path() + "/config.cfg";
  WriteBytes(path,
             "[gerenal]\nlastconnect = stage\nlanguage = DE\nautoconnect = 1\n"
             "autoreconnect = 1\nresponserefresh = 0\n");
  ProgramConfig config = ConfigAt(Program::Controller, dir.path() + "/elsewhere.cfg");
  Streams streams("y\n");
  // The given path is used instead of configPath. The reset clears lastconnect to empty rather
  // than "localhost" and sets language to EN, yet keeps the three connect switches read from that
  // file.
  EXPECT_EQ(ConfigAction(config, kConfigReset, 1, path, streams.console()), 1);
  EXPECT_EQ(FileBytes(path),
            "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
            "autoconnect = 1\nautoreconnect = 1\nresponserefresh = 0\n"
            "updatehost = \n"
            "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n");
  EXPECT_TRUE(streams.out.str().starts_with("Qor TAVO Controller\n\n"));
  EXPECT_FALSE(std::filesystem::exists(config.configPath)) << "the given path was used";
}

TEST(ConfigStore, ResetThatCannotWriteAnswersZero) {
  TempDir dir;
  ProgramConfig config = ConfigAt(Program::Server, dir.path() + "/missing/server.cfg");
  Streams streams("Y\n");
  // A confirmed reset that cannot write, here because the directory is missing, answers 0, apart
  // from 1 for written and -1 for declined.
  EXPECT_EQ(ConfigAction(config, kConfigReset, 1, "", streams.console()), 0);
}

TEST(ConfigStore, ReadAndWriteModesReportSuccessAsOneOrZero) {
  TempDir dir;
  ProgramConfig config = ConfigAt(Program::Server, dir.path() + "/server.cfg");
  Streams streams;
  // Reading before the file exists answers 0, writing creates it and answers 1, after which
  // reading answers 1, and mode 9 answers 0; none of these print anything.
  EXPECT_EQ(ConfigAction(config, kConfigRead, 0, "", streams.console()), 0);
  EXPECT_EQ(ConfigAction(config, kConfigWrite, 0, "", streams.console()), 1);
  EXPECT_EQ(ConfigAction(config, kConfigRead, 0, "", streams.console()), 1);
  EXPECT_EQ(ConfigAction(config, 9, 1, "", streams.console()), 0);
  EXPECT_EQ(streams.out.str(), "");
}

TEST(FirstStart, CreatesTheDataDirectoryOwnerOnly) {
  TempHome home;
  const ProgramConfig config = StartupConfig(Program::Server);
  // With HOME set, the config lives in the hidden .qor-tavo directory under it.
  EXPECT_EQ(config.configPath, home.path() + "/.qor-tavo/server.cfg");
  RecordingMessageBoxes boxes;
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the caller's umask
  // With no default-file writer passed, the server's first start still finishes and shows no
  // message box.
  EXPECT_EQ(FirstStart(config, boxes, {}), kFirstStartDone);
  ::umask(oldMask);
  // The directory is created 0700 even though the umask is 0.
  EXPECT_EQ(ModeOf(home.path() + "/.qor-tavo"), 0700);
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST(FirstStart, LeavesExistingDirectoriesAndCreatesEveryListedOne) {
  TempDir dir;
  const std::string existing = dir.path() + "/existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ProgramConfig config = StartupConfig(Program::Controller);
  // The list is split at commas and each item is trimmed of blanks; the empty item between the two
  // commas does not make the start fail.
  config.directoryList = " " + existing + " ,," + dir.path() + "/new ";
  int defaultFileWrites = 0;
  RecordingMessageBoxes boxes;
  EXPECT_EQ(FirstStart(config, boxes,
                       [&] {
                         ++defaultFileWrites;
                         return true;
                       }),
            kFirstStartDone);
  // An existing directory keeps its 0755; only the newly created one gets 0700.
  EXPECT_EQ(ModeOf(existing), 0755);
  EXPECT_EQ(ModeOf(dir.path() + "/new"), 0700);
  // The default-file writer runs once for the whole list, not once per directory.
  EXPECT_EQ(defaultFileWrites, 1);
}

TEST(FirstStart, FailuresShowTheirBoxAndEndTheProgram) {
  TempDir dir;
  const std::string file = dir.path() + "/plain-file";
  WriteBytes(file, "x");
  struct Case {
    Program program;
    std::string directory;
    bool defaultFilesWritten;
    const char* title;
    const char* text;
  } cases[] = {
      {Program::Server, file + "/.qor-tavo", true, "Qor TAVO Server ERROR",
       "ERROR: Can't create Directorys!"},
      {Program::Controller, file, true, "Qor TAVO Controller ERROR",
       "ERROR: Can't create Directorys!"},
      {Program::Controller, dir.path() + "/ok", false, "Qor TAVO Controller ERROR",
       "ERROR: Files can't be write!"},
  };
  // A directory that cannot be created, because a path component or the path itself is a plain
  // file, and a writer returning false each show exactly one box titled with the program name and
  // ERROR, and FirstStart answers that the program must end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramConfig config = StartupConfig(c.program);
    config.directoryList = c.directory;
    RecordingMessageBoxes boxes;
    EXPECT_EQ(FirstStart(config, boxes, [&] { return c.defaultFilesWritten; }),
              kFirstStartEndProgram);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, c.title);
    EXPECT_EQ(boxes.boxes[0].text, c.text);
    EXPECT_EQ(boxes.boxes[0].flags, 8);
  }
}

// Switches the working directory for the lifetime of the object.
class WorkingDirectory {
 public:
  // The old path is captured before switching and restored by the destructor, so it comes back
  // when the object leaves scope, even when the test stops early on a failed ASSERT.
  explicit WorkingDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(FirstStart, WithoutHomeTheDataDirectoryIsRelative) {
  TempHome home;  // restores HOME afterwards
  ::unsetenv("HOME");
  const ProgramConfig config = StartupConfig(Program::Server);
  // Without HOME the data directory falls back to "qor-tavo" relative to the working directory,
  // without the leading dot.
  EXPECT_EQ(config.configPath, "qor-tavo/server.cfg");
  EXPECT_EQ(config.directoryList, "qor-tavo");
  // Moving into the temporary home makes FirstStart create the relative directory there.
  WorkingDirectory inside(home.path());
  RecordingMessageBoxes boxes;
  EXPECT_EQ(FirstStart(config, boxes, {}), kFirstStartDone);
  EXPECT_EQ(ModeOf(home.path() + "/qor-tavo"), 0700);
}

}  // namespace
