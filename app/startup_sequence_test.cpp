/*
 * Runs the whole start-up sequence against real files. Startup gives each run a temporary HOME, a
 * temporary log directory, recorded message boxes, string streams for the console and a fixed
 * local time. Its helpers write or read the configuration file at the path the sequence computes.
 * The tests cover the first start, re-reading a set-up file, read and write failures, the command
 * line, the service-mode hook, and the order in which each program handles the command line and
 * the log. kServerFile and kControllerFile are the exact bytes a first start writes with default
 * settings.
 */
#include "app/startup_sequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/atomic_file.h"
#include "tests/support/recording_message_boxes.h"
#include "tests/support/temp_dir.h"

namespace {

using Arguments = std::vector<std::string>;

constexpr char kServerFile[] =
    "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
    "firststart = 0\nscreenmode = 1\n"
    "updatehost = \n"
    "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n";
constexpr char kControllerFile[] =
    "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\nfirststart = 0\n"
    "autoconnect = 0\nautoreconnect = 0\nresponserefresh = 1\n"
    "updatehost = \n"
    "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n";

// A 1 << 20 byte read cap is enough for these files. A missing file reads as "<missing>", so a
// comparison fails with readable text.
std::string Contents(const std::string& path) {
  return ReadWholeFile(path, 1 << 20).value_or("<missing>");
}

// Keeps only the permission bits, including setuid, setgid and sticky. Returns -1 when stat fails,
// which never equals an expected mode.
int ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// One start of a program in a temporary HOME, with recorded boxes, string streams and the
// log file in a temporary directory at a fixed time.
class Startup {
 public:
  // The input text feeds the console's input stream, for prompts such as the one --new-config
  // asks.
  explicit Startup(std::string input = {}) : in_(std::move(input)) {}

  // A fresh StartupEnvironment is built for each call, but the streams and recorded boxes belong
  // to the Startup. Several runs on one Startup therefore add up their output and boxes.
  StartupResult Run(Program program, const Arguments& arguments, const StartupHooks& hooks = {}) {
    StartupEnvironment environment({in_, out_, err_}, boxes);
    // std::tm fields: tm_year counts from 1900 and tm_mon from 0. The log file name expected
    // further down follows from these values.
    environment.localTime = [] {
      std::tm t{};
      t.tm_year = 124;
      t.tm_mon = 5;
      t.tm_mday = 24;
      t.tm_hour = 13;
      t.tm_min = 4;
      return t;
    };
    environment.logDirectory = logs.path();
    return RunStartupSequence(program, arguments, hooks, environment);
  }

  std::string DataDirectory() const { return home.path() + "/.qor-tavo"; }
  std::string ConfigPath(Program program) const {
    return DataDirectory() + "/" + std::string(IdentityOf(program).configFile);
  }
  // Creates the data directory so the file lands where the sequence looks for it.
  void WriteConfig(Program program, std::string_view bytes) {
    std::filesystem::create_directory(DataDirectory());
    ASSERT_TRUE(WriteFileAtomically(ConfigPath(program), bytes));
  }
  std::string out() const { return out_.str(); }
  // Counts every entry in the log directory, which starts empty, so the count is the number of log
  // files opened.
  size_t LogFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(logs.path()),
                                             std::filesystem::directory_iterator()));
  }

  TempHome home;
  TempDir logs;
  RecordingMessageBoxes boxes;

 private:
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// With no file, the first start creates the data directory with mode 0700 and writes the default
// file. Without a service level no log opens, nothing is shown or printed, and the port stays at
// 5008.
TEST(StartupSequence, FirstRunCreatesTheDataDirectoryAndWritesTheFile) {
  for (const Program program : {Program::Server, Program::Controller}) {
    Startup startup;
    const StartupResult result = startup.Run(program, {});
    EXPECT_FALSE(result.exitRequested);
    EXPECT_EQ(ModeOf(startup.DataDirectory()), 0700);
    EXPECT_EQ(result.config.configPath, startup.ConfigPath(program));
    EXPECT_EQ(Contents(startup.ConfigPath(program)),
              program == Program::Server ? kServerFile : kControllerFile);
    EXPECT_EQ(result.config.settings.firststart, 0);
    EXPECT_EQ(result.serviceLevel, 0);
    EXPECT_EQ(result.port, 5008);
    EXPECT_FALSE(result.headless);
    EXPECT_FALSE(result.fastConnect);
    EXPECT_FALSE(result.log.IsOpen());
    EXPECT_TRUE(startup.boxes.boxes.empty());
    EXPECT_EQ(startup.out(), "");
  }
}

