/*
 * Exercises the language-file reader, the section lookup and the writing of default files into a
 * temporary data directory, plus checks on embedded resources. Most language tests write text to a
 * file, load it through LoadLanguageFile and look keys up by selector; the default-file tests run
 * WriteDefaultFiles with a progress that waits for each writer and records what it finally showed,
 * then inspect the directory.
 */
#include "controller/language_texts.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "resources/controller_data.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string AsText(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reference copy of the default language file, read from the test-data directory the build passes
// as TAVO_CONTROLLER_TESTDATA.
std::string ExpectedLangIni() { return ReadFile(TAVO_CONTROLLER_TESTDATA "/lang.ini.expected"); }

class LanguageTextsTest : public ::testing::Test {
 protected:
  // Goes through the real file path rather than LoadLanguageText, so reading and the return value
  // are exercised too.
  bool Load(std::string_view content) {
    const std::string path = dir.path() + "/lang.ini";
    WriteFile(path, content);
    return LoadLanguageFile(table, path);
  }
  std::string Menu(std::string_view key) const { return LookupText(table, kTextsMenu, key); }
  std::string Button(std::string_view key) const { return LookupText(table, kTextsButton, key); }
  std::string Message(std::string_view key) const { return LookupText(table, kTextsMessage, key); }

  TempDir dir;
  LanguageTable table;
};

TEST_F(LanguageTextsTest, KeysMatchWithoutRegardToCase) {
  // Both the stored key and the wanted one are ASCII-lowercased before comparing, so any mix of
  // case matches.
  ASSERT_TRUE(Load("[button]\ncd_stop = Halt\n"));
  EXPECT_EQ(Button("CD_STOP"), "Halt");
  EXPECT_EQ(Button("Cd_Stop"), "Halt");
}

TEST_F(LanguageTextsTest, BackslashNBecomesALineBreakAndOtherEscapesStay) {
  // Only a backslash followed by n is replaced; the lone backslash ending the last text has
  // nothing after it and stays.
  ASSERT_TRUE(Load("[message]\nTwo = A\\nB\nOther = A\\xB\nEnd = trailing\\\n"));
  EXPECT_EQ(Message("Two"), "A\nB");
  EXPECT_EQ(Message("Other"), "A\\xB");
  EXPECT_EQ(Message("End"), "trailing\\");
}

TEST_F(LanguageTextsTest, MissingKeyGivesLangError) {
  ASSERT_TRUE(Load("[menu]\nQuit = Ende\n[message]\nIN_HostIP = Host?\n"));
  EXPECT_EQ(Message("IN_NoConnection"), "Lang_error");
  // Each selector searches only its own section, so a key stored in the menu is missing in the
  // button section.
  EXPECT_EQ(Button("Quit"), "Lang_error");  // present, but in another section
  // The text section has no keys at all, yet still answers with entry 0, which loading fills in
  // every section.
  EXPECT_EQ(LookupText(table, kTextsText, "anything"), "Lang_error");
}

TEST_F(LanguageTextsTest, MissingFileFailsAndEveryTextIsEmpty) {
  EXPECT_FALSE(LoadLanguageFile(table, dir.path() + "/absent.ini"));
  for (int selector : {kTextsMenu, kTextsButton, kTextsText, kTextsMessage}) {
    // A default-constructed table has empty texts even in entry 0, so a lookup yields an empty
    // string rather than Lang_error.
    EXPECT_EQ(LookupText(table, selector, "Quit"), "");
  }
}

TEST_F(LanguageTextsTest, FailedLoadLeavesTheTableAsItWas) {
  ASSERT_TRUE(Load("[menu]\nQuit = Ende\n"));
  // Failure is reported before the table is reset, so the earlier load stays in place.
  EXPECT_FALSE(LoadLanguageFile(table, dir.path() + "/absent.ini"));
  EXPECT_EQ(Menu("Quit"), "Ende");
}

