/*
 * Drives DispatchCommand through a fixture that builds a display context, media store and
 * background jobs over a fake clock and a temporary directory. It adds a program runner that
 * records each call and returns a set output, and a map from session ids to image connection ids.
 * Tests feed wire lines, or ready command values, and check replies, result codes, screen mode,
 * preview sends and the display state left behind. Preview tests run in the order identify,
 * MakePreview, ask, fetch, since a fetch only sends what an ask left held.
 */
#include "server/dispatcher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>

#include "protocol/framing.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

// Records every argv it is given and answers each with the same output, set per test before the
// command runs.
class FakeRunner final : public ProgramRunner {
 public:
  ProgramOutput Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return output;
  }
  ProgramOutput output;
  std::vector<std::vector<std::string>> calls;
};

// Members are built in declaration order, so clock, dir and jobs exist before display and media,
// and media and programs before services takes references to them.
class DispatcherTest : public ::testing::Test {
 protected:
  // The media store gets two stored files, for the logo and blank slots. The lookup records every
  // session id and key proof it is asked for, and answers from imageConnections.
  DispatcherTest()
      : media(dir.path(), {"/stored/startup.jpg", "/stored/blank.jpg"}, MediaHooks(), jobs),
        services{media, programs, [this](int32_t id, KeyProof proof) -> std::optional<uint64_t> {
                   lookups.push_back(id);
                   proofs.push_back(proof);
                   const auto found = imageConnections.find(id);
                   if (found == imageConnections.end()) return std::nullopt;
                   return found->second;
                 }} {}

  MediaStoreHooks MediaHooks() {
    MediaStoreHooks hooks;
    // Records which slot a picture was shown for, so slot resets can be checked without drawing.
    hooks.showPicture = [this](uint8_t slot, SurfacePtr) { picturesShown.push_back(slot); };
    return hooks;
  }

  // Commands from the default client, connection 1.
  DispatchResult Run(std::string_view line) { return Run(line, client); }
  DispatchResult Run(std::string_view line, CommandClient& who) {
    return DispatchCommand(line, who, display, services);
  }
  // The replies of one line, joined by "|" so a table can state them in one string.
  std::string Replies(std::string_view line) {
    // One reply stays as it is, two become "a|b", none gives an empty string.
    std::string joined;
    for (const std::string& reply : Run(line).replies) {
      joined += (joined.empty() ? "" : "|") + reply;
    }
    return joined;
  }

  // Each call bumps the generation, so a new frame counts as unchanged for no controller.
  void MakePreview(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(display.preview.lock);
    display.preview.jpeg = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    display.preview.generation = display.preview.generation + 1;
  }

  FakeClock clock;
  DisplayContext display{clock};
  TempDir dir;
  std::vector<uint8_t> picturesShown;
  BackgroundJobs jobs;
  MediaStore media;
  FakeRunner programs;
  std::map<int32_t, uint64_t> imageConnections;
  std::vector<int32_t> lookups;
  std::vector<KeyProof> proofs;
  DispatchServices services;
  // Connection id 1, no upload budget; its session id stays 0 until a test identifies it.
  CommandClient client{1, clock};
};