// None of these files holds firststart = 0, so the first start runs once and calls the default
// files writer. Values a file did give, such as language DE and screenmode 2, survive into the
// rewritten file, and missing keys take their defaults.
TEST(StartupSequence, AnEmptyOrIncompleteFileRunsTheFirstStartAgain) {
  struct Case {
    Program program;
    const char* file;
    const char* expected;
  } cases[] = {
      {Program::Controller, "", kControllerFile},
      {Program::Server, "[gerenal]\nscreenmode = 2\nlanguage = DE\n",
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = DE\ndefaultlogo = \nblankfile = \n"
       "firststart = 0\nscreenmode = 2\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"},
      {Program::Server, "[gerenal]\nFIRSTSTART = 1\nscreenmode = 2\n",
       "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
       "firststart = 0\nscreenmode = 2\n"
       "updatehost = \n"
       "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Startup startup;
    startup.WriteConfig(c.program, c.file);
    int defaultFileWrites = 0;
    StartupHooks hooks;
    hooks.writeDefaultFiles = [&] {
      ++defaultFileWrites;
      return true;
    };
    const StartupResult result = startup.Run(c.program, {}, hooks);
    EXPECT_FALSE(result.exitRequested);
    EXPECT_EQ(Contents(startup.ConfigPath(c.program)), c.expected);
    EXPECT_EQ(defaultFileWrites, 1);
  }
}

// The file uses a spacing the writer never produces, so unchanged bytes show that it was not
// rewritten.
TEST(StartupSequence, ASetUpInstallationIsReadAndNotRewritten) {
  Startup startup;
  const std::string file = "[gerenal]\nfirststart=0\nscreenmode=2\ndefaultlogo = /l.jpg\n";
  startup.WriteConfig(Program::Server, file);
  bool defaultFilesWritten = false;
  StartupHooks hooks;
  hooks.writeDefaultFiles = [&] { return defaultFilesWritten = true; };
  const StartupResult result = startup.Run(Program::Server, {}, hooks);
  EXPECT_EQ(result.config.settings.screenMode, 2);
  EXPECT_EQ(result.config.settings.defaultlogo, "/l.jpg");
  EXPECT_EQ(Contents(startup.ConfigPath(Program::Server)), file);
  EXPECT_FALSE(defaultFilesWritten);
}

// Both boxes use flags 8. The first failed read shows an ERROR title, and the controller's second
// pass shows an Info title with the same flags.
TEST(StartupSequence, AnUnreadableFileShowsTheErrorAndKeepsTheStartupValues) {
  struct Case {
    Program program;
    std::vector<std::pair<std::string, int>> boxes;  // title, flags
  } cases[] = {
      {Program::Server, {{"Qor TAVO Server ERROR", 8}}},
      // The controller's second pass reads the file again and fails again.
      {Program::Controller, {{"Qor TAVO Controller ERROR", 8}, {"Qor TAVO Controller Info", 8}}},
  };
  for (const Case& c : cases) {
    Startup startup;
    // A directory where the file should be: it exists and is not empty, but it cannot be
    // read, whoever runs the test.
    std::filesystem::create_directories(startup.ConfigPath(c.program) + "/x");
    const StartupResult result = startup.Run(c.program, {});
    EXPECT_FALSE(result.exitRequested);
    EXPECT_EQ(result.config.settings.firststart, 1) << "no first start after a failed read";
    ASSERT_EQ(startup.boxes.boxes.size(), c.boxes.size());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(startup.boxes.boxes[i].text, "ERROR: Can't read config file!");
      EXPECT_EQ(startup.boxes.boxes[i].title, c.boxes[i].first);
      EXPECT_EQ(startup.boxes.boxes[i].flags, c.boxes[i].second);
    }
  }
}

// HOME points at a regular file, so the data directory cannot be created. --info is passed so that
// empty output proves the command line was never parsed.
TEST(StartupSequence, ADataDirectoryThatCannotBeCreatedEndsTheProgramWithCodeZero) {
  Startup startup;
  const std::string file = startup.home.path() + "/not-a-directory";
  ASSERT_TRUE(WriteFileAtomically(file, "x"));
  ::setenv("HOME", file.c_str(), 1);  // TempHome restores HOME afterwards
  const StartupResult result = startup.Run(Program::Server, {"--info"});
  EXPECT_TRUE(result.exitRequested);
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_EQ(startup.boxes.boxes.size(), 1u);
  EXPECT_EQ(startup.boxes.boxes[0].text, "ERROR: Can't create Directorys!");
  EXPECT_EQ(startup.boxes.boxes[0].title, "Qor TAVO Server ERROR");
  EXPECT_EQ(startup.out(), "") << "the program ended before the command line";
}