TEST_F(LanguageTextsTest, SectionNamesAreExactAndUnknownOnesFillTheMenu) {
  // "Menu" and "Button" are not the names "menu" and "button": both land in the menu section,
  // and each header starts again at the first entry.
  ASSERT_TRUE(Load("[Menu]\nQuit = Ende\nHelp = Hilfe\n[Button]\nBlank = Leer\n"));
  // Trace: [Menu] selects the menu section with Quit at entry 1 and Help at entry 2; [Button]
  // selects the menu again and restarts at entry 1, where Blank lands.
  EXPECT_EQ(Menu("Blank"), "Leer");
  EXPECT_EQ(Menu("Quit"), "Lang_error");  // overwritten by Blank
  EXPECT_EQ(Menu("Help"), "Hilfe");       // second entry untouched
  EXPECT_EQ(Button("Blank"), "Lang_error");
}

TEST_F(LanguageTextsTest, RepeatedSectionStartsAgainAtTheFirstEntry) {
  // Trace: A and B take message entries 1 and 2; the second [message] header restarts at entry 1,
  // so C replaces A while B stays.
  ASSERT_TRUE(Load("[message]\nA = 1\nB = 2\n[text]\nT = t\n[message]\nC = 3\n"));
  EXPECT_EQ(Message("A"), "Lang_error");
  EXPECT_EQ(Message("B"), "2");
  EXPECT_EQ(Message("C"), "3");
  EXPECT_EQ(LookupText(table, kTextsText, "T"), "t");
}

TEST_F(LanguageTextsTest, SelectorsNameTheSectionsAndAnyOtherValueTheMenu) {
  ASSERT_TRUE(Load("[menu]\nK = m\n[button]\nK = b\n[text]\nK = t\n[message]\nK = s\n"));
  const struct {
    int selector;
    const char* text;
  } cases[] = {{1, "m"}, {2, "b"}, {4, "t"}, {8, "s"}, {0, "m"}, {3, "m"}, {16, "m"}, {-1, "m"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LookupText(table, c.selector, "K"), c.text) << "selector " << c.selector;
  }
}

TEST_F(LanguageTextsTest, BlanksAroundTheEqualsSignBelongToNeitherSide) {
  // The key is trimmed on both sides, the value only at its start, so the two blanks after the
  // colon survive; "Empty =" stores a key with an empty text, which a lookup returns as "" rather
  // than Lang_error.
  ASSERT_TRUE(Load("[text]\n  Prompt \t=   Your text:  \nTight=x\nEmpty =\n"));
  EXPECT_EQ(LookupText(table, kTextsText, "Prompt"), "Your text:  ");
  EXPECT_EQ(LookupText(table, kTextsText, "Tight"), "x");
  EXPECT_EQ(LookupText(table, kTextsText, "Empty"), "");
}

// Damaged or odd files still load what they can.
struct RobustnessCase {
  const char* name;
  std::string content;
  std::string key;  // looked up in the menu section
  std::string text;
};

// Gives the parameter's name in test output instead of a dump of its bytes.
void PrintTo(const RobustnessCase& c, std::ostream* os) { *os << c.name; }

class LanguageFileRobustness : public LanguageTextsTest,
                               public ::testing::WithParamInterface<RobustnessCase> {};

TEST_P(LanguageFileRobustness, LoadsWhatItCan) {
  const RobustnessCase& c = GetParam();
  ASSERT_TRUE(Load(c.content));
  const std::string text = Menu(c.key);
  EXPECT_EQ(text, c.text);
  // Whatever bytes the file held, every stored text must be valid UTF-8 after the clean-up.
  EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
}

// A menu section holding Key1 to Key<count>, each with the text Text <n>.
std::string ManyKeys(int count) {
  std::string file = "[menu]\n";
  for (int i = 1; i <= count; ++i) {
    file += "Key" + std::to_string(i) + " = Text " + std::to_string(i) + "\n";
  }
  return file;
}

