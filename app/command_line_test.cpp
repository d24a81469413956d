/*
 * Checks the command-line scan end to end through Parse. Parse builds the program's StartupConfig
 * and points configPath at a chosen file. It feeds a fixed string as console input and captures
 * both output streams for exact comparison. Table tests trace the splitting of arguments into
 * words, the option table per program, the 20-word limit and the --port and --listen checks. The
 * reset tests run against real files in a temporary directory and compare their bytes before and
 * after.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace {

using Arguments = std::vector<std::string>;

// The exact text PrintVersion writes for each program: name, the version line, then an empty line.
constexpr char kServerVersion[] = "Qor TAVO Server\nVersion 0.2.3 build 2-34\n\n";
constexpr char kControllerVersion[] = "Qor TAVO Controller\nVersion 0.2.3 build 52-657\n\n";
// Server help in the order PrintHelp writes it: no Fastconnect line, but the headless, fullscreen
// and listen lines.
constexpr char kServerHelp[] =
    "Qor TAVO Server\n\nEnter:\nClear Config: --new-config\nAll progam info: --info\n"
    "Run without a window: --headless\n"
    "Start in full screen: --fullscreen\n"
    "Command port N, image port N+1 (default 5008): --port=N\n"
    "Listen on one IPv4 address only (default all): --listen=ADDR\n";
constexpr char kControllerHelp[] =
    "Qor TAVO Controller\n\nEnter:\nFastconnect: --connect=[HOSTNAME/IP]\n"
    "Clear Config: --new-config\nAll progam info: --info\n"
    "Command port N, image port N+1 (default 5008): --port=N\n";
// The prompt AskYesNo prints, then its blank, then the newline of std::endl written after the
// answer is read.
constexpr char kResetQuestion[] = "You want really create a new config? [yes/no (ENTER: no)] \n";

struct ScanRun {
  ProgramConfig config;
  CommandLineResult result;
  std::string out;
  std::string err;
};

// The default path lies under a directory that does not exist, so a reset can never write a real
// file. Empty input makes AskYesNo see the end of input and answer "no".
ScanRun Parse(Program program, const Arguments& arguments, const std::string& input = {},
              const std::string& configPath = "/nonexistent/qor-tavo-test.cfg") {
  ScanRun run;
  run.config = StartupConfig(program);
  run.config.configPath = configPath;
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  run.result = ParseCommandLine(run.config, arguments, {in, out, err});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Repeated and Then build argument lists long enough to reach the 20-word limit.
Arguments Repeated(const std::string& word, int count) { return Arguments(count, word); }

Arguments Then(Arguments arguments, const std::string& last) {
  arguments.push_back(last);
  return arguments;
}

TEST(CommandLine, JoinsArgumentsUpToTheFirstEmptyOne) {
  struct Case {
    Arguments arguments;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{"--info"}, "--info "},
      {{"a", "b c"}, "a b c "},
      {{"", "--info"}, ""},
      {{"--connect=x", "", "--info"}, "--connect=x "},
  };
  // An empty first argument yields the empty text, and an empty argument anywhere hides every
  // argument after it.
  for (const Case& c : cases) EXPECT_EQ(ArgumentText(c.arguments), c.expected);
}

TEST(CommandLine, CutsLowerCaseWords) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"--INFO ", {"--info"}},
      {"--Connect=Stage-PC --Info ", {"--connect=stage-pc", "--info"}},
      {"a  b ", {"a"}},                     // two blanks make an empty word, which ends the list
      {"B\xC3\x9CHNE ", {"b\xC3\x9Chne"}},  // only ASCII letters change
      {"no-trailing-blank", {"no-trailing-blank"}},
  };
  // "a  b " traces as "a", then the empty word between the two blanks, which ends the list before
  // "b".
  for (const Case& c : cases) EXPECT_EQ(CommandWords(c.text), c.expected) << c.text;

  // Twenty-five words go in, and only the first twenty, ending in "w20", come back.
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "w" + std::to_string(i) + " ";
  const std::vector<std::string> words = CommandWords(many);
  ASSERT_EQ(words.size(), 20u);
  EXPECT_EQ(words.back(), "w20");
}

TEST(CommandLine, OptionNameEndsAtTheFirstEqualsSign) {
  EXPECT_EQ(OptionName("--connect=a=b"), "--connect");
  EXPECT_EQ(OptionName("--info"), "--info");
  // A word that begins with "=" has the empty option name, which no row matches.
  EXPECT_EQ(OptionName("=x"), "");
  EXPECT_EQ(OptionName("--port="), "--port");
}

TEST(CommandLine, OptionTable) {
  struct Case {
    const char* name;
    Program program;
    Arguments arguments;
    std::string out;
    bool exits;
    std::string lastconnect = "";
    bool fastConnect = false;
  } cases[] = {
      {"no arguments", Program::Server, {}, "", false},
      {"info", Program::Server, {"--info"}, kServerVersion, true},
      {"info in capitals", Program::Server, {"--INFO"}, kServerVersion, true},
      {"deepinfo", Program::Server, {"--deepinfo"}, kServerVersion, true},
      {"info with a value", Program::Server, {"--info=x"}, kServerVersion, true},
      {"controller info", Program::Controller, {"--info"}, kControllerVersion, true},
      {"help", Program::Server, {"help"}, kServerHelp, true},
      {"-help", Program::Server, {"-help"}, kServerHelp, true},
      {"--help", Program::Server, {"--help"}, kServerHelp, true},
      {"controller help", Program::Controller, {"--HELP"}, kControllerHelp, true},
      {"only the first ending option acts",
       Program::Server,
       {"--help", "--info"},
       kServerHelp,
       true},
      {"connect in lower case",
       Program::Controller,
       {"--connect=Stage-PC"},
       "",
       false,
       "stage-pc",
       true},
      {"connect then info",
       Program::Controller,
       {"--connect=10.1.2.3", "--info"},
       kControllerVersion,
       true,
       "10.1.2.3",
       true},
      {"info then connect",
       Program::Controller,
       {"--info", "--connect=10.1.2.3"},
       kControllerVersion,
       true},
      {"connect up to the next equals sign",
       Program::Controller,
       {"--connect=host=x"},
       "",
       false,
       "host",
       true},
      {"connect without a value", Program::Controller, {"--connect="}, "", false},
      {"connect without an equals sign", Program::Controller, {"--connect"}, "", false},
      {"a blank after connect= splits the word",
       Program::Controller,
       {"--connect= host"},
       "",
       false},
      {"connect is not a server option", Program::Server, {"--connect=x"}, "", false},
      {"non-ASCII host",
       Program::Controller,
       {"--connect=B\xC3\x9Chne"},
       "",
       false,
       "b\xC3\x9Chne",
       true},
      {"unknown words are passed over",
       Program::Controller,
       {"--ssk_nvt", "\xE2\x82\xAC", "=", "--info"},
       kControllerVersion,
       true},
      {"the 20th word is seen", Program::Server, Then(Repeated("x", 19), "--info"), kServerVersion,
       true},
      {"the 21st word is not", Program::Server, Then(Repeated("x", 20), "--info"), "", false},
      {"an empty argument hides the rest", Program::Server, {"x", "", "--info"}, "", false},
      {"an empty first argument means no scan", Program::Server, {"", "--info"}, "", false},
      {"two blanks inside an argument end the scan", Program::Server, {"x  --info"}, "", false},
      {"one blank inside an argument splits it",
       Program::Server,
       {"x --info"},
       kServerVersion,
       true},
  };
  // Every case here runs an option that prints or changes settings, never a rejected one, so the
  // exit code stays 0 and err stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRun run = Parse(c.program, c.arguments);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.result.exitRequested, c.exits);
    EXPECT_EQ(run.result.exitCode, 0);
    // The server's lastconnect row has no field, so the server keeps the Settings default.
    // StartupSettings clears the controller's, so it is empty unless --connect gave a host.
    EXPECT_EQ(run.config.settings.lastconnect, c.program == Program::Server
                                                   ? StartupSettings(c.program).lastconnect
                                                   : c.lastconnect);
    EXPECT_EQ(run.result.fastConnect, c.fastConnect);
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLine, HeadlessAndPortExtensions) {
  struct Case {
    Program program;
    Arguments arguments;
    bool headless;
    int port;
  } cases[] = {
      {Program::Server, {}, false, 5008},
      {Program::Server, {"--headless"}, true, 5008},
      {Program::Server, {"--HEADLESS", "--port=6000"}, true, 6000},
      {Program::Controller, {"--headless"}, false, 5008},
      {Program::Controller, {"--port=1"}, false, 1},
      {Program::Controller, {"--port=65534"}, false, 65534},
  };
  // --headless is not a controller row, so the controller ignores it. The ports 1 and 65534 are
  // the two ends of the accepted range.
  for (const Case& c : cases) {
    const ScanRun run = Parse(c.program, c.arguments);
    EXPECT_FALSE(run.result.exitRequested);
    EXPECT_EQ(run.result.headless, c.headless);
    EXPECT_EQ(run.result.port, c.port);
  }
}

TEST(CommandLine, FullScreenOptionSetsTheServersScreenMode) {
  struct Case {
    Program program;
    Arguments arguments;
    int screenMode;
  } cases[] = {
      {Program::Server, {"--headless"}, 1},
      {Program::Server, {"--fullscreen"}, 2},
      {Program::Server, {"--FullScreen", "--port=6000"}, 2},
      {Program::Controller, {"--fullscreen"}, 1},
  };
  // Start-up screenMode is 1: the server's missing-key value, and the Settings default for the
  // controller, whose table lacks the key. Only the server's --fullscreen sets 2.
  for (const Case& c : cases) {
    const ScanRun run = Parse(c.program, c.arguments);
    EXPECT_FALSE(run.result.exitRequested);
    EXPECT_EQ(run.config.settings.screenMode, c.screenMode);
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLine, BadPortIsReportedAndEndsTheProgram) {
  // In turn: below 1, above 65534, more than five digits, letters, a letter inside digits, an
  // empty value, no "=", and a sign.
  for (const char* word : {"--port=0", "--port=65535", "--port=99999999", "--port=abc",
                           "--port=50x8", "--port=", "--port", "--port=-1"}) {
    SCOPED_TRACE(word);
    // --info follows each bad word; the port error stops the scan first, so nothing reaches out.
    const ScanRun run = Parse(Program::Server, {word, "--info"});
    EXPECT_TRUE(run.result.exitRequested);
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--port=N with N from 1 to 65534"), std::string::npos) << run.err;
  }
}

TEST(CommandLine, ListenAddress) {
  EXPECT_EQ(Parse(Program::Server, {}).result.listenAddress, "");
  const ScanRun run = Parse(Program::Server, {"--listen=192.168.10.5", "--port=6000"});
  EXPECT_FALSE(run.result.exitRequested);
  EXPECT_EQ(run.result.listenAddress, "192.168.10.5");
  EXPECT_EQ(run.result.port, 6000);
  // The controller does not listen; the word is unknown to it and ignored.
  const ScanRun controller = Parse(Program::Controller, {"--listen=not-an-address"});
  EXPECT_FALSE(controller.result.exitRequested);
  EXPECT_EQ(controller.result.listenAddress, "");
}

TEST(CommandLine, BadListenAddressIsReportedAndEndsTheProgram) {
  // Each value is one that ParseIpv4 is expected to reject; the error stops the scan before --info
  // prints.
  for (const char* word : {"--listen=", "--listen", "--listen=stage-pc", "--listen=10.0.0",
                           "--listen=10.0.0.256", "--listen=10.0.0.1/24", "--listen=::1"}) {
    SCOPED_TRACE(word);
    const ScanRun run = Parse(Program::Server, {word, "--info"});
    EXPECT_TRUE(run.result.exitRequested);
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--listen=ADDR"), std::string::npos) << run.err;
  }
}

TEST(CommandLine, NewConfigResetsOnlyWhenConfirmed) {
  // The reset resets the language and firststart and clears the server's picture paths. The
  // screenmode 2 read from the old file survives. lastconnect is written empty because the server
  // row has no field, and servicedigest takes its default because the old file lacks it. The
  // optional keys stay out of the file because they hold their defaults.
  const std::string before = "[gerenal]\nlanguage = DE\nscreenmode = 2\n";
  const std::string after =
      "\xEF\xBB\xBF\n[gerenal]\nlastconnect = \nlanguage = EN\ndefaultlogo = \nblankfile = \n"
      "firststart = 0\nscreenmode = 2\n"
      "updatehost = \n"
      "servicedigest = 3b7e0c92d4a93f605e9b17c2a48b063f\n";
  struct Case {
    const char* option;
    const char* input;
    bool written;
  } cases[] = {
      {"--new-config", "Y\n", true},       {"--new-config", "\n", false},
      {"--new-config", "", false},         {"--new-config-all", "yes\n", true},
      {"--NEW-CONFIG-ALL", "no\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " answered \"" + c.input + "\"");
    TempDir dir;
    const std::string path = dir.path() + "/server.cfg";
    ASSERT_TRUE(WriteFileAtomically(path, before));
    const ScanRun run = Parse(Program::Server, {c.option, "--info"}, c.input, path);
    EXPECT_TRUE(run.result.exitRequested);
    EXPECT_EQ(run.result.exitCode, 0);
    // The version text never appears: the reset ends the scan before --info is reached.
    EXPECT_EQ(run.out, std::string("Qor TAVO Server\n\n") + kResetQuestion +
                           (c.written ? "config update!\n" : ""));
    EXPECT_EQ(ReadWholeFile(path, 4096).value_or(""), c.written ? after : before);
  }
}

TEST(CommandLine, NewConfigThatCannotWritePrintsNoUpdate) {
  // The write fails because the directory does not exist, so ConfigAction returns 0 and no update
  // line is printed; the program still ends.
  const ScanRun run = Parse(Program::Controller, {"--new-config"}, "y\n", "/nonexistent/x.cfg");
  EXPECT_TRUE(run.result.exitRequested);
  EXPECT_EQ(run.out, std::string("Qor TAVO Controller\n\n") + kResetQuestion);
}

}  // namespace
