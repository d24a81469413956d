/*
 * Checks the service window's logic without a real window. ScriptedDialogs implements
 * ServiceDialogs by answering yes/no boxes, input boxes and file choosers from queues and
 * recording every call. Visit bundles a program's start-up configuration, its update settings and
 * a ServiceSession built over them. Each test fills the answer queues, drives HandleServiceItem,
 * HandleServiceButton or AskServicePassword, and then compares the session's fields and the
 * recorded boxes with what it expects. The helpers that build exit statuses, password checks and
 * info texts are checked directly from tables of cases.
 */
#include "app/service_mode.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "app/message_box.h"
#include "tests/support/temp_dir.h"

namespace {

using Answer = std::optional<std::string>;

// Answers the service window's boxes from a script and records what was shown.
class ScriptedDialogs final : public ServiceDialogs {
 public:
  // One record per dialog call. The defaulted operator== lets whole sequences of records be
  // compared with EXPECT_EQ, so the order and every field count.
  struct Shown {
    std::string kind;  // "box", "input" or "file"
    std::string title;
    std::string text;  // box text, input prompt, or the chooser's start path
    int flags = 0;
    std::string initial;
    bool masked = false;

    bool operator==(const Shown&) const = default;
  };

  // Records the box, then answers. A box without the yes/no flag is acknowledged with OK and uses
  // up no scripted answer. A question takes the next entry of yesNo; if that queue is empty, the
  // test fails and the question is answered No.
  int Box(std::string_view title, std::string_view text, int flags) override {
    shown.push_back({"box", std::string(title), std::string(text), flags, "", false});
    if (!(flags & kBoxYesNo)) return kBoxAnswerOk;
    if (yesNo.empty()) {
      ADD_FAILURE() << "unexpected question: " << text;
      return kBoxAnswerNo;
    }
    const bool yes = yesNo.front();
    yesNo.pop_front();
    return yes ? kBoxAnswerYes : kBoxAnswerNo;
  }

  // The prompt goes into the record's text field, next to the initial text and the masked flag.
  // The answer comes from inputs, where nullopt stands for a cancelled box.
  Answer Input(std::string_view title, std::string_view prompt, std::string_view initial,
               bool masked) override {
    shown.push_back(
        {"input", std::string(title), std::string(prompt), 0, std::string(initial), masked});
    return Next(inputs);
  }

  // The chooser's start path is recorded in the text field, so expected records compare it like a
  // box text.
  Answer ChooseFile(std::string_view title, const std::string& start) override {
    shown.push_back({"file", std::string(title), start, 0, "", false});
    return Next(files);
  }

  // Scripts that each test sets before driving the session. Entries left over at the end are not
  // checked.
  std::deque<bool> yesNo;
  std::deque<Answer> inputs;
  std::deque<Answer> files;
  std::vector<Shown> shown;

 private:
  // Shared by Input and ChooseFile. An empty queue fails the test and answers as if the box was
  // cancelled.
  Answer Next(std::deque<Answer>& queue) {
    if (queue.empty()) {
      ADD_FAILURE() << "unexpected input box";
      return std::nullopt;
    }
    Answer answer = queue.front();
    queue.pop_front();
    return answer;
  }
};

// Builders for expected records, filling the unused fields with the same defaults that Box and
// Input record.
ScriptedDialogs::Shown ABox(std::string title, std::string text, int flags) {
  return {"box", std::move(title), std::move(text), flags, "", false};
}
ScriptedDialogs::Shown AnInput(std::string title, std::string prompt, std::string initial = "",
                               bool masked = false) {
  return {"input", std::move(title), std::move(prompt), 0, std::move(initial), masked};
}

// A service session over a program's start-up configuration.
struct Visit {
  // Replaces the start-up path with a fixed one built from the program's config file name, so info
  // texts and the chooser's start path are predictable. runUpdate captures this, so a Visit must
  // stay where it was built. The lambda counts each run and returns updateEnds, which a test sets
  // before choosing the update item.
  explicit Visit(Program program = Program::Server) : config(StartupConfig(program)) {
    config.configPath = "/home/stage/.qor-tavo/" + std::string(IdentityOf(program).configFile);
    session.runUpdate = [this] {
      ++updateRuns;
      return updateEnds;
    };
  }