// Every line of the wire protocol's reply table, and lines that get no reply.
TEST_F(DispatcherTest, RepliesToEveryCommand) {
  // Output for the machine-text query 253#4, which runs the system program.
  programs.output = {true, "x86_64\n", ""};
  struct Case {
    const char* line;
    const char* replies;
  };
  // An empty expected string means the line adds no reply.
  const Case cases[] = {
      {"1", "1#PING"},
      {"1#whatever#else", "1#PING"},
      {"2#0#FF0000#\"Hello\"", ""},
      {"3#0", ""},
      {"3#9", ""},
      {"4#0#10", "4#0#0"},
      {"200#0#1", ""},
      {"200#5#1", ""},
      {"201#1#1#600", ""},
      {"201#2", ""},
      {"201#4", ""},
      {"248#123", ""},
      {"249#1", ""},
      {"250#1#1#100", "250#2#100"},
      {"250#1#1#0", "250#0"},
      {"250#1#1#-3", "250#0"},
      {"250#1#1#67108865", "250#0"},
      {"250#3#1", ""},
      {"250#10#1", ""},
      {"250#7#1", "0#INCORRECT-CMD!"},
      {"250", "0#INCORRECT-CMD!"},
      {"251#1#2", ""},
      {"252", ""},
      {"253#1", "253#1#23"},
      {"253#2", "253#2#2-34"},
      {"253#4", "253#4#x86_64"},
      {"253#3", ""},
      {"253", ""},
      {"254#1", "254#0"},
      {"254#3", "254#0"},
      {"254#2", "0#INCORRECT-CMD!"},
      {"254", "0#INCORRECT-CMD!"},
      {"255#7", "0#INCORRECT-CMD!"},
      {"255#2", "0#INCORRECT-CMD!"},
      {"abc", "0#INCORRECT-CMD!"},
      {"0", "0#INCORRECT-CMD!"},
      {"#1", "0#INCORRECT-CMD!"},
      {"5#1", "0#INCORRECT-CMD!"},
      {"65537", "0#INCORRECT-CMD!"},
      {"-1", "0#INCORRECT-CMD!"},
      {"", ""},
  };
  // The failing line is named in the message.
  for (const Case& c : cases) {
    EXPECT_EQ(Replies(c.line), c.replies) << "line " << c.line;
  }
}

// Only slot resets give 1 and only end-server lines give -1; a refused or malformed 255 keeps 0.
TEST_F(DispatcherTest, ResultCodes) {
  struct Case {
    const char* line;
    int code;
  };
  const Case cases[] = {
      {"1", 0},     {"250#10#1", 1}, {"250#10#9", 1}, {"255#1", -1}, {"255#88", -1},
      {"255#7", 0}, {"255", 0},      {"4#5", 0},      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line).code, c.code) << "line " << c.line;
}

// Starts with the clock running to check that plain text stops it.
TEST_F(DispatcherTest, TextWithStylesAndLineBreaks) {
  display.clockRunning = 1;
  Run("2#0#FF0000#\"Hello\"");
  EXPECT_EQ(display.live.mode, DisplayMode::Text);
  EXPECT_EQ(display.live.text, "Hello");
  EXPECT_EQ(display.live.foreColor, "FF0000");
  EXPECT_EQ(display.live.modeArg, 0);
  EXPECT_EQ(display.clockRunning, 0);
  EXPECT_EQ(display.blinkMode, 0);

  struct Case {
    int style;
    uint8_t blinkMode;
    int16_t interval;
  };
  // Style 1 gives blink mode 2 at 700 ms, styles 2 and 3 blink mode 1 at 1000 and 500 ms; a
  // backslash-n in the quoted text becomes a line break.
  for (const Case& c : {Case{1, 2, 700}, Case{2, 1, 1000}, Case{3, 1, 500}}) {
    Run("2#" + std::to_string(c.style) + "#00FF00#\"two\\nlines\"");
    EXPECT_EQ(display.live.text, "two\nlines");
    EXPECT_EQ(display.live.modeArg, c.style);
    EXPECT_EQ(display.blinkMode, c.blinkMode) << c.style;
    EXPECT_EQ(display.blinkInterval, c.interval) << c.style;
  }
  // A new steady text stops the blinking of the previous one.
  Run("2#0#00FF00#\"steady\"");
  EXPECT_EQ(display.blinkMode, 0);
}

// Only the outer quotation marks frame the text, so hashes inside it survive; a missing closing
// mark or a missing text field gives what is left, or nothing.
TEST_F(DispatcherTest, TextMayContainHashes) {
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {"2#0#FFFFFF#\"a#b\"", "a#b"},
      {"2#0#FFFFFF#\"#1#2#\"", "#1#2#"},
      {"2#0#FFFFFF#\"Room 4 # Hall\"", "Room 4 # Hall"},
      {"2#0#FFFFFF#\"x\"", "x"},
      {"2#0#FFFFFF#\"\"", ""},
      {"2#0#FFFFFF#\"", ""},
      {"2#0#FFFFFF", ""},
  };
  for (const Case& c : cases) {
    Run(c.line);
    EXPECT_EQ(display.live.text, c.text) << "line " << c.line;
  }
}

