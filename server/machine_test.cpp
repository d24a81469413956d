/*
 * Tests the machine commands against shell scripts put in front of PATH, so SystemProgramRunner
 * starts them in place of the real "uname" and "shutdown". The first group checks the reply texts,
 * first-line parsing, byte handling, cutting, timeouts and output bounds. The second group drives
 * MachineCommands with a CountingRunner that returns fixed output, and runs the display loop until
 * every answer is back, to check that repeated requests share one run.
 */
#include "server/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>

#include "tests/support/loop_wait.h"
#include "tests/support/temp_dir.h"

namespace {

// Puts a directory of stand-in programs in front of PATH (or makes it the whole PATH), so
// the machine commands run scripts instead of the real "uname" and "shutdown".
class StandInPath {
 public:
  explicit StandInPath(bool only) {
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string path = only ? dir_.path() : dir_.path() + ":" + old_;
    setenv("PATH", path.c_str(), 1);
  }
  ~StandInPath() { setenv("PATH", old_.c_str(), 1); }

  void Add(const std::string& name, const std::string& body) {
    const std::string file = dir_.path() + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), 0755);
  }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(MachineTest, VersionAndBuildTexts) {
  EXPECT_EQ(ServerVersionReply(), "253#1#23");
  // By the header's format this is platform code 2 and build number 34.
  EXPECT_EQ(ServerBuildReply(), "253#2#2-34");
}

TEST(MachineTest, MachineTextIsFirstLineOfUname) {
  StandInPath path(false);
  // The script exits without output unless its first argument is "-m", so a wrong argument vector
  // changes the reply. Only the first of the two printed lines may reach it.
  path.Add("uname", "[ \"$1\" = -m ] || exit 3\nprintf 'x86_64\\nsecond line\\n'");
  SystemProgramRunner runner;
  EXPECT_EQ(MachineNameReply(runner), "253#4#x86_64");
}

TEST(MachineTest, MachineTextEmptyWhenUnameWritesNothing) {
  StandInPath path(false);
  // A program that starts but writes nothing gives an empty name. The "0" is kept for a program
  // that could not be started.
  path.Add("uname", "exit 0");
  SystemProgramRunner runner;
  EXPECT_EQ(MachineNameReply(runner), "253#4#");
}

TEST(MachineTest, MachineTextZeroWhenUnameMissing) {
  StandInPath path(true);
  SystemProgramRunner runner;
  EXPECT_EQ(MachineNameReply(runner), "253#4#0");
}

TEST(MachineTest, LongMachineTextIsCutToReplyLimit) {
  StandInPath path(false);
  // "%0300d" prints 299 zeros and a 7. With the 6-character prefix, the whole reply is cut to 197
  // characters, so the cut counts the prefix too.
  path.Add("uname", "printf '%0300d\\n' 7");
  SystemProgramRunner runner;
  const std::optional<std::string> reply = MachineNameReply(runner);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), kMaxReplyChars);
  EXPECT_EQ(reply->substr(0, 10), "253#4#0000");
}

TEST(MachineTest, MachineTextBytesAreReadAsLatin1) {
  StandInPath path(false);
  // The octal 351 is the single byte 0xE9. The reply holds it as the two-byte UTF-8 "é", so each
  // output byte becomes one character.
  path.Add("uname", "printf 'caf\\351\\n'");
  SystemProgramRunner runner;
  EXPECT_EQ(MachineNameReply(runner), "253#4#caf\xc3\xa9");
}

TEST(MachineTest, CutReplyCountsCharactersNotBytes) {
  std::string text;
  // The cut keeps 197 two-byte characters, which is 394 bytes, and never splits a character.
  for (int i = 0; i < 200; ++i) text += "\xc3\xa9";  // 200 characters, 400 bytes
  const std::string cut = CutReply(text);
  EXPECT_EQ(cut.size(), 2 * kMaxReplyChars);
  EXPECT_EQ(CutReply("short"), "short");
}

TEST(MachineTest, PowerOffScheduled) {
  StandInPath path(false);
  // The script fails unless it gets exactly "-P" and "1". The scheduled message goes to error
  // output, which is where PowerOff looks.
  path.Add("shutdown",
           "[ \"$1\" = -P ] && [ \"$2\" = 1 ] && [ $# -eq 2 ] || exit 3\n"
           "echo 'Shutdown scheduled for Mon 2024-06-10 12:00:00 CEST, use shutdown -c to "
           "cancel.' >&2");
  SystemProgramRunner runner;
  const PowerOffResult result = PowerOff(runner);
  EXPECT_EQ(result.reply, "255#89#1");
  EXPECT_TRUE(result.endServer);
}

