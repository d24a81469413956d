/*
 * Checks the information-box text, the help path, that the opener program receives its target
 * untouched, and that the info, help and about menu items reach the box or the opener through the
 * sub-window fixture.
 */
#include "controller/info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/platform.h"
#include "tests/support/fake_sub_window_views.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(InfoBoxTextTest, ProgramVersionThenServerVersionInThreeDigits) {
  EXPECT_EQ(InfoBoxText(23), "Qor TAVO Controller\nVersion: 0.2.3\n\nServer Version: 023");
  EXPECT_EQ(InfoBoxText(0), "Qor TAVO Controller\nVersion: 0.2.3\n\nServer Version: 000");
}

TEST(HelpDocumentPathTest, ConhelpInTheDataDirectory) {
  EXPECT_EQ(HelpDocumentPath("/home/a b/.qor-tavo"), "/home/a b/.qor-tavo/conhelp.pdf");
}

// An opener program that writes how many arguments it got and the first one to a file, so
// that a test sees exactly what reached it.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opener_ = dir_.path() + "/record-opener";
    output_ = dir_.path() + "/opened.txt";
    std::ofstream script(opener_);
    // The script counts its arguments with $# and writes into a temporary file that mv renames
    // afterwards, so Received never reads a half-written result.
    script << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$TAVO_OPENER_OUT.tmp\"\n"
              "mv \"$TAVO_OPENER_OUT.tmp\" \"$TAVO_OPENER_OUT\"\n";
    script.close();
    ASSERT_EQ(chmod(opener_.c_str(), 0700), 0);
    setenv("TAVO_OPENER_OUT", output_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TAVO_OPENER_OUT"); }

  // What the opener received: its argument count and first argument.
  std::string Received() {
    // Polls every 10 ms for up to ten seconds, since the opener runs as a separate process and
    // StartDocumentOpener does not wait for it.
    const int64_t deadline = SystemClock().NowMs() + 10'000;
    while (SystemClock().NowMs() < deadline) {
      std::ifstream in(output_);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
      }
      usleep(10'000);
    }
    return "(nothing)";
  }

  TempDir dir_;
  std::string opener_;
  std::string output_;
};

TEST_F(OpenerTest, TargetArrivesAsOneArgumentWhateverItContains) {
  // Spaces, quotes, $HOME, backticks, a semicolon and a non-ASCII letter would be split or
  // expanded by a shell; an argument count of 1 and the unchanged text show none of that happened.
  const std::string target = dir_.path() + "/my docs/it's \"here\" $HOME `id` ; ü/conhelp.pdf";
  ASSERT_TRUE(StartDocumentOpener(opener_, target));
  EXPECT_EQ(Received(), "1\n" + target);
}

TEST_F(OpenerTest, MissingOpenerReportsFailureWithoutEndingTheProgram) {
  // A program that does not exist makes the start return false, and the test process carries on.
  EXPECT_FALSE(StartDocumentOpener(dir_.path() + "/no-such-opener", "/tmp/x.pdf"));
}

class InfoMenuTest : public SubWindowFixture {};

TEST_F(InfoMenuTest, InfoBoxBeforeAnyConnectionShowsServerVersion000) {
  StartWithSubWindows();
  actions->OnMenu(menu_item::kInfo);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller");
  // With no connection the session's server version is 0, shown padded as 000.
  EXPECT_EQ(ui.boxes[0].text, "Qor TAVO Controller\nVersion: 0.2.3\n\nServer Version: 000");
  EXPECT_EQ(ui.boxes[0].flags, kBoxInformation);
}

TEST_F(InfoMenuTest, InfoBoxShowsTheReportedServerVersion) {
  StartWithSubWindows();
  Connect();
  // After this received line the box shows 023, so the session holds 23 as its server version.
  Receive("253#1#23");
  actions->OnMenu(menu_item::kInfo);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Qor TAVO Controller\nVersion: 0.2.3\n\nServer Version: 023");
}

TEST_F(InfoMenuTest, HelpOpensConhelpOfTheDataDirectoryEvenWithSpacesAndQuotes) {
  TempDir home;
  const std::string odd = home.path() + "/Max \"M\" O'Neil $USER";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  // HOME is process-wide, so its old value, or its absence, is saved and restored right after the
  // menu action.
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome != nullptr ? oldHome : "";
  setenv("HOME", odd.c_str(), 1);
  StartWithSubWindows();
  actions->OnMenu(menu_item::kHelp);
  if (oldHome != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(opened, std::vector<std::string>{odd + "/.qor-tavo/conhelp.pdf"});
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(InfoMenuTest, AboutOpensTheProductPage) {
  StartWithSubWindows();
  actions->OnMenu(menu_item::kAbout);
  EXPECT_EQ(opened, std::vector<std::string>{std::string(platform::kProductUrl)});
  EXPECT_EQ(platform::kProductUrl.substr(0, 8), "https://");
}

}  // namespace