// Whatever stands in place of the quotation marks is dropped as a whole character: the
// wire's bytes above 127 arrive here as two-byte characters.
TEST_F(DispatcherTest, QuotationMarksAreWholeCharacters) {
  // Each case is also checked to leave valid UTF-8 behind.
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {"2#0#FFFFFF#\"Gr\xC3\xBC\xC3\x9F\xC3\xA9", "Gr\xC3\xBC\xC3\x9F"},
      {"2#0#FFFFFF#\xC2\xABHalle\xC2\xBB", "Halle"},
      {"2#0#FFFFFF#\xC3\xA9\xC3\xA9", ""},
      {"2#0#FFFFFF#\xC3\xA9x\xC3\xA9", "x"},
  };
  for (const Case& c : cases) {
    Run(c.line);
    const std::string_view text = display.live.text.View();
    EXPECT_EQ(text, c.text) << "line " << c.line;
    EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
  }
}

// A front that speaks UTF-8 hands the dispatcher lines of up to four bytes per character;
// the line limit lets the longest of them through and the text is cut to 255 characters.
TEST_F(DispatcherTest, TextOf255CharactersInAnyWidthArrivesWhole) {
  // Characters one to four bytes wide.
  const std::string widths[] = {"e", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& character : widths) {
    std::string text;
    for (int i = 0; i < 255; ++i) text += character;
    LineFramer framer;
    const std::vector<FramedLine> lines =
        framer.Feed("2#0#FFFFFF#\"" + text + character + character + "\"\r\n");
    ASSERT_EQ(lines.size(), 1u);
    // The line two characters over is cut to 255 characters when run; for four-byte characters it
    // is only required to frame as one line and is not run.
    if (character.size() < 4) {
      ASSERT_FALSE(lines[0].overLong) << character.size() << "-byte characters";
      Run(lines[0].text);
      EXPECT_EQ(display.live.text, text) << character.size() << "-byte characters, cut";
    }
    // Exactly 255 characters must never be marked over-long.
    const std::vector<FramedLine> exact = framer.Feed("2#0#FFFFFF#\"" + text + "\"\r\n");
    ASSERT_EQ(exact.size(), 1u);
    ASSERT_FALSE(exact[0].overLong) << character.size() << "-byte characters";
    // The text is cleared first so the check proves this run wrote it.
    display.live.text.Set("");
    Run(exact[0].text);
    EXPECT_EQ(display.live.text, text) << character.size() << "-byte characters";
  }
}

// Showing the clock stops and hides a running countdown, shows the clock in FEFEFE and answers the
// query as idle.
TEST_F(DispatcherTest, ClockEndsARunningCountdown) {
  Run("4#5");
  ASSERT_EQ(display.countdown.state, CountdownState::Running);
  Run("3#1");
  EXPECT_EQ(display.countdown.state, CountdownState::Stopped);
  EXPECT_EQ(display.countdownShown, 0);
  EXPECT_EQ(display.live.mode, DisplayMode::Clock);
  EXPECT_EQ(display.live.modeArg, 1);
  EXPECT_EQ(display.live.foreColor, "FEFEFE");
  EXPECT_EQ(display.clockRunning, 1);
  // A stopped countdown is answered as idle.
  EXPECT_EQ(Replies("4#0#10"), "4#0#0");
}

TEST_F(DispatcherTest, CountdownActions) {
  Run("4#5");  // field 3 is missing: a start
  EXPECT_EQ(display.countdown.startMinutes, 5);
  EXPECT_EQ(display.countdown.state, CountdownState::Running);
  EXPECT_EQ(display.live.mode, DisplayMode::Countdown);
  EXPECT_EQ(display.countdownShown, 1);

  Run("4#7#3");  // field 3 decides: hide; field 2 is not a length here
  EXPECT_EQ(display.countdownShown, 0);
  EXPECT_EQ(display.countdown.startMinutes, 5);
  EXPECT_EQ(display.countdown.state, CountdownState::Running);

  Run("4#0#4");
  EXPECT_EQ(display.countdownShown, 1);

  Run("4#0#2");
  EXPECT_EQ(display.countdown.state, CountdownState::Paused);
  // Paused still counts as active for the query.
  EXPECT_EQ(Replies("4#0#10"), "4#0#1");
  Run("4#0#2");
  EXPECT_EQ(display.countdown.state, CountdownState::Running);
  EXPECT_EQ(Replies("4#0#10"), "4#0#1");

  // Stopping leaves a black picture on the display.
  Run("4#0#1");
  EXPECT_EQ(display.countdown.state, CountdownState::Stopped);
  EXPECT_EQ(display.live.mode, DisplayMode::Image);
  EXPECT_EQ(display.live.image, PictureId::Black);
  EXPECT_EQ(Replies("4#0#10"), "4#0#0");

  Run("4#3#99");  // any other action starts a countdown of field 2 minutes
  EXPECT_EQ(display.countdown.state, CountdownState::Running);
  EXPECT_EQ(display.countdown.startMinutes, 3);
}

