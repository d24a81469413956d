/*
 * Checks ParseJsonCommand, ParseLoginRequest, DisplayReportJson and JsonError against literal
 * expectations. Each good request is compared with its exact command lines. Each bad one is
 * checked for its status and for a non-empty, valid UTF-8 error. Report output and login parsing
 * are checked against chosen values and bodies.
 */
#include "server/web/json_commands.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// One accepted request: the command name, the body, and the expected lines joined with "|".
struct GoodCase {
  const char* name;
  const char* body;
  const char* line;
};

TEST(JsonCommands, EachCommandBecomesTheLineAControllerWouldSend) {
  const GoodCase cases[] = {
      {"clock", R"({"kind":0})", "3#0"},
      {"clock", R"({"kind":2})", "3#2"},
      {"countdown", R"({"minutes":5})", "4#5"},
      {"countdown", R"({"minutes":64999})", "4#64999"},
      {"countdown/pause", "", "4#0#2"},
      {"countdown/resume", "{}", "4#0#2"},
      {"countdown/stop", "", "4#0#1"},
      {"countdown/hide", "", "4#0#3"},
      {"countdown/show", "", "4#0#4"},
      {"text", R"({"text":"Hello","colour":"FF0000"})", "2#0#FF0000#\"Hello\""},
      {"text", R"({"text":"Two\nlines"})", "2#0#FFFFFF#\"Two\\nlines\""},
      {"text", R"({"text":"Blinks","colour":"00ff00","blink":3})", "2#3#00ff00#\"Blinks\""},
      {"text", R"({"text":"Gr\u00fc\u00dfe"})", "2#0#FFFFFF#\"Grüße\""},
      {"picture", R"({"name":"logo"})", "200#0#1"},
      {"picture", R"({"name":"blank"})", "200#1#1"},
      {"picture", R"({"name":"black"})", "200#2#0|4#0#1"},
      {"blink", R"({"on":true,"interval":600})", "201#1#1#600"},
      {"blink", R"({"on":true})", "201#1#1#600"},
      {"blink", R"({"on":false})", "201#1#0"},
      {"flash", R"({"kind":"background"})", "201#4"},
      {"flash", R"({"kind":"text"})", "201#3"},
      {"screen", R"({"mode":"window"})", "249#1"},
      {"screen", R"({"mode":"fullscreen"})", "249#2"},
      {"screen", R"({"mode":"next"})", "249#0"},
  };
  for (const GoodCase& c : cases) {
    const JsonCommandResult result = ParseJsonCommand(c.name, c.body);
    ASSERT_TRUE(result.command.has_value()) << c.name << " " << c.body << ": " << result.error;
    std::string joined;
    // Joining with "|" lets the two-line black picture be checked as one string.
    for (const std::string& line : result.command->lines) joined += (joined.empty() ? "" : "|") + line;
    EXPECT_EQ(joined, c.line) << c.name << " " << c.body;
    // None of these requests may be flagged as ending the server or the machine.
    EXPECT_FALSE(result.command->machine);
  }
}

// Pause and resume produce the same line, so requires_ is the only thing that tells them apart.
TEST(JsonCommands, PauseAndResumeSayWhichCountdownStateTheyLeave) {
  EXPECT_EQ(ParseJsonCommand("countdown/pause", "").command->requires_,
            JsonCommand::Requires::CountdownRunning);
  EXPECT_EQ(ParseJsonCommand("countdown/resume", "").command->requires_,
            JsonCommand::Requires::CountdownPaused);
  EXPECT_EQ(ParseJsonCommand("countdown/stop", "").command->requires_,
            JsonCommand::Requires::Nothing);
}

TEST(JsonCommands, MachineCommandsAreMarked) {
  EXPECT_TRUE(ParseJsonCommand("kill", "").command->machine);
  EXPECT_EQ(ParseJsonCommand("kill", "").command->lines, std::vector<std::string>{"255#1"});
  EXPECT_TRUE(ParseJsonCommand("poweroff", "").command->machine);
  EXPECT_EQ(ParseJsonCommand("poweroff", "").command->lines, std::vector<std::string>{"255#89"});
}

TEST(JsonCommands, TextsOutsideTheWiresCharactersAreLeftOutAsOverTheWire) {
  // A controller cannot send characters beyond one byte; the web front shows the same text.
  const JsonCommandResult result = ParseJsonCommand("text", R"({"text":"a\u20acb"})");
  ASSERT_TRUE(result.command);
  EXPECT_EQ(result.command->lines, std::vector<std::string>{"2#0#FFFFFF#\"ab\""});
}

// body is a std::string so that a case can be built at run time, as the oversized one is.
struct BadCase {
  const char* name;
  std::string body;
  int status;
};