// Empty still gives Lang_error because entry 0 is set before any line is read. In Garbage, lines
// before the first real header fall into no section, "[menu" lacks its closing bracket, and the
// comment and equals-less lines are skipped. For the hundred-key cases, entries 1 to 100 take Key1
// to Key100, then the counter reaches 101 and later keys are skipped. In BinaryBytes the expected
// text shows the byte that is not UTF-8 replaced by U+FFFD and the NUL byte gone.
INSTANTIATE_TEST_SUITE_P(
    Files, LanguageFileRobustness,
    ::testing::Values(
        RobustnessCase{"Empty", "", "Quit", "Lang_error"},
        RobustnessCase{"ByteOrderMarkAndCrLf", "\xEF\xBB\xBF[menu]\r\nQuit = Ende\r\n", "Quit",
                       "Ende"},
        RobustnessCase{"Garbage",
                       "this is no ini\n[menu\n= no key\n[menu]\nno equals sign\n;Quit = "
                       "comment\nQuit = Ende\n",
                       "Quit", "Ende"},
        RobustnessCase{"KeysBeforeAnySection", "Quit = early\n[menu]\nHelp = Hilfe\n", "Quit",
                       "Lang_error"},
        RobustnessCase{"UnknownSection", "[extras]\nQuit = Ende\n", "Quit", "Ende"},
        RobustnessCase{"HundredthKeyKept", ManyKeys(150), "Key100", "Text 100"},
        RobustnessCase{"KeysBeyondTheHundredthDropped", ManyKeys(150), "Key101", "Lang_error"},
        RobustnessCase{"BinaryBytes",
                       std::string("\x01\xFF\xFE") + '\0' + "garbage\n[menu]\nQuit = En\xFF" +
                           "de" + '\0' + "!\n\x80\x81 = \xC3\n",
                       "Quit", "En\uFFFDde!"},
        RobustnessCase{"NoFinalLineEnd", "[menu]\nQuit = Ende", "Quit", "Ende"},
        // A key that is nothing but NUL bytes is no key; the keys after it are still found.
        RobustnessCase{"KeyOfNulBytesOnly",
                       std::string("[menu]\n") + '\0' + '\0' + " = lost\nQuit = Ende\n", "Quit",
                       "Ende"},
        RobustnessCase{"NulBytesAroundAKey",
                       std::string("[menu]\n ") + '\0' + " Quit" + '\0' + " = Ende\n", "Quit",
                       "Ende"}),
    [](const ::testing::TestParamInfo<RobustnessCase>& info) { return info.param.name; });

TEST_F(LanguageTextsTest, KeysBeyondTheHundredthDoNotSpillIntoTheNextSection) {
  // 120 keys fill the menu to its hundredth entry; the [message] header then resets the counter,
  // so the message key lands in entry 1 of its own section and none of Key101 to Key120 appears
  // there.
  ASSERT_TRUE(Load(ManyKeys(120) + "[message]\nIN_NoConnection = Keine Verbindung\n"));
  EXPECT_EQ(Message("IN_NoConnection"), "Keine Verbindung");
  EXPECT_EQ(Message("Key101"), "Lang_error");
}

// ---------------------------------------------------------------------------- default file

TEST(DefaultLanguageFile, IsByteForByteTheExpectedFile) {
  // Guards against an unread reference: two empty strings would compare equal.
  const std::string expected = ExpectedLangIni();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(AsText(resources::ControllerDefaultLangIni()), expected);
}