// Paused is active; stopped is not.
TEST_F(DispatcherTest, CountdownQueryWhilePausedAndAfterStop) {
  Run("4#10");
  Run("4#0#2");
  EXPECT_EQ(Replies("4#0#10"), "4#0#1");
  Run("4#0#1");
  EXPECT_EQ(Replies("4#0#10"), "4#0#0");
}

TEST_F(DispatcherTest, CountdownQueryAfterItRanOut) {
  Run("4#1");
  EXPECT_EQ(Replies("4#0#10"), "4#0#1");
  // 61 seconds after a one-minute start, the query finds it finished without any other command.
  clock.Advance(61'000);
  EXPECT_EQ(Replies("4#0#10"), "4#0#0");
}

// Starts with clock and blink set to check that a picture clears both.
TEST_F(DispatcherTest, Pictures) {
  display.clockRunning = 1;
  display.blinkMode = 1;
  Run("200#0#1");
  EXPECT_EQ(display.live.mode, DisplayMode::Image);
  EXPECT_EQ(display.live.image, PictureId::Logo);
  EXPECT_EQ(display.live.modeArg, 1);
  EXPECT_EQ(display.clockRunning, 0);
  EXPECT_EQ(display.blinkMode, 0);

  Run("200#1#0");
  EXPECT_EQ(display.live.image, PictureId::Blank);
  EXPECT_EQ(display.live.modeArg, 0);

  Run("2#0#FFFFFF#\"text\"");
  display.live.redrawRequested = 0;
  // An unknown picture number leaves the text on screen and asks for no redraw.
  Run("200#5#1");
  EXPECT_EQ(display.live.mode, DisplayMode::Text);
  EXPECT_EQ(display.live.redrawRequested, 0);
}

// 201#1#1 switches blinking on at the given interval, 201#1#0 off.
TEST_F(DispatcherTest, BlinkOnAndOff) {
  Run("201#1#1#600");
  EXPECT_EQ(display.blinkMode, 1);
  EXPECT_EQ(display.blinkInterval, 600);
  Run("201#1#0");
  EXPECT_EQ(display.blinkMode, 0);

  Run("201#1#1#70000");  // kept as a signed 16-bit number
  EXPECT_EQ(display.blinkInterval, static_cast<int16_t>(70000));
}

// Nothing is redrawn and the mode stays as it was.
TEST_F(DispatcherTest, BlinkOffWhenNotBlinkingChangesNothing) {
  Run("2#0#FFFFFF#\"steady\"");
  display.live.redrawRequested = 0;
  const DisplayState before = display.live;
  Run("201#1#0");
  EXPECT_EQ(display.blinkMode, 0);
  EXPECT_EQ(display.live.mode, before.mode);
  EXPECT_EQ(display.live.redrawRequested, 0);
}

// Effect 3 flashes the foreground: flash target 1.
TEST_F(DispatcherTest, Flashes) {
  Run("2#0#FFFFFF#\"flash\"");
  Run("201#3");
  EXPECT_EQ(display.flashActive, 1);
  EXPECT_EQ(display.live.flashTarget, 1);
}

TEST_F(DispatcherTest, BackgroundFlash) {
  Run("2#0#FFFFFF#\"flash\"");
  // Effect 4 flashes the background: flash target 2.
  Run("201#4");
  EXPECT_EQ(display.flashActive, 1);
  EXPECT_EQ(display.live.flashTarget, 2);
}

// Effect 2, and a blink action 0, do nothing at all.
TEST_F(DispatcherTest, UnknownEffectDoesNothing) {
  Run("2#0#FFFFFF#\"x\"");
  display.live.redrawRequested = 0;
  Run("201#2");
  Run("201#0#1#600");
  EXPECT_EQ(display.flashActive, 0);
  EXPECT_EQ(display.blinkMode, 0);
  EXPECT_EQ(display.live.redrawRequested, 0);
  EXPECT_EQ(display.live.foreColor, "FFFFFF");
}

// Only the first fourteen characters are read: 12345678901234999 is taken as 12345678901234 and
// wrapped to 32 bits. A non-number gives 0, and a leading space is accepted.
TEST_F(DispatcherTest, IdentifyReadsFourteenCharactersAsA32BitNumber) {
  struct Case {
    const char* line;
    int32_t sessionId;
  };
  const Case cases[] = {
      {"248#123", 123},
      {"248#-2147483648", INT32_MIN},
      {"248#2147483647", INT32_MAX},
      {"248#12345678901234999", static_cast<int32_t>(12345678901234LL)},
      {"248#abc", 0},
      {"248", 0},
      {"248# 42", 42},
  };
  for (const Case& c : cases) {
    Run(c.line);
    EXPECT_EQ(client.sessionId, c.sessionId) << "line " << c.line;
  }
}

// 258 wraps to 2 in eight bits, a non-number gives 0, and a command other than 249 sets no screen
// mode.
TEST_F(DispatcherTest, ScreenModeIsCutToEightBits) {
  EXPECT_EQ(Run("249#1").screenMode, 1);
  EXPECT_EQ(Run("249#2").screenMode, 2);
  EXPECT_EQ(Run("249#258").screenMode, 2);
  EXPECT_EQ(Run("249#x").screenMode, 0);
  EXPECT_FALSE(Run("1").screenMode);
}

// Another connection's start does not begin receiving, and neither does a start for a slot other
// than the one announced.
TEST_F(DispatcherTest, UploadBelongsToTheAnnouncingConnection) {
  CommandClient other(2, clock);
  EXPECT_EQ(Replies("250#1#1#4"), "250#2#4");
  Run("250#3#1", other);
  EXPECT_FALSE(other.upload.AwaitingBytes());
  Run("250#3#2");
  EXPECT_FALSE(client.upload.AwaitingBytes());
  Run("250#3#1");
  EXPECT_TRUE(client.upload.AwaitingBytes());
}

// Slot 1 clears the logo source and shows only slot 1; a second reset of slot 1 shows nothing new
// yet still answers with code 1; slot 2 clears the blank source.
TEST_F(DispatcherTest, SlotResetShowsTheBuiltInPictureOfItsSlotOnly) {
  EXPECT_EQ(Run("250#10#1").code, 1);
  EXPECT_EQ(media.sources().defaultLogo, "");
  EXPECT_EQ(media.sources().blankFile, "/stored/blank.jpg");
  EXPECT_EQ(picturesShown, std::vector<uint8_t>{1});
  // Answered "OK" even when nothing changes.
  EXPECT_EQ(Run("250#10#1").code, 1);
  EXPECT_EQ(picturesShown, std::vector<uint8_t>{1});
  EXPECT_EQ(Run("250#10#2").code, 1);
  EXPECT_EQ(media.sources().blankFile, "");
  EXPECT_EQ(picturesShown, (std::vector<uint8_t>{1, 2}));
}

// uname -m that cannot start is answered with 0.
TEST_F(DispatcherTest, MachineTextFailsWhenUnameCannotStart) {
  programs.output = {false, "", ""};
  EXPECT_EQ(Replies("253#4"), "253#4#0");
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0], (std::vector<std::string>{"uname", "-m"}));
}