// A failing default files writer ends the program with status 0 before any configuration file is
// saved.
TEST(StartupSequence, ControllerDefaultFilesThatCannotBeWrittenEndTheProgram) {
  Startup startup;
  StartupHooks hooks;
  hooks.writeDefaultFiles = [] { return false; };
  const StartupResult result = startup.Run(Program::Controller, {}, hooks);
  EXPECT_TRUE(result.exitRequested);
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_EQ(startup.boxes.boxes.size(), 1u);
  EXPECT_EQ(startup.boxes.boxes[0].text, "ERROR: Files can't be write!");
  EXPECT_FALSE(std::filesystem::exists(startup.ConfigPath(Program::Controller)));
}

// One Startup runs three times in the same HOME, so output accumulates and only --info prints. The
// connect host is lowercased into lastconnect, but the saved controller file keeps the default.
TEST(StartupSequence, CommandLineResultsReachTheProgram) {
  Startup startup;
  const StartupResult server = startup.Run(Program::Server, {"--headless", "--port=6000"});
  EXPECT_FALSE(server.exitRequested);
  EXPECT_TRUE(server.headless);
  EXPECT_EQ(server.port, 6000);

  const StartupResult controller = startup.Run(Program::Controller, {"--connect=Stage-PC"});
  EXPECT_TRUE(controller.fastConnect);
  EXPECT_EQ(controller.config.settings.lastconnect, "stage-pc");
  EXPECT_EQ(Contents(startup.ConfigPath(Program::Controller)), kControllerFile)
      << "a host from the command line is not saved";

  const StartupResult info = startup.Run(Program::Controller, {"--info"});
  EXPECT_TRUE(info.exitRequested);
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_EQ(startup.out(), "Qor TAVO Controller\nVersion 0.2.3 build 52-657\n\n");
}

// The Y on the console confirms the rewrite. The file comes back in the writer's layout, keeping
// screenmode 2, and the program then ends.
TEST(StartupSequence, NewConfigOnTheConsoleRewritesTheFile) {
  Startup startup("Y\n");
  startup.WriteConfig(Program::Server,
                      "[gerenal]\nfirststart = 0\nscreenmode = 2\nblankfile = b.jpg\n");
  const StartupResult result = startup.Run(Program::Server, {"--new-config"});
  EXPECT_TRUE(result.exitRequested);
  EXPECT_TRUE(startup.out().ends_with("config update!\n"));
  EXPECT_EQ(Contents(startup.ConfigPath(Program::Server)),
            "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
            "firststart = 0\nscreenmode = 2\n"
            "updatehost = \n"
            "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n");
}

// With no file and a service argument, the read failure is only an Info box with flags 0. No first
// start runs, so the data directory is never created.
TEST(StartupSequence, ServiceArgumentReadsTheFileAndSkipsTheFirstStart) {
  struct Case {
    Program program;
    std::vector<std::string> boxTexts;
  } cases[] = {
      {Program::Server, {"ERROR: Can't read config file!"}},
      // The controller's second pass cannot create the file in the missing directory.
      {Program::Controller,
       {"ERROR: Can't read config file!", "ERROR: Can't write Programm Config File!"}},
  };
  for (const Case& c : cases) {
    Startup startup;
    const StartupResult result = startup.Run(c.program, {"--ssk_nvt"});
    EXPECT_FALSE(result.exitRequested);
    EXPECT_FALSE(std::filesystem::exists(startup.DataDirectory()));
    ASSERT_EQ(startup.boxes.boxes.size(), c.boxTexts.size());
    for (size_t i = 0; i < c.boxTexts.size(); ++i) {
      EXPECT_EQ(startup.boxes.boxes[i].text, c.boxTexts[i]);
      EXPECT_EQ(startup.boxes.boxes[i].flags, 0);
      EXPECT_TRUE(startup.boxes.boxes[i].title.ends_with(" Info"));
    }
  }
}