TEST_F(LanguageTextsTest, DefaultFileAnswersEveryKeyTheProgramAsksFor) {
  // Lists, per section, every key the program looks up; each must be present with a non-empty
  // text.
  ASSERT_TRUE(Load(AsText(resources::ControllerDefaultLangIni())));
  const struct {
    int selector;
    std::vector<std::string_view> keys;
  } asked[] = {
      {kTextsMenu,
       {"Programm",
        "Load_Config",
        "Save_Config",
        "Settings",
        "Shortkeys",
        "Quit",
        "Server",
        "Connect_to",
        "Disconnect",
        "Media_Upload",
        "KILL",
        "Machine_Infos",
        "Machine_Config",
        "Machine_Out_Win",
        "Machine_Out_Screen",
        "Machine_Shutdown",
        "Actions",
        "Blink_activ",
        "Blink_deactiv",
        "Flash",
        "Countdown",
        "Countdown_Pause",
        "Countdown_no_display",
        "Countdown_on_display",
        "?",
        "Info",
        "Help",
        "About"}},
      {kTextsButton,
       {"Send_Text",      "Default_Logo", "Blank",      "View_Clock",      "View_Clock_Date",
        "View_only_Date", "CD_1m",        "CD_2m",      "CD_5m",           "CD_10m",
        "CD_15m",         "CD_20m",       "CD_30m",     "CD_60m",          "CD_C",
        "TT_CD_C",        "CD_STOP",      "TT_CD_STOP", "CBG_Autorefresh", "TT_CBG_Autorefresh",
        "TT_IG_80",       "ST_ColorSet",  "ST_SendBut", "MU_SelectFile",   "MU_Clean",
        "MU_Upload"}},
      {kTextsText,
       {"ST_Window", "ST_FrontColor", "ST_BackColor", "ST_StringVar", "MU_Window",
        "MU_Window_Clean", "MU_Media", "MU_Upload_Requester"}},
      {kTextsMessage,
       {"IN_HaveConnection", "ST_IN_KillCD", "CCD_IncorrectTime", "Invalid_ServVer", "IN_HostIP",
        "IN_NoConnection", "IN_CantConnect", "IN_MachineKILL", "IN_MachineShutdown",
        "IN_MachineInfo", "MU_Upload_Really", "MU_Clear_Really", "MU_Error_over4k",
        "ERROR_MachineShutdown"}},
  };
  for (const auto& section : asked) {
    for (std::string_view key : section.keys) {
      const std::string text = LookupText(table, section.selector, key);
      // Lang_error would mean the key is missing; an empty text would mean it is present but
      // blank.
      EXPECT_NE(text, "Lang_error") << key;
      EXPECT_FALSE(text.empty()) << key;
    }
  }
  EXPECT_EQ(Button("CD_STOP"), "STOP");
  EXPECT_EQ(Button("TT_CD_STOP"), "Stop Countdown - BLACK!");
  EXPECT_EQ(LookupText(table, kTextsText, "ST_StringVar"), "Aus der Regie: ");
  // The line break comes from a backslash-n in the file.
  EXPECT_EQ(Message("Invalid_ServVer"), "Server Error: Invalid server version!\nPlease update!");
  EXPECT_EQ(Message("ERROR_MachineShutdown"),
            "ERROR: TAVO can't shutdown the machine!\nPlease check the shutdown "
            "permission.\nCheck helpfiles!");
}

// ---------------------------------------------------------------------------- default files