// A failed start is not kept, so the next query runs the program again; once a name came back,
// later queries reuse it without running anything.
TEST_F(DispatcherTest, MachineTextIsLearnedOnceAndAFailureIsNotKept) {
  programs.output = {false, "", ""};
  EXPECT_EQ(Replies("253#4"), "253#4#0");
  programs.output = {true, "aarch64\n", ""};
  EXPECT_EQ(Replies("253#4"), "253#4#aarch64");
  programs.output = {true, "x86_64\n", ""};
  EXPECT_EQ(Replies("253#4"), "253#4#aarch64");
  EXPECT_EQ(programs.calls.size(), 2u);  // the failed start and the one that answered
}

// The shutdown output decides: a scheduled-shutdown message replies 1 and ends the server, a
// refusal replies 0, and a program that cannot start adds no reply.
TEST_F(DispatcherTest, PowerOff) {
  programs.output = {true, "", "Shutdown scheduled for Mon 2024-06-10 12:01:00 CEST\n"};
  DispatchResult result = Run("255#89");
  EXPECT_EQ(result.replies, std::vector<std::string>{"255#89#1"});
  EXPECT_EQ(result.code, -1);
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0], (std::vector<std::string>{"shutdown", "-P", "1"}));

  programs.output = {true, "", "Access denied\n"};
  result = Run("255#89");
  EXPECT_EQ(result.replies, std::vector<std::string>{"255#89#0"});
  EXPECT_EQ(result.code, 0);

  programs.output = {false, "", ""};
  result = Run("255#89");
  EXPECT_TRUE(result.replies.empty());
  EXPECT_EQ(result.code, 0);
}