// The hook sees the file's screenmode 2, so the read came first, and the level it returns opens
// the log under a name built from the fixed time and the program. A service argument in the wrong
// case or in second place is handed on as a normal argument, and the hook is not called.
TEST(StartupSequence, ServiceModeHookGetsTheReadConfigurationAndSetsTheLevel) {
  struct Case {
    Arguments arguments;
    bool called;
    bool withPassword;
  } cases[] = {
      {{"--ssk_nvt"}, true, false},
      {{"--vry_ijezuln", "x"}, true, true},
      {{"--SSK_NVT"}, false, false},  // letter case counts
      {{"x", "--ssk_nvt"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    Startup startup;
    startup.WriteConfig(Program::Server, "[gerenal]\nfirststart = 0\nscreenmode = 2\n");
    bool called = false;
    StartupHooks hooks;
    hooks.serviceMode = [&](ServiceModeRequest& request) {
      called = true;
      EXPECT_EQ(request.withPassword, c.withPassword);
      EXPECT_EQ(request.config.settings.screenMode, 2);
      return ServiceModeOutcome{.serviceLevel = 2};
    };
    const StartupResult result = startup.Run(Program::Server, c.arguments, hooks);
    EXPECT_EQ(called, c.called);
    EXPECT_EQ(result.serviceLevel, c.called ? 2 : 0);
    EXPECT_EQ(result.log.IsOpen(), c.called);
    if (c.called) {
      EXPECT_EQ(result.log.path(), startup.logs.path() + "/24.06.24_13-04_TAVO_Server.txt");
    }
  }
}

// Ending in the window skips the command line, so --info prints nothing, and no log file is
// created despite level 1.
TEST(StartupSequence, ServiceModeCanEndTheProgramWithItsExitCode) {
  Startup startup;
  StartupHooks hooks;
  hooks.serviceMode = [](ServiceModeRequest&) {
    return ServiceModeOutcome{.serviceLevel = 1, .endProgram = true, .exitCode = 7};
  };
  const StartupResult result = startup.Run(Program::Controller, {"--ssk_nvt", "--info"}, hooks);
  EXPECT_TRUE(result.exitRequested);
  EXPECT_EQ(result.exitCode, 7);
  EXPECT_EQ(startup.out(), "");
  EXPECT_EQ(startup.LogFiles(), 0u);
}

// The hook switches the path to another file. The server reads that file on the service path and
// the controller in its second pass, so both end with the chosen file's values.
TEST(StartupSequence, AConfigFileChosenInServiceModeIsRead) {
  for (const Program program : {Program::Server, Program::Controller}) {
    Startup startup;
    const std::string other = startup.home.path() + "/other.cfg";
    ASSERT_TRUE(WriteFileAtomically(other,
                                    "[gerenal]\nfirststart = 0\nscreenmode = 2\n"
                                    "lastconnect = stage\n"));
    StartupHooks hooks;
    hooks.serviceMode = [&](ServiceModeRequest& request) {
      request.config.configPath = other;
      return ServiceModeOutcome{};
    };
    const StartupResult result = startup.Run(program, {"--ssk_nvt"}, hooks);
    EXPECT_EQ(result.config.configPath, other);
    if (program == Program::Server) {
      EXPECT_EQ(result.config.settings.screenMode, 2);
    } else {
      EXPECT_EQ(result.config.settings.lastconnect, "stage");
    }
  }
}

TEST(StartupSequence, ServerParsesBeforeTheLogAndTheControllerAfter) {
  for (const Program program : {Program::Server, Program::Controller}) {
    Startup startup;
    StartupHooks hooks;
    // Level 1 makes both programs open a log once they reach that step, and --info ends both runs.
    hooks.serviceMode = [](ServiceModeRequest&) { return ServiceModeOutcome{.serviceLevel = 1}; };
    const StartupResult result = startup.Run(program, {"--ssk_nvt", "--info"}, hooks);
    EXPECT_TRUE(result.exitRequested);
    EXPECT_TRUE(startup.out().starts_with(IdentityOf(program).name));
    // The server ends before its log exists; the controller has opened its log already.
    EXPECT_EQ(startup.LogFiles(), program == Program::Server ? 0u : 1u);
  }
}

// Inside the hook the computed path is already set, but screenmode is still the start-up value 1
// although the file says 2.
TEST(StartupSequence, UpdateCleanUpRunsBeforeTheConfigurationIsRead) {
  Startup startup;
  startup.WriteConfig(Program::Server, "[gerenal]\nfirststart = 0\nscreenmode = 2\n");
  int calls = 0;
  StartupHooks hooks;
  hooks.updateCleanup = [&](const ProgramConfig& config) {
    ++calls;
    EXPECT_EQ(config.configPath, startup.ConfigPath(Program::Server));
    EXPECT_EQ(config.settings.screenMode, 1) << "start-up values, the file is not read yet";
  };
  startup.Run(Program::Server, {}, hooks);
  EXPECT_EQ(calls, 1);
}

}  // namespace