// Records what the writer showed, as a window would see it once the entry is done.
class RecordingProgress : public DefaultFilesProgress {
 public:
  struct Seen {
    std::string target;
    bool selfClosing;
    int percent;
    bool succeeded;
  };
  // Waits first, so the recorded percentage and success are the final values, as a window sees
  // them when the entry is done.
  void FollowEntry(DefaultFileWriter& writer, bool selfClosing) override {
    writer.Wait();
    EXPECT_TRUE(writer.Finished());
    seen.push_back({writer.TargetPath(), selfClosing, writer.Percent(), writer.Succeeded()});
  }
  std::vector<Seen> seen;
};

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so the comparison does not depend on directory order; a leftover temporary file would
  // show up as an extra name.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DefaultFiles, FirstStartWritesHelpThenLanguageFile) {
  TempDir dir;
  RecordingProgress progress;
  const auto files = DefaultFileList(dir.path());
  ASSERT_TRUE(WriteDefaultFiles(files, progress));

  EXPECT_EQ(ReadFile(dir.path() + "/lang.ini"), ExpectedLangIni());
  EXPECT_EQ(ReadFile(dir.path() + "/conhelp.pdf"), AsText(resources::ControllerHelpPdf()));
  // Exactly two names: no temporary file is left beside the targets.
  EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"conhelp.pdf", "lang.ini"}));

  ASSERT_EQ(progress.seen.size(), 2u);
  EXPECT_EQ(progress.seen[0].target, dir.path() + "/conhelp.pdf");
  EXPECT_TRUE(progress.seen[0].selfClosing);
  EXPECT_EQ(progress.seen[1].target, dir.path() + "/lang.ini");
  EXPECT_FALSE(progress.seen[1].selfClosing);  // the last window waits for the user
  for (const auto& seen : progress.seen) {
    EXPECT_EQ(seen.percent, 100);
    EXPECT_TRUE(seen.succeeded);
  }
}

TEST(DefaultFiles, ExistingFilesAreKeptAndShowFullProgressAtOnce) {
  TempDir dir;
  // A non-empty lang.ini exists, so its writer keeps it and reports 100 at once, while conhelp.pdf
  // is still written.
  WriteFile(dir.path() + "/lang.ini", "[menu]\nQuit = Mine\n");
  RecordingProgress progress;
  ASSERT_TRUE(WriteDefaultFiles(DefaultFileList(dir.path()), progress));
  EXPECT_EQ(ReadFile(dir.path() + "/lang.ini"), "[menu]\nQuit = Mine\n");
  EXPECT_EQ(ReadFile(dir.path() + "/conhelp.pdf"), AsText(resources::ControllerHelpPdf()));
  ASSERT_EQ(progress.seen.size(), 2u);
  EXPECT_EQ(progress.seen[1].percent, 100);
}

TEST(DefaultFiles, AnEmptyFileCountsAsMissing) {
  TempDir dir;
  // Size 0 does not count as existing, so the default content replaces it.
  WriteFile(dir.path() + "/lang.ini", "");
  RecordingProgress progress;
  ASSERT_TRUE(WriteDefaultFiles(DefaultFileList(dir.path()), progress));
  EXPECT_EQ(ReadFile(dir.path() + "/lang.ini"), ExpectedLangIni());
}

TEST(DefaultFiles, OverwriteFlagReplacesAnExistingFile) {
  TempDir dir;
  const std::string target = dir.path() + "/data.bin";
  // Longer old content would leave its tail behind if the file were written in place; the rename
  // replaces it whole, giving exactly "new".
  WriteFile(target, "old contents that are longer");
  static const std::uint8_t kNew[] = {'n', 'e', 'w'};
  const DefaultFile files[] = {{kNew, target, true}};
  RecordingProgress progress;
  ASSERT_TRUE(WriteDefaultFiles(files, progress));
  EXPECT_EQ(ReadFile(target), "new");
}