  // Items run in order against the same session, so an earlier choice such as a declined level
  // carries into later ones.
  void Choose(std::initializer_list<int> items) {
    for (const int item : items) HandleServiceItem(item, session, dialogs);
  }

  // config and update are declared before session, so both already exist when session is
  // initialized from them. The tests change them after construction and expect the session's
  // handling to see the changes.
  ProgramConfig config;
  UpdateSettings update;
  ServiceSession session{config, update};
  ScriptedDialogs dialogs;
  int updateRuns = 0;
  bool updateEnds = false;
};

// 300 wraps to 44 (300 - 256), -1 becomes 255 and 256 becomes 0. Leading blanks are skipped and
// trailing junk is ignored (" \t12x" gives 12). A $ prefix reads hex ($ff = 255) and a % prefix
// reads binary (%101 = 5). Text with no number gives 0.
TEST(ServiceDecisions, ExitStatusIsTheNumberFromTheTextInEightBits) {
  const struct {
    const char* text;
    int status;
  } cases[] = {{"7", 7},       {"300", 44},  {"abc", 0},  {"-1", 255}, {"", 0},
               {" \t12x", 12}, {"$ff", 255}, {"%101", 5}, {"256", 0},  {"+255", 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusFromText(c.text), c.status) << '"' << c.text << '"';
  }
}

// The typed text is hashed byte for byte, with no trimming or case folding, and the result is
// compared with the stored hex digest regardless of letter case. An empty or shortened digest
// never matches, not even an empty password.
TEST(ServiceDecisions, PasswordIsCheckedByItsMd5AgainstTheSetting) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("hello"), "5d41402abc4b2a76b9719d911017c592");
  const struct {
    const char* typed;
    const char* digest;
    bool accepted;
  } cases[] = {
      {"hello", "5d41402abc4b2a76b9719d911017c592", true},
      {"hello", "5D41402ABC4B2A76B9719D911017C592", true},
      {"Hello", "5d41402abc4b2a76b9719d911017c592", false},
      {"hello ", "5d41402abc4b2a76b9719d911017c592", false},
      {"", "5d41402abc4b2a76b9719d911017c592", false},
      {"", "", false},
      {"hello", "5d41402abc4b2a76b9719d911017c59", false},
      {"hello", "", false},
      {"\xc3\xa4", "8419b71c87a225a2c70b50486fbee545", true},  // UTF-8 bytes of a-umlaut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServicePasswordMatches(c.typed, c.digest), c.accepted)
        << '"' << c.typed << "\" against " << c.digest;
  }
}