TEST(JsonCommands, BadRequestsAreRefusedWithAReason) {
  const BadCase cases[] = {
      {"nothing", "{}", 404},
      {"clock", "{", 400},
      {"clock", "[1]", 400},
      {"clock", "{}", 400},
      {"clock", R"({"kind":"1"})", 400},
      {"clock", R"({"kind":3})", 400},
      {"clock", R"({"kind":1.5})", 400},
      {"countdown", R"({"minutes":0})", 400},
      {"countdown", R"({"minutes":65000})", 400},
      {"countdown", R"({"minutes":-5})", 400},
      {"countdown", R"({"minutes":true})", 400},
      {"countdown", R"({"minutes":null})", 400},
      {"text", R"({"colour":"FF0000"})", 400},
      {"text", R"({"text":5})", 400},
      {"text", R"({"text":"x","colour":"red"})", 400},
      {"text", R"({"text":"x","colour":"FF00001"})", 400},
      {"text", R"({"text":"x","blink":4})", 400},
      {"picture", R"({"name":"slot3"})", 400},
      {"picture", R"({"name":1})", 400},
      {"blink", R"({"on":1})", 400},
      {"blink", R"({"on":true,"interval":5})", 400},
      {"flash", R"({"kind":"both"})", 400},
      {"screen", R"({"mode":"tiny"})", 400},
      {"countdown/stop", "not json", 400},
      {"countdown/stop", "{\"acountdown/stopctcnntuuotdowused\x03own\xd1\x89" "ause\"}", 400},
      {"text", "{\"text\":\"" + std::string(kMaxJsonCommandBytes, 'a') + "\"}", 413},
  };
  for (const BadCase& c : cases) {
    const JsonCommandResult result = ParseJsonCommand(c.name, c.body);
    // Every case must give no command, the expected status and a reason.
    EXPECT_FALSE(result.command.has_value()) << c.name << " " << c.body.substr(0, 60);
    EXPECT_EQ(result.status, c.status) << c.name << " " << c.body.substr(0, 60);
    EXPECT_FALSE(result.error.empty()) << c.name;
    // The answer quotes the error; it must stay valid UTF-8 whatever the body held.
    EXPECT_TRUE(g_utf8_validate(result.error.data(), static_cast<gssize>(result.error.size()),
                                nullptr))
        << c.name;
  }
}

TEST(JsonCommands, TheStateReportIsJsonWithEveryPart) {
  // Only the fields set below are checked; the rest keep their defaults.
  DisplayReport report;
  report.mode = 5;
  report.countdownState = 1;
  report.countdownRemaining = 299;
  report.countdownColor = "FFFFFF";
  report.countdownShown = true;
  report.text = "say \"hi\"";
  report.color = "FFFFFF";
  report.version = 23;
  report.role = "full";
  const std::string json = DisplayReportJson(report);
  EXPECT_NE(json.find(R"("mode":"countdown")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("state":"running")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("remaining":299)"), std::string::npos) << json;
  // "FFFFFF" is neither stage colour, so the stage falls back to "white".
  EXPECT_NE(json.find(R"("stage":"white")"), std::string::npos) << json;
  // The quotes in the text must come out escaped.
  EXPECT_NE(json.find(R"("text":"say \"hi\"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("role":"full")"), std::string::npos) << json;
  EXPECT_EQ(JsonError("bad \"x\""), R"({"error":"bad \"x\""})");
  // Without a login nothing about one is reported, as before logins existed.
  EXPECT_EQ(json.find("login"), std::string::npos) << json;
  report.login = true;
  EXPECT_NE(DisplayReportJson(report).find(R"("login":true)"), std::string::npos);
}

TEST(JsonCommands, LoginBodiesGiveTheKeyAsSent) {
  struct Case {
    std::string_view body;
    std::optional<std::string> key;
  };
  // Both missing-key forms, a non-string key, a non-object root, broken JSON and a form-encoded
  // body must yield no key. An empty key and extra members are accepted.
  const Case cases[] = {
      {R"({"key":"front of house"})", "front of house"},
      {R"({"key":"Gr\u00fc\u00dfe-key"})", "Grüße-key"},
      {R"({"key":""})", ""},
      {R"({"key":"a","other":1})", "a"},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"key":12345678})", std::nullopt},
      {R"({"key":null})", std::nullopt},
      {R"(["key","x"])", std::nullopt},
      {R"({"key":"unfinished)", std::nullopt},
      {"key=front+of+house", std::nullopt},
  };
  for (const Case& c : cases) {
    const LoginRequest request = ParseLoginRequest(c.body);
    EXPECT_EQ(request.key, c.key) << c.body;
    // An error is reported exactly when no key was read.
    EXPECT_EQ(request.error.empty(), c.key.has_value()) << c.body;
  }
}

}  // namespace