// Notes are collected to check that every refusal is reported.
TEST_F(DispatcherTest, SwitchedOffMachineCommandsAreRefusedAndNoted) {
  std::vector<std::string> notes;
  services.note = [&notes](std::string_view text) { notes.emplace_back(text); };
  programs.output = {true, "", "Shutdown scheduled for Mon 2024-06-10 12:01:00 CEST\n"};

  services.switches.remoteKill = false;
  // Signed and zero-padded forms of the kill action are refused the same way.
  for (const std::string_view line : {"255#1", "255#88", "+255#1", "255#01"}) {
    const DispatchResult result = Run(line);
    EXPECT_EQ(result.replies, std::vector<std::string>{"0#INCORRECT-CMD!"}) << line;
    EXPECT_EQ(result.code, 0) << line;
  }
  EXPECT_EQ(notes.size(), 4u);
  // Power-off has its own switch.
  EXPECT_EQ(Run("255#89").code, -1);
  ASSERT_EQ(programs.calls.size(), 1u);

  // Kill allowed, power-off refused: shutdown is not started again and the note names its switch.
  services.switches = {true, false};
  notes.clear();
  const DispatchResult refused = Run("255#89");
  EXPECT_EQ(refused.replies, std::vector<std::string>{"0#INCORRECT-CMD!"});
  EXPECT_EQ(refused.code, 0);
  EXPECT_EQ(programs.calls.size(), 1u);  // shutdown was not started
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("remotepoweroff"), std::string::npos);
  EXPECT_EQ(Run("255#1").code, -1);
}