// TZ is set to a zone seven hours off UTC, so the expected texts would be off by that much if
// CompileTimeText converted to local time. The previous TZ, or its absence, is restored afterwards
// so later tests see the same zone.
TEST(ServiceDecisions, CompileTimesAreShownWithoutTimeZoneConversion) {
  const std::string oldTz = g_getenv("TZ") != nullptr ? g_getenv("TZ") : "";
  const bool hadTz = g_getenv("TZ") != nullptr;
  setenv("TZ", "XYZ+7", 1);
  tzset();
  EXPECT_EQ(CompileTimeText(1717679652), "06.06.2024 13:14");
  EXPECT_EQ(CompileTimeText(1717679950), "06.06.2024 13:19");
  EXPECT_EQ(CompileTimeText(1719234294), "24.06.2024 13:04");
  EXPECT_EQ(CompileTimeText(1719234338), "24.06.2024 13:05");
  if (hadTz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The expected texts separate lines with \r. The program info names whatever config path is passed
// in, and the level question carries the level number.
TEST(ServiceDecisions, InformationTexts) {
  EXPECT_EQ(ProgramInfoText(Program::Server, "/h/.qor-tavo/server.cfg"),
            "Qor TAVO Server 0.2.3\rProgram-Typ: 1\rConfig-File: /h/.qor-tavo/server.cfg\r"
            "Program URL: https://qor-tavo.example.org/\rCompiled: 06.06.2024 13:14UTC - v602");
  EXPECT_EQ(ProgramInfoText(Program::Controller, "/h/.qor-tavo/config.cfg"),
            "Qor TAVO Controller 0.2.3\rProgram-Typ: 1\rConfig-File: /h/.qor-tavo/config.cfg\r"
            "Program URL: https://qor-tavo.example.org/\rCompiled: 06.06.2024 13:19UTC - v602");
  EXPECT_EQ(DeepInfoText(Program::Server, "/h/s.cfg"),
            "Deep Info\rProgramm Name: Qor TAVO Server\rProgramm Version: 0.2.3\rBuild: 34\r"
            "Config File: /h/s.cfg\rNet URL: https://qor-tavo.example.org/");
  EXPECT_EQ(DeepInfoText(Program::Controller, "c.cfg"),
            "Deep Info\rProgramm Name: Qor TAVO Controller\rProgramm Version: 0.2.3\r"
            "Build: 657\rConfig File: c.cfg\rNet URL: https://qor-tavo.example.org/");
  EXPECT_EQ(ServiceLevelQuestion(2), "Ready to quit and load with Service Level 2?");
  EXPECT_EQ(HostnameText(), "Hostname: " + std::string(g_get_host_name()));
}

// Each case starts a fresh Visit, replays its items in order, and checks leave, endProgram,
// exitCode, serviceLevel and the exact boxes shown together. The exit-code input ends with the
// status its text converts to (300 gives 44); an empty answer ends with 0 and a cancelled box ends
// nothing. A level item sets serviceLevel even when its question is declined. Only a Yes or a
// later quit item sets leave, and of two declined levels the later one stays.
TEST(ServiceItems, EndingAndLeaving) {
  const std::string title = "Qor TAVO Server Service";
  const auto exitBox = AnInput("Qor TAVO Server End", "End with Exitcode (0-255): ");
  struct Case {
    const char* name;
    std::vector<int> items;
    std::deque<bool> yesNo;
    std::deque<Answer> inputs;
    bool leave;
    bool end;
    int exitCode;
    int level;
    std::vector<ScriptedDialogs::Shown> shown;
  } cases[] = {
      {"exit code 7", {4197}, {}, {"7"}, false, true, 7, 0, {exitBox}},
      {"exit code 300", {4197}, {}, {"300"}, false, true, 44, 0, {exitBox}},
      {"an empty exit code ends with 0", {4197}, {}, {""}, false, true, 0, 0, {exitBox}},
      {"a cancelled exit code box ends nothing",
       {4197},
       {},
       {std::nullopt},
       false,
       false,
       0,
       0,
       {exitBox}},
      {"end without exit code, yes",
       {4198},
       {true},
       {},
       false,
       true,
       0,
       0,
       {ABox(title, "Really End without program load?", 1)}},
      {"end without exit code, no",
       {4198},
       {false},
       {},
       false,
       false,
       0,
       0,
       {ABox(title, "Really End without program load?", 1)}},
      {"quit and load", {4199}, {}, {}, true, false, 0, 0, {}},
      {"mode does nothing", {4101}, {}, {}, false, false, 0, 0, {}},
      {"level 3, yes",
       {4192},
       {true},
       {},
       true,
       false,
       0,
       3,
       {ABox(title, "Ready to quit and load with Service Level 3?", 1)}},
      {"level 2, no, then quit keeps level 2",
       {4191, 4199},
       {false},
       {},
       true,
       false,
       0,
       2,
       {ABox(title, "Ready to quit and load with Service Level 2?", 1)}},
      {"level 1, no, then level 3, no",
       {4190, 4192},
       {false, false},
       {},
       false,
       false,
       0,
       3,
       {ABox(title, "Ready to quit and load with Service Level 1?", 1),
        ABox(title, "Ready to quit and load with Service Level 3?", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Visit visit;
    visit.dialogs.yesNo = c.yesNo;
    visit.dialogs.inputs = c.inputs;
    for (const int item : c.items) HandleServiceItem(item, visit.session, visit.dialogs);
    EXPECT_EQ(visit.session.leave, c.leave);
    EXPECT_EQ(visit.session.endProgram, c.end);
    EXPECT_EQ(visit.session.exitCode, c.exitCode);
    EXPECT_EQ(visit.session.serviceLevel, c.level);
    EXPECT_EQ(visit.dialogs.shown, c.shown);
  }
}

// Both info items show boxes built from the same text helpers the decisions test checks, and
// neither closes the window.
TEST(ServiceItems, InformationBoxes) {
  for (const Program program : {Program::Server, Program::Controller}) {
    Visit visit(program);
    const std::string name(IdentityOf(program).name);
    visit.Choose({4100, 4409});
    EXPECT_EQ(
        visit.dialogs.shown,
        (std::vector<ScriptedDialogs::Shown>{
            ABox(name + " Service Infos", ProgramInfoText(program, visit.config.configPath), 0),
            ABox(name + " Info", DeepInfoText(program, visit.config.configPath), 4)}));
    EXPECT_FALSE(visit.session.leave);
  }
}

// The first chooser call is cancelled and leaves configPath alone; the second replaces it. The
// chooser opens at the current path under a title naming the program.
TEST(ServiceItems, LoadOtherConfigFileReplacesThePathUnlessCancelled) {
  Visit visit;
  const std::string before = visit.config.configPath;
  visit.dialogs.files = {std::nullopt, "/media/stick/hall.cfg"};
  visit.Choose({4401});
  EXPECT_EQ(visit.config.configPath, before);
  visit.Choose({4401});
  EXPECT_EQ(visit.config.configPath, "/media/stick/hall.cfg");
  ASSERT_EQ(visit.dialogs.shown.size(), 2u);
  EXPECT_EQ(visit.dialogs.shown[0],
            (ScriptedDialogs::Shown{
                "file", "Qor TAVO Server Service - Start with configfile:", before, 0, "", false}));
}

// Dialogue order: the protocol question, a protocol input only after No, the server question, a
// server input prefilled with the default base only after No, then the start question. The default
// base is built from updatehost. runUpdate runs only after Yes on start, and an update that
// reports ending sets endProgram while exitCode stays 0. A cancelled input ends the dialogue at
// once.
TEST(ServiceItems, UpdateDialogue) {
  const std::string title = "Qor TAVO Server Service";
  const std::string defaultBase = "https://updates.example.net/soft/tavo/upd/linux/";
  const auto useHttp = ABox(title, "Update Protokoll: Use http?", 1);
  const auto useDefault = ABox(title, "Update Server: Use default?", 1);
  const auto start = ABox(title, "Update Service: Start Update?", 1);
  const auto protocolBox = AnInput(title, "Update Protokoll (http, ftp, ssh): ", "http");
  const auto serverBox = AnInput(title, "Update Server?: ", defaultBase);
  struct Case {
    const char* name;
    std::deque<bool> yesNo;
    std::deque<Answer> inputs;
    bool updateEnds;
    std::string protocol;
    std::string base;
    int runs;
    bool end;
    std::vector<ScriptedDialogs::Shown> shown;
  } cases[] = {
      {"defaults and start",
       {true, true, true},
       {},
       false,
       "http",
       defaultBase,
       1,
       false,
       {useHttp, useDefault, start}},
      {"an applied update ends the program",
       {true, true, true},
       {},
       true,
       "http",
       defaultBase,
       1,
       true,
       {useHttp, useDefault, start}},
      {"typed protocol and empty server",
       {false, false, true},
       {"ftp", ""},
       false,
       "ftp",
       "",
       1,
       false,
       {useHttp, protocolBox, useDefault, serverBox, start}},
      {"not started",
       {true, false, false},
       {"http://mirror.example.net/u/"},
       false,
       "http",
       "http://mirror.example.net/u/",
       0,
       false,
       {useHttp, useDefault, serverBox, start}},
      {"a cancelled box ends the dialogue",
       {false},
       {std::nullopt},
       false,
       "set before",
       "set before",
       0,
       false,
       {useHttp, protocolBox}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Visit visit;
    // Marker values show which fields the dialogue overwrites. A cancelled dialogue leaves them as
    // "set before".
    visit.config.settings.updatehost = "updates.example.net";
    visit.update.updateProtocol = "set before";
    visit.update.updateBaseUrl = "set before";
    visit.updateEnds = c.updateEnds;
    visit.dialogs.yesNo = c.yesNo;
    visit.dialogs.inputs = c.inputs;
    visit.Choose({4201});
    EXPECT_EQ(visit.update.updateProtocol, c.protocol);
    EXPECT_EQ(visit.update.updateBaseUrl, c.base);
    EXPECT_EQ(visit.updateRuns, c.runs);
    EXPECT_EQ(visit.session.endProgram, c.end);
    EXPECT_EQ(visit.session.exitCode, 0);
    EXPECT_EQ(visit.dialogs.shown, c.shown);
  }
}

TEST(ServiceItems, TheDefaultUpdateServerFollowsTheUpdateHostSetting) {
  Visit visit(Program::Controller);
  visit.config.settings.updatehost = "http://10.1.1.1:8080";
  visit.dialogs.yesNo = {true, true, false};
  visit.Choose({4201});
  EXPECT_EQ(visit.update.updateBaseUrl, "http://10.1.1.1:8080/soft/tavo/upd/linux/");
  EXPECT_EQ(visit.dialogs.shown.front().title, "Qor TAVO Controller Service");
}

// The digest is built from a known password, so the test controls both sides. Wrong, empty and
// cancelled answers leave accessLevel at 0, and the right one sets it to 2. The question is a
// masked input with an empty initial text. Once accessLevel is 2, AskServicePassword asks nothing.
TEST(ServicePassword, TheRightPasswordUnlocksTheButtons) {
  const struct {
    const char* name;
    Answer typed;
    int accessLevel;
  } cases[] = {
      {"right", "stage door", 2},
      {"wrong", "stage", 0},
      {"empty", "", 0},
      {"cancelled", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visit visit(Program::Controller);
    visit.config.settings.servicedigest = Md5Hex("stage door");
    visit.dialogs.inputs = {c.typed};
    AskServicePassword(visit.session, visit.dialogs);
    EXPECT_EQ(visit.session.accessLevel, c.accessLevel);
    EXPECT_EQ(visit.dialogs.shown, (std::vector<ScriptedDialogs::Shown>{AnInput(
                                       "Qor TAVO Controller Service Mode", "HELO", "", true)}));
  }
  Visit unlocked;
  unlocked.session.accessLevel = 2;
  AskServicePassword(unlocked.session, unlocked.dialogs);
  EXPECT_TRUE(unlocked.dialogs.shown.empty()) << "no second question once accepted";
}

// The start-up configuration supplies a digest even without a file. Typing the prompt word itself
// is not accepted against it.
TEST(ServicePassword, TheDefaultDigestComesFromTheConfiguration) {
  Visit visit;
  EXPECT_EQ(visit.config.settings.servicedigest, "3b7e0c92d4a93f605e9b17c2a48b063f");
  visit.dialogs.inputs = {"HELO"};
  AskServicePassword(visit.session, visit.dialogs);
  EXPECT_EQ(visit.session.accessLevel, 0);
}

// Ping and IpAddress show no box. Hostname shows HostnameText with flags 4, titled with the
// program's name.
TEST(ServiceButtons, HostnameShowsTheHostNameAndTheOthersNothing) {
  Visit visit;
  HandleServiceButton(ServiceButton::Ping, visit.session, visit.dialogs);
  HandleServiceButton(ServiceButton::IpAddress, visit.session, visit.dialogs);
  EXPECT_TRUE(visit.dialogs.shown.empty());
  HandleServiceButton(ServiceButton::Hostname, visit.session, visit.dialogs);
  EXPECT_EQ(visit.dialogs.shown,
            (std::vector<ScriptedDialogs::Shown>{ABox("Qor TAVO Server", HostnameText(), 4)}));
}

}  // namespace