TEST(DefaultFiles, ProgressReachesFullWithTheLastByteWhateverTheSize) {
  TempDir dir;
  static const std::uint8_t kOne[] = {'x'};
  const std::vector<std::uint8_t> large(100'003, 'y');
  // Trace: the empty file and the one-byte file both get 100 directly; for 100,003 bytes the first
  // 4096-byte piece gives 4095 * 100 / 100002 = 4, and the last gives 100002 * 100 / 100002 = 100.
  const DefaultFile files[] = {
      {std::span<const std::uint8_t>(), dir.path() + "/empty", false},
      {kOne, dir.path() + "/one", false},
      {large, dir.path() + "/large", false},
  };
  RecordingProgress progress;
  ASSERT_TRUE(WriteDefaultFiles(files, progress));
  ASSERT_EQ(progress.seen.size(), 3u);
  for (const auto& seen : progress.seen) EXPECT_EQ(seen.percent, 100) << seen.target;
  EXPECT_EQ(ReadFile(dir.path() + "/empty"), "");
  EXPECT_EQ(ReadFile(dir.path() + "/one"), "x");
  EXPECT_EQ(ReadFile(dir.path() + "/large").size(), large.size());
}

TEST(DefaultFiles, AFailedEntryStopsTheRestAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A regular file where a directory is expected cannot hold files, whoever runs the test.
  WriteFile(dir.path() + "/blocked", "a file, not a directory");
  static const std::uint8_t kData[] = {'d'};
  const DefaultFile files[] = {
      {kData, dir.path() + "/blocked/conhelp.pdf", false},
      {kData, dir.path() + "/lang.ini", false},
  };
  RecordingProgress progress;
  // mkstemp fails below a regular file, so the writer finishes unsuccessfully and
  // WriteDefaultFiles returns before starting the second entry.
  EXPECT_FALSE(WriteDefaultFiles(files, progress));
  ASSERT_EQ(progress.seen.size(), 1u);
  EXPECT_FALSE(progress.seen[0].succeeded);
  // The writer stopped before any byte, so its percentage stayed at 0.
  EXPECT_LT(progress.seen[0].percent, 100);
  // Neither target nor a temporary file exists, and lang.ini was never attempted.
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"blocked"});
}

TEST(DefaultFiles, PlainProgressReportsEachEntry) {
  TempDir dir;
  std::ostringstream out;
  PlainDefaultFilesProgress progress(&out);
  ASSERT_TRUE(WriteDefaultFiles(DefaultFileList(dir.path()), progress));
  // One line per entry: target path, colon, percentage.
  EXPECT_EQ(out.str(), dir.path() + "/conhelp.pdf: 100%\n" + dir.path() + "/lang.ini: 100%\n");

  std::ostringstream failed;
  PlainDefaultFilesProgress failedProgress(&failed);
  // A data directory that does not exist makes the first entry fail; its line reports the failure
  // and no line follows because writing stops.
  EXPECT_FALSE(WriteDefaultFiles(DefaultFileList(dir.path() + "/missing"), failedProgress));
  EXPECT_EQ(failed.str(), dir.path() + "/missing/conhelp.pdf: Can't write data!\n");
}

TEST(DefaultFiles, WrittenLanguageFileLoads) {
  TempDir dir;
  // Without a stream the plain progress only waits for each writer.
  PlainDefaultFilesProgress progress;
  ASSERT_TRUE(WriteDefaultFiles(DefaultFileList(dir.path()), progress));
  LanguageTable table;
  ASSERT_TRUE(LoadLanguageFile(table, dir.path() + "/lang.ini"));
  EXPECT_EQ(LookupText(table, kTextsMenu, "Programm"), "Programm");
}

// ---------------------------------------------------------------------------- embedded data

TEST(ControllerData, PlaceholderIsA490By276Jpeg) {
  const auto jpeg = resources::ControllerPlaceholderJpeg();
  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Only the header is decoded, which is enough for width and height.
  const int rc = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height,
                                     &subsampling, &colorspace);
  // The handle is freed before the assertions, which return early on failure.
  tjDestroy(decoder);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(width, 490);
  EXPECT_EQ(height, 276);
}

TEST(ControllerData, HelpDocumentIsACompletePdf) {
  const std::string pdf = AsText(resources::ControllerHelpPdf());
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  // A PDF ends with its end-of-file marker, possibly followed by a line end.
  EXPECT_NE(pdf.find("%%EOF", pdf.size() > 8 ? pdf.size() - 8 : 0), std::string::npos);
  // A size floor rules out a file that is only a header.
  EXPECT_GT(pdf.size(), 10'000u);
}

}  // namespace