// A connection that proved the view key is refused every command that would change the display, an
// upload, the screen mode or the machine.
TEST_F(DispatcherTest, ViewOnlyConnectionsChangeNothing) {
  CommandClient viewer(2, clock);
  viewer.proof = KeyProof::ViewKey;
  programs.output = {true, "", "Shutdown scheduled for Mon 2024-06-10 12:01:00 CEST\n"};
  Run("2#0#FFFFFF#\"Before\"");
  const std::string textBefore(display.live.text.View());
  const int64_t modeBefore = static_cast<int64_t>(display.live.mode);
  const char* const refused[] = {
      "2#0#FF0000#\"Hijack\"",
      "3#1",
      "4#5",
      "4#0#1",
      "4#0#2",
      "4#0#3",
      "200#0#1",
      "200#1#1",
      "201#1#1#600",
      "201#4",
      "249#2",
      "250#1#1#100",
      "250#10#1",
      "255#1",
      "255#88",
      "255#89",
      "abc",
  };
  for (const char* line : refused) {
    const DispatchResult result = Run(line, viewer);
    EXPECT_EQ(result.replies, std::vector<std::string>{"0#INCORRECT-CMD!"}) << line;
    EXPECT_EQ(result.code, 0) << line;
    EXPECT_FALSE(result.screenMode) << line;
  }
  // Nothing the refused lines named reached the display, the uploads, the programs or the
  // pictures.
  EXPECT_EQ(std::string(display.live.text.View()), textBefore);
  EXPECT_EQ(static_cast<int64_t>(display.live.mode), modeBefore);
  EXPECT_EQ(display.blinkMode, 0);
  EXPECT_FALSE(display.countdown.Active());
  EXPECT_FALSE(viewer.upload.AwaitingBytes());
  EXPECT_TRUE(programs.calls.empty());
  EXPECT_TRUE(picturesShown.empty());

  // Watching still works: ping, the queries and previews; what has no effect stays without
  // one.
  EXPECT_EQ(Run("1", viewer).replies, std::vector<std::string>{"1#PING"});
  EXPECT_TRUE(Run("251", viewer).replies.empty());
  EXPECT_EQ(Run("4#0#10", viewer).replies, std::vector<std::string>{"4#0#0"});
  EXPECT_EQ(Run("253#1", viewer).replies, std::vector<std::string>{"253#1#23"});
  imageConnections[7] = 100;
  Run("248#7", viewer);
  EXPECT_EQ(viewer.sessionId, 7);
  MakePreview({1, 2, 3});
  // 254#2 followed by the size offers the preview.
  EXPECT_EQ(Run("254#1", viewer).replies, std::vector<std::string>{"254#2#3"});
  const DispatchResult fetch = Run("254#3", viewer);
  ASSERT_TRUE(fetch.previewSend);
  EXPECT_EQ(fetch.previewSend->imageConnection, 100u);
  // The image connection is looked up for the key this connection proved.
  ASSERT_FALSE(proofs.empty());
  EXPECT_EQ(proofs.back(), KeyProof::ViewKey);
}

// ---- previews ----

TEST_F(DispatcherTest, PreviewOfferFetchAndNothingNew) {
  imageConnections[7] = 100;
  Run("248#7");
  MakePreview({1, 2, 3});
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  const DispatchResult fetch = Run("254#3");
  EXPECT_TRUE(fetch.replies.empty());
  ASSERT_TRUE(fetch.previewSend);
  EXPECT_EQ(fetch.previewSend->imageConnection, 100u);
  EXPECT_EQ(*fetch.previewSend->jpeg, (std::vector<uint8_t>{1, 2, 3}));

  // After a fetch the same frame is answered as unchanged (254#4) unless forced.
  EXPECT_EQ(Replies("254#1"), "254#4");
  EXPECT_EQ(Replies("254#1#1"), "254#2#3");  // forced: the same preview again
  EXPECT_TRUE(Run("254#3").previewSend);

  MakePreview({4, 5, 6, 7});
  // A new frame gets a new offer with its own size.
  EXPECT_EQ(Replies("254#1"), "254#2#4");
}

TEST_F(DispatcherTest, FetchSendsExactlyThePreviewThatWasOffered) {
  imageConnections[7] = 100;
  Run("248#7");
  MakePreview({1, 2, 3});
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  // A newer frame arrives between the offer and the fetch.
  MakePreview({9, 9, 9, 9, 9});
  // A repeated offer before the fetch names the same bytes: the controller reserves room for
  // whichever offer it acts on.
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  const DispatchResult fetch = Run("254#3");
  ASSERT_TRUE(fetch.previewSend);
  EXPECT_EQ(fetch.previewSend->jpeg->size(), 3u);
  // The newer frame has not reached this controller yet.
  EXPECT_EQ(Replies("254#1"), "254#2#5");
}

// Each controller keeps its own delivered generation, so one fetch does not mark the frame
// delivered for the other.
TEST_F(DispatcherTest, EveryControllerGetsEveryNewPreview) {
  imageConnections[7] = 100;
  imageConnections[8] = 200;
  CommandClient other(2, clock);
  Run("248#7");
  Run("248#8", other);
  MakePreview({1, 2});

  EXPECT_EQ(Replies("254#1"), "254#2#2");
  EXPECT_EQ(Run("254#3").previewSend->imageConnection, 100u);
  EXPECT_EQ(Run("254#1", other).replies, std::vector<std::string>{"254#2#2"});
  EXPECT_EQ(Run("254#3", other).previewSend->imageConnection, 200u);

  EXPECT_EQ(Replies("254#1"), "254#4");
  EXPECT_EQ(Run("254#1", other).replies, std::vector<std::string>{"254#4"});
}