TEST(MachineTest, PowerOffRefused) {
  StandInPath path(false);
  // The first error line does not begin with "Shutdown scheduled", so the reply is refusal and the
  // server goes on.
  path.Add("shutdown",
           "echo 'Failed to set wall message, ignoring: Interactive authentication "
           "required.' >&2\nexit 1");
  SystemProgramRunner runner;
  const PowerOffResult result = PowerOff(runner);
  EXPECT_EQ(result.reply, "255#89#0");
  EXPECT_FALSE(result.endServer);
}

TEST(MachineTest, PowerOffCountsOnlyTheFirstErrorLine) {
  StandInPath path(false);
  // "Shutdown scheduled" on standard output does not count. On error output it is the second line,
  // behind "warning", so it does not count either.
  path.Add("shutdown",
           "echo 'Shutdown scheduled' \necho 'warning' >&2\n"
           "echo 'Shutdown scheduled for later' >&2");
  SystemProgramRunner runner;
  EXPECT_EQ(PowerOff(runner).reply, "255#89#0");
}

TEST(MachineTest, PowerOffWithoutShutdownProgramGivesNoReply) {
  // Unlike a missing "uname", which answers "0", a missing "shutdown" gives no reply at all.
  StandInPath path(true);
  SystemProgramRunner runner;
  const PowerOffResult result = PowerOff(runner);
  EXPECT_FALSE(result.reply);
  EXPECT_FALSE(result.endServer);
}

TEST(MachineTest, HangingProgramIsEndedAfterItsTimeout) {
  StandInPath path(false);
  // "exec" swaps the shell for sleep, which keeps the output open. With a 300 ms timeout it is
  // killed, and the line already written still becomes the reply.
  path.Add("uname", "echo armv7l\nexec sleep 30");
  SystemProgramRunner runner(300);
  // The script's output is still read; the program itself is killed at the deadline.
  EXPECT_EQ(MachineNameReply(runner), "253#4#armv7l");
}

TEST(MachineTest, OutputIsBounded) {
  StandInPath path(false);
  // A million bytes are written, and a runner limited to 4096 keeps exactly that many.
  path.Add("uname", "yes abcdefgh | head -c 1000000");
  SystemProgramRunner runner(5000, 4096);
  const ProgramOutput output = runner.Run({"uname"});
  EXPECT_TRUE(output.started);
  EXPECT_EQ(output.out.size(), 4096u);
}

}  // namespace

namespace {

// Counts its runs; the answer is fixed.
class CountingRunner final : public ProgramRunner {
 public:
  // `runs` is atomic because the test reads it while MachineCommands calls Run beside the loop.
  ProgramOutput Run(const std::vector<std::string>& argv) override {
    ++runs;
    last = argv;
    return output;
  }
  std::atomic<int> runs{0};
  std::vector<std::string> last;
  // The error line does not begin with "Shutdown scheduled", so every power-off here is answered
  // refused and never ends the server.
  ProgramOutput output{true, "riscv64\n", "Shutdown refused\n"};
};

// A request that comes while the same one is waiting or running shares its run: a hundred
// power-off requests start the program once, and every asker gets the answer.
TEST(MachineCommandsTest, RequestsDuringARunShareIt) {
  CountingRunner runner;
  MachineCommands machine(runner);
  std::vector<std::string> answers;
  // All hundred power-off requests come before the loop runs, so they wait on a single run.
  for (int i = 0; i < 100; ++i) {
    machine.Request(MachineRequest::PowerOff, [&](const MachineAnswer& answer) {
      answers.push_back(answer.reply.value_or("none"));
      EXPECT_FALSE(answer.endServer);
    });
  }
  // A different request gets its own run, so two runs in all.
  machine.Request(MachineRequest::MachineName,
                  [&](const MachineAnswer& answer) { answers.push_back(*answer.reply); });
  // Answers are handed back through the loop, which must run until all 101 have arrived.
  RunLoopUntil([&] { return answers.size() == 101; });
  ASSERT_EQ(answers.size(), 101u);
  // The first hundred answers are the power-off ones, so the runs answer in the order they were
  // first requested.
  EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + 100),
            std::vector<std::string>(100, "255#89#0"));
  EXPECT_EQ(answers.back(), "253#4#riscv64");
  EXPECT_EQ(runner.runs.load(), 2);
  EXPECT_EQ(machine.RunsStarted(), 2);
  // Once answered, a new request runs the program again.
  bool again = false;
  // The earlier run has answered, so this request starts a third one.
  machine.Request(MachineRequest::PowerOff, [&](const MachineAnswer&) { again = true; });
  RunLoopUntil([&] { return again; });
  EXPECT_EQ(runner.runs.load(), 3);
}

}  // namespace