TEST_F(DispatcherTest, UnidentifiedControllerNeverGetsAnotherOnesPreview) {
  // Session id 0 in the map must never be reached.
  imageConnections[0] = 300;  // an image connection that never identified itself
  MakePreview({1, 2, 3});
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  const DispatchResult fetch = Run("254#3");
  // 254#6 answers a fetch with no image connection to send to.
  EXPECT_EQ(fetch.replies, std::vector<std::string>{"254#6"});
  EXPECT_FALSE(fetch.previewSend);
  EXPECT_TRUE(lookups.empty());
}

// A failed fetch keeps the three-byte offer, so after identifying again the later fetch still
// sends it rather than the newer frame.
TEST_F(DispatcherTest, PreviewStaysHeldUntilTheControllerIdentifies) {
  MakePreview({1, 2, 3});
  Run("248#5");
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  EXPECT_EQ(Replies("254#3"), "254#6");  // no image connection with id 5 yet
  imageConnections[5] = 42;
  MakePreview({8, 8, 8, 8});
  Run("248#5");
  EXPECT_EQ(Replies("254#1"), "254#2#3");
  const DispatchResult fetch = Run("254#3");
  ASSERT_TRUE(fetch.previewSend);
  EXPECT_EQ(fetch.previewSend->imageConnection, 42u);
  EXPECT_EQ(fetch.previewSend->jpeg->size(), 3u);
}

// Without an ask nothing is held, so the fetch gets 254#0.
TEST_F(DispatcherTest, FetchWithoutOfferSendsNothing) {
  imageConnections[7] = 100;
  Run("248#7");
  MakePreview({1, 2, 3});
  const DispatchResult fetch = Run("254#3");
  EXPECT_EQ(fetch.replies, std::vector<std::string>{"254#0"});
  EXPECT_FALSE(fetch.previewSend);
}

// Fronts other than the command port hand over values they built themselves, never a line.
TEST_F(DispatcherTest, CarriesOutCommandValuesWithoutALine) {
  // Replies of a ready command value from the default client.
  const auto replies = [this](const Command& command) {
    return DispatchCommand(command, client, display, services).replies;
  };
  using Replies = std::vector<std::string>;

  EXPECT_EQ(replies(command::CountdownStart{5}), Replies{});
  EXPECT_EQ(display.countdown.startMinutes, 5);
  EXPECT_EQ(replies(command::CountdownControl{message::CountdownAction::Query}),
            Replies{"4#0#1"});
  EXPECT_EQ(replies(command::CountdownControl{message::CountdownAction::Stop}), Replies{});
  EXPECT_EQ(replies(command::CountdownControl{message::CountdownAction::Query}),
            Replies{"4#0#0"});

  EXPECT_EQ(replies(command::ShowText{0, "00FF00", "two\\nlines"}), Replies{});
  EXPECT_EQ(display.live.text, "two\nlines");
  EXPECT_EQ(display.live.foreColor, "00FF00");

  // A picture the server does not have stops the clock and changes nothing else.
  Run("3#0");
  ASSERT_EQ(display.clockRunning, 1);
  EXPECT_EQ(replies(command::ShowPicture{std::nullopt, 1}), Replies{});
  EXPECT_EQ(display.clockRunning, 0);
  EXPECT_EQ(display.live.mode, DisplayMode::Clock);

  EXPECT_EQ(replies(command::Unrecognised{}), Replies{"0#INCORRECT-CMD!"});
  EXPECT_EQ(replies(command::Ignored{}), Replies{});
  // A switch without a target gives kOtherScreenMode.
  EXPECT_EQ(DispatchCommand(command::SwitchScreen{}, client, display, services).screenMode,
            kOtherScreenMode);
  EXPECT_EQ(DispatchCommand(command::Machine{message::MachineAction::EndServerToo}, client,
                            display, services)
                .code,
            -1);

  // The identify value sets session id 7, which the fetch then looks up.
  replies(command::Identify{7});
  MakePreview({1, 2, 3});
  EXPECT_EQ(replies(command::PreviewAsk{true}), Replies{"254#2#3"});
  replies(command::PreviewFetch{});
  EXPECT_EQ(lookups, std::vector<int32_t>{7});
}

}  // namespace
