/*
 * Tests UploadReceiver with a FakeClock, stepping time by hand to hit the reply delay, the silence
 * limit and the whole-upload limit exactly, and checks the UploadBudget shared by three receivers.
 * MediaStore tests run real BackgroundJobs in a temporary directory and run the loop until each
 * reply comes. Their hooks record shown pictures, setting changes, configuration saves and errors,
 * and configuration saves can be made to fail or held until the test answers them. JPEGs are made
 * and read back with TurboJPEG to check the size, subsampling and colors of stored files, and a
 * lowered file-size limit makes a write fail halfway.
 */
#include "server/media_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"
#include "tests/support/loop_wait.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Filler bytes that the store reads as no JPEG.
std::vector<uint8_t> Bytes(size_t count, uint8_t value = 0xAB) {
  return std::vector<uint8_t>(count, value);
}

// A JPEG of a color gradient, encoded at the given quality.
std::vector<uint8_t> MakeJpeg(int width, int height, int quality = 75) {
  // Three bytes per pixel, packed RGB.
  std::vector<unsigned char> rgb(static_cast<size_t>(width * height * 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[static_cast<size_t>((y * width + x) * 3)];
      // Red grows across the picture and green grows down it, with blue fixed at 90, so a stored
      // picture that moved, shrank or changed color shows in the comparisons.
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = 90;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means packed rows. Encoding with 4:2:0 subsampling lets a stored 4:4:4 file show
  // that the store re-encoded it.
  EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420,
                        quality, 0),
            0);
  std::vector<uint8_t> jpeg(out, out + size);
  // The buffer was allocated by TurboJPEG, so TurboJPEG frees it.
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

struct Decoded {
  int width = 0;
  int height = 0;
  // Stays -1, with zero width and height, when the header cannot be read.
  int subsampling = -1;
  std::vector<unsigned char> rgb;
};

Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  tjhandle handle = tjInitDecompress();
  int colorspace = 0;
  auto* src = const_cast<unsigned char*>(jpeg.data());
  // When the header cannot be read, the result has zero size and no pixels, so the size checks
  // fail instead of the test crashing.
  if (tjDecompressHeader3(handle, src, jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &colorspace) == 0) {
    // The pixel buffer matches the header's size, three bytes per pixel.
    d.rgb.resize(static_cast<size_t>(d.width * d.height * 3));
    tjDecompress2(handle, src, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  }
  tjDestroy(handle);
  return d;
}

// Lowers the largest file this process may write, for as long as the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The old limit and signal disposition are saved for the destructor.
    getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
    // process.
    oldSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // limit again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Puts back the limit before the signal disposition, so no write happens under the low limit
  // with the signal live.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldSignal_);
  }

 private:
  rlimit old_{};
  sighandler_t oldSignal_;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty, which compares unequal to any stored picture.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- UploadReceiver ----

class UploadReceiverTest : public ::testing::Test {
 protected:
  // Declared before `upload`, which keeps a reference to it, so the clock is built first and
  // destroyed last.
  FakeClock clock;
  UploadReceiver upload{clock};
};

TEST_F(UploadReceiverTest, AnnouncedSizesOutsideTheLimitsAreRefused) {
  struct Case {
    int64_t size;
    std::string reply;
  };
  const Case cases[] = {
      {0, "250#0"},
      {-5, "250#0"},
      {UploadReceiver::kMaxUploadBytes + 1, "250#0"},
      {INT64_MAX, "250#0"},
      {1, "250#2#1"},
      {1234, "250#2#1234"},
      {UploadReceiver::kMaxUploadBytes, "250#2#67108864"},
  };
  // Each case also checks that StartBytes starts exactly for the accepted sizes. Close clears the
  // receiver between cases.
  for (const Case& c : cases) {
    EXPECT_EQ(upload.Announce(1, c.size), c.reply) << c.size;
    EXPECT_EQ(upload.StartBytes(1), c.reply != "250#0") << c.size;
    upload.Close();
  }
}

TEST_F(UploadReceiverTest, CompleteUploadIsReportedAfterTheReplyDelay) {
  ASSERT_EQ(upload.Announce(1, 5), "250#2#5");
  ASSERT_TRUE(upload.StartBytes(1));
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  EXPECT_EQ(upload.Feed(std::span(data).first(2)), 2u);
  // 1500 ms is below the 2000 ms silence limit, so this Poll reports nothing.
  clock.Advance(1500);
  EXPECT_TRUE(upload.Poll().empty());
  EXPECT_EQ(upload.Feed(std::span(data).subspan(2)), 3u);
  EXPECT_FALSE(upload.AwaitingBytes());

  // The completion is due 50 ms after the last byte. At 49 ms nothing is reported, and at 50 ms it
  // is.
  EXPECT_EQ(upload.NextDueMs(), clock.NowMs() + UploadReceiver::kReplyDelayMs);
  clock.Advance(UploadReceiver::kReplyDelayMs - 1);
  EXPECT_TRUE(upload.Poll().empty());
  clock.Advance(1);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UploadEvent::Kind::Completed);
  EXPECT_EQ(events[0].upload.slot, 1);
  EXPECT_EQ(events[0].upload.bytes, data);
  // Once reported, nothing is due, and without a new announcement StartBytes does nothing.
  EXPECT_FALSE(upload.NextDueMs());
  // Nothing is pending any more: a new start of bytes without an announcement does nothing.
  EXPECT_FALSE(upload.StartBytes(1));
}

// Peers that only announce the largest size on many connections must not make the server
// hold that memory; memory follows the bytes that really came, up to the announced size.
TEST_F(UploadReceiverTest, MemoryFollowsTheBytesThatArrived) {
  ASSERT_EQ(upload.Announce(1, UploadReceiver::kMaxUploadBytes), "250#2#67108864");
  ASSERT_TRUE(upload.StartBytes(1));
  // Announcing and starting 64 MiB holds nothing until bytes come. After 1000 bytes the first
  // reservation is max(1000, 0) = 1000.
  EXPECT_EQ(upload.HeldBytes(), 0u);
  upload.Feed(Bytes(1000));
  EXPECT_GE(upload.HeldBytes(), 1000u);
  EXPECT_LE(upload.HeldBytes(), 2000u);

  // Byte by byte up to a small announced size: never more held than announced.
  ASSERT_EQ(upload.Announce(2, 1500), "250#2#1500");
  EXPECT_EQ(upload.HeldBytes(), 0u);
  ASSERT_TRUE(upload.StartBytes(2));
  std::vector<uint8_t> sent;
  for (int i = 0; i < 1500; ++i) {
    const std::vector<uint8_t> one = {static_cast<uint8_t>(i)};
    ASSERT_EQ(upload.Feed(one), 1u);
    sent.push_back(one[0]);
    // Checked only while receiving. After the last byte the buffer has passed to the completed
    // upload.
    if (upload.AwaitingBytes()) {
      EXPECT_LE(upload.HeldBytes(), 1500u);
    }
  }
  EXPECT_EQ(upload.HeldBytes(), 0u);  // handed over to the completed upload
  clock.Advance(UploadReceiver::kReplyDelayMs);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].upload.bytes, sent);
}

TEST_F(UploadReceiverTest, BytesBeyondTheAnnouncedSizeAreLeftForCommandLines) {
  upload.Announce(2, 3);
  upload.StartBytes(2);
  const std::vector<uint8_t> data = {9, 9, 9, '1', '\r'};
  // Of the five bytes, three complete the upload. '1' and '\r' are left for the command reader,
  // and the second Feed takes nothing because no bytes are awaited.
  EXPECT_EQ(upload.Feed(data), 3u);
  EXPECT_EQ(upload.Feed(data), 0u);
}

TEST_F(UploadReceiverTest, StartWithAnotherSlotDoesNothing) {
  upload.Announce(1, 4);
  EXPECT_FALSE(upload.StartBytes(2));
  EXPECT_FALSE(upload.AwaitingBytes());
  // Not receiving, so Feed takes nothing and the caller reads the bytes as commands.
  EXPECT_EQ(upload.Feed(Bytes(4)), 0u);
  // Still announced: the right slot starts it.
  EXPECT_TRUE(upload.StartBytes(1));
}

TEST_F(UploadReceiverTest, SlotIsCutToEightBits) {
  // 257 is cut to 1 at Announce, so StartBytes(1) matches and the completed upload carries slot 1.
  upload.Announce(257, 2);
  EXPECT_TRUE(upload.StartBytes(1));
  upload.Feed(Bytes(2));
  clock.Advance(UploadReceiver::kReplyDelayMs);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].upload.slot, 1);
}

TEST_F(UploadReceiverTest, NewAnnouncementReplacesThePendingOneWithItsOwnSize) {
  EXPECT_EQ(upload.Announce(1, 10), "250#2#10");
  EXPECT_EQ(upload.Announce(2, 20), "250#2#20");
  // The replaced announcement's slot no longer starts anything. Of 25 offered bytes, 20, the new
  // size, are taken.
  EXPECT_FALSE(upload.StartBytes(1));
  EXPECT_TRUE(upload.StartBytes(2));
  EXPECT_EQ(upload.Feed(Bytes(25)), 20u);
  clock.Advance(UploadReceiver::kReplyDelayMs);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].upload.bytes.size(), 20u);
  EXPECT_EQ(events[0].upload.slot, 2);
}

TEST_F(UploadReceiverTest, RefusedAnnouncementDropsThePendingUpload) {
  upload.Announce(1, 10);
  // A refused size drops the earlier announcement, so nothing can start.
  EXPECT_EQ(upload.Announce(1, 0), "250#0");
  EXPECT_FALSE(upload.StartBytes(1));
}

TEST_F(UploadReceiverTest, SilenceFailsTheUploadAndANewOneStartsAfresh) {
  upload.Announce(1, 100);
  upload.StartBytes(1);
  upload.Feed(Bytes(50));
  clock.Advance(UploadReceiver::kSilenceLimitMs - 1);
  EXPECT_TRUE(upload.Poll().empty());
  // The deadline is the last byte plus 2000 ms, 1 ms from now.
  EXPECT_EQ(upload.NextDueMs(), clock.NowMs() + 1);
  clock.Advance(1);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UploadEvent::Kind::Failed);
  EXPECT_FALSE(upload.AwaitingBytes());
  // After the failure nothing is pending, so StartBytes needs a fresh announcement.
  EXPECT_FALSE(upload.StartBytes(1));

  EXPECT_EQ(upload.Announce(1, 3), "250#2#3");
  upload.StartBytes(1);
  // The new upload holds only its own three bytes, none left from the failed one.
  EXPECT_EQ(upload.Feed(Bytes(3, 7)), 3u);
  clock.Advance(UploadReceiver::kReplyDelayMs);
  const std::vector<UploadEvent> second = upload.Poll();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].upload.bytes, Bytes(3, 7));
}

TEST_F(UploadReceiverTest, SilenceCountsFromTheStartOfBytesNotFromTheAnnouncement) {
  upload.Announce(1, 10);
  // Before StartBytes neither limit runs, even after 60 s, and nothing is due.
  clock.Advance(60'000);  // an announced upload waits as long as it takes
  EXPECT_TRUE(upload.Poll().empty());
  EXPECT_FALSE(upload.NextDueMs());
  upload.StartBytes(1);
  // Exactly 2000 ms after StartBytes with no byte is already a failure.
  clock.Advance(UploadReceiver::kSilenceLimitMs);
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UploadEvent::Kind::Failed);
}

TEST_F(UploadReceiverTest, CloseDropsAnUnfinishedUploadButHandsBackCompletedOnes) {
  upload.Announce(1, 10);
  upload.StartBytes(1);
  upload.Feed(Bytes(4));
  EXPECT_TRUE(upload.Close().empty());
  EXPECT_FALSE(upload.AwaitingBytes());
  // A dropped upload gives no Failed event.
  EXPECT_TRUE(upload.Poll().empty());

  upload.Announce(2, 4);
  upload.StartBytes(2);
  upload.Feed(Bytes(4, 1));
  // Completed but not yet reported, because its 50 ms have not passed, so Close hands it back.
  const std::vector<CompletedUpload> done = upload.Close();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].slot, 2);
  EXPECT_EQ(done[0].bytes, Bytes(4, 1));
  EXPECT_FALSE(upload.NextDueMs());
}

TEST_F(UploadReceiverTest, SecondCompletionAnswersTheEarlierOneAtOnce) {
  upload.Announce(3, 1);
  upload.StartBytes(3);
  upload.Feed(Bytes(1));
  // The second completion moves the first one's due time to now. Slot 3 is reported at once and
  // slot 4 after its own 50 ms.
  upload.Announce(4, 1);
  upload.StartBytes(4);
  upload.Feed(Bytes(1));
  const std::vector<UploadEvent> now = upload.Poll();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].upload.slot, 3);
  clock.Advance(UploadReceiver::kReplyDelayMs);
  const std::vector<UploadEvent> later = upload.Poll();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].upload.slot, 4);
}

// A trickle of bytes that never falls silent still ends at the whole-upload limit.
TEST_F(UploadReceiverTest, WholeUploadHasADeadlineBesideTheSilenceRule) {
  ASSERT_EQ(upload.Announce(1, 1000), "250#2#1000");
  ASSERT_TRUE(upload.StartBytes(1));
  const uint8_t byte = 7;
  // One byte a second: 59 rounds bring the clock to 59000 without ever 2 s of silence. NextDueMs
  // is then min(61000, 60000) = 60000.
  for (int64_t t = 0; t + 1000 < UploadReceiver::kWholeUploadLimitMs; t += 1000) {
    clock.Advance(1000);
    ASSERT_EQ(upload.Feed(std::span(&byte, 1)), 1u);
    ASSERT_TRUE(upload.Poll().empty()) << t;
  }
  ASSERT_TRUE(upload.NextDueMs());
  clock.Set(*upload.NextDueMs());
  const std::vector<UploadEvent> events = upload.Poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, UploadEvent::Kind::Failed);
  EXPECT_FALSE(upload.AwaitingBytes());
  // The failed upload's buffer is freed, not just emptied.
  EXPECT_EQ(upload.HeldBytes(), 0u);
}

// All uploads of the server share one memory budget, taken when their bytes start and given
// back when they end; an upload without room fails at once.
TEST(UploadBudgetTest, UploadsInProgressShareOneBudget) {
  FakeClock clock;
  UploadBudget budget(3000);
  UploadReceiver first(clock, &budget);
  UploadReceiver second(clock, &budget);
  UploadReceiver third(clock, &budget);
  ASSERT_EQ(first.Announce(1, 2000), "250#2#2000");
  ASSERT_EQ(second.Announce(5, 1000), "250#2#1000");
  // A budget of 3000: 2000 + 1000 fill it once both start, and the third's 10 no longer fit.
  ASSERT_EQ(third.Announce(6, 10), "250#2#10");  // announcing alone takes nothing
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(first.StartBytes(1));
  EXPECT_TRUE(second.StartBytes(5));
  EXPECT_EQ(budget.used(), 3000u);
  EXPECT_FALSE(third.StartBytes(6));
  // A pending failure is due at once. After Poll reports it, nothing is due.
  EXPECT_EQ(third.NextDueMs(), clock.NowMs());
  const std::vector<UploadEvent> refused = third.Poll();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, UploadEvent::Kind::Failed);
  EXPECT_FALSE(third.NextDueMs());
  // A finished upload and a dropped one give their share back.
  const std::vector<uint8_t> bytes(1000, 1);
  // The second upload completes and gives back its 1000. Closing the first mid-upload gives back
  // its 2000.
  EXPECT_EQ(second.Feed(bytes), 1000u);
  EXPECT_EQ(budget.used(), 2000u);
  first.Close();
  EXPECT_EQ(budget.used(), 0u);
  ASSERT_EQ(third.Announce(6, 3000), "250#2#3000");
  EXPECT_TRUE(third.StartBytes(6));
}

// ---- MediaStore ----

class MediaStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<MediaStore> MakeStore(const std::string& dataDir, PictureSources sources = {}) {
    MediaStoreHooks hooks;
    // Records the slot and the picture size, with 0 x 0 for a null picture, which means the
    // built-in one.
    hooks.showPicture = [this](uint8_t slot, SurfacePtr picture) {
      shown.push_back({slot, picture ? cairo_image_surface_get_width(picture.get()) : 0,
                       picture ? cairo_image_surface_get_height(picture.get()) : 0});
    };
    hooks.settingsChanged = [this](const PictureSources& s) { settings.push_back(s); };
    // Counts every save. With holdConfigSaves the callback is kept for the test to answer later;
    // otherwise it is answered at once with configSaveWorks.
    hooks.saveConfig = [this](std::function<void(bool)> done) {
      ++configSaves;
      if (holdConfigSaves) {
        heldSaves.push_back(std::move(done));
        return;
      }
      done(configSaveWorks);
    };
    hooks.reportError = [this](std::string_view text) { errors.emplace_back(text); };
    return std::make_unique<MediaStore>(dataDir, std::move(sources), std::move(hooks), jobs);
  }

  // Stores an upload and runs the loop until its reply comes.
  std::string Finish(MediaStore& store, uint8_t slot, std::vector<uint8_t> bytes) {
    std::optional<std::string> reply;
    // The reply is captured by reference, so the loop must run until the callback has set it.
    store.FinishUpload({slot, std::move(bytes)}, [&](std::string text) { reply = text; });
    RunUntil([&] { return reply.has_value(); });
    // When no reply comes, the text "(no reply)" makes the expectation fail with a readable value.
    return reply.value_or("(no reply)");
  }

  void RunUntil(const std::function<bool()>& condition) { RunLoopUntil(condition, 20000); }

  struct Shown {
    int slot, width, height;
    bool operator==(const Shown&) const = default;
  };

  TempDir dir;
  BackgroundJobs jobs;
  std::vector<PictureSources> settings;
  std::vector<Shown> shown;
  std::vector<std::string> errors;
  int configSaves = 0;
  bool configSaveWorks = true;
  bool holdConfigSaves = false;
  std::vector<std::function<void(bool)>> heldSaves;
};

TEST_F(MediaStoreTest, LogoUploadIsStoredAndBecomesTheSetting) {
  auto store = MakeStore(dir.path());
  const std::vector<uint8_t> jpeg = MakeJpeg(192, 108);
  // The reply carries the uploaded byte count, not the size of the stored file.
  EXPECT_EQ(Finish(*store, 1, jpeg), "250#4#" + std::to_string(jpeg.size()) + "#1");

  const std::string path = dir.path() + "/startup.jpg";
  const Decoded stored = Decode(ReadFile(path));
  EXPECT_EQ(stored.width, 192);
  // Uploaded at 4:2:0 and stored at 4:4:4, which shows the picture was re-encoded.
  EXPECT_EQ(stored.subsampling, TJSAMP_444);
  EXPECT_EQ(store->sources().defaultLogo, path);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].defaultLogo, path);
  EXPECT_EQ(shown, (std::vector<Shown>{{1, 192, 108}}));
  EXPECT_EQ(configSaves, 1);
  EXPECT_TRUE(errors.empty());
  // Only startup.jpg is left: no temporary or backup file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(MediaStoreTest, StoredPictureKeepsItsColorsAtHighestQuality) {
  auto store = MakeStore(dir.path());
  // Uploaded at quality 95. After re-encoding at the highest quality, every channel stays within 3
  // of the original's decoded values.
  const std::vector<uint8_t> original = MakeJpeg(64, 48, 95);
  ASSERT_EQ(Finish(*store, 2, original).substr(0, 6), "250#4#");
  const Decoded before = Decode(original);
  const Decoded after = Decode(ReadFile(dir.path() + "/blank.jpg"));
  ASSERT_EQ(after.rgb.size(), before.rgb.size());
  int worst = 0;
  for (size_t i = 0; i < before.rgb.size(); ++i) {
    worst = std::max(worst, std::abs(int{before.rgb[i]} - int{after.rgb[i]}));
  }
  EXPECT_LE(worst, 3);
}

TEST_F(MediaStoreTest, PictureLargerThanTheFrameIsStoredAtFrameSize) {
  auto store = MakeStore(dir.path());
  // A 3840 x 2160 upload is stored and shown at 1920 x 1080.
  ASSERT_EQ(Finish(*store, 1, MakeJpeg(3840, 2160)).substr(0, 6), "250#4#");
  const Decoded stored = Decode(ReadFile(dir.path() + "/startup.jpg"));
  EXPECT_EQ(stored.width, 1920);
  EXPECT_EQ(stored.height, 1080);
  EXPECT_EQ(shown, (std::vector<Shown>{{1, 1920, 1080}}));
}

TEST_F(MediaStoreTest, BlankUploadIsStoredAsBlankFile) {
  // The sources are the logo setting and then the blank setting. Storing the blank picture leaves
  // the logo setting alone.
  auto store = MakeStore(dir.path(), {"/somewhere/logo.jpg", ""});
  EXPECT_EQ(Finish(*store, 2, MakeJpeg(32, 32)).substr(0, 6), "250#4#");
  const std::string path = dir.path() + "/blank.jpg";
  EXPECT_EQ(Decode(ReadFile(path)).height, 32);
  EXPECT_EQ(store->sources().blankFile, path);
  EXPECT_EQ(store->sources().defaultLogo, "/somewhere/logo.jpg");
  EXPECT_EQ(shown, (std::vector<Shown>{{2, 32, 32}}));
  EXPECT_EQ(configSaves, 1);
}

TEST_F(MediaStoreTest, OtherSlotsAreAcknowledgedOnceTheConfigurationIsSaved) {
  auto store = MakeStore(dir.path());
  // A real JPEG sent to slot 5 is not decoded, and the reply ends with the slot number.
  EXPECT_EQ(Finish(*store, 5, MakeJpeg(8, 8)).back(), '5');
  EXPECT_EQ(Finish(*store, 5, Bytes(1000)), "250#4#1000#5");
  configSaveWorks = false;
  // A failed configuration save answers "250#0", and even then nothing is written for other slots.
  EXPECT_EQ(Finish(*store, 7, Bytes(10)), "250#0");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(settings.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(configSaves, 3);
}

TEST_F(MediaStoreTest, BytesThatAreNoJpegStoreNothingButAreAcknowledged) {
  auto store = MakeStore(dir.path());
  // Acknowledged with size and slot, and the configuration is saved, but nothing is stored or
  // shown.
  EXPECT_EQ(Finish(*store, 1, Bytes(700)), "250#4#700#1");
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(store->sources().defaultLogo.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(configSaves, 1);
}

// Pictures the decoding limits refuse are answered as failed and change nothing at all.
TEST_F(MediaStoreTest, PicturesBeyondTheDecodingLimitsAreRefused) {
  // Cut to three quarters, the data end early and decoding fails.
  std::vector<uint8_t> truncated = MakeJpeg(256, 256);
  truncated.resize(truncated.size() * 3 / 4);
  std::vector<uint8_t> hugeClaim = MakeJpeg(16, 16);
  // Rewrites the height and width fields after the first 0xFF 0xC0 marker, so the header claims
  // far more pixels than the data hold.
  for (size_t i = 0; i + 8 < hugeClaim.size(); ++i) {
    if (hugeClaim[i] == 0xFF && hugeClaim[i + 1] == 0xC0) {
      hugeClaim[i + 5] = 0x20;  // 8192 high
      hugeClaim[i + 6] = 0x00;
      hugeClaim[i + 7] = 0x20;  // 8192 wide
      hugeClaim[i + 8] = 0x00;
      break;
    }
  }
  std::vector<uint8_t> tooWide = hugeClaim;
  for (size_t i = 0; i + 8 < tooWide.size(); ++i) {
    if (tooWide[i] == 0xFF && tooWide[i + 1] == 0xC0) tooWide[i + 7] = 0xEA;  // 59904 wide
  }
  auto store = MakeStore(dir.path(), {"/old/logo.jpg", ""});
  for (const auto& bytes : {truncated, hugeClaim, tooWide}) {
    EXPECT_EQ(Finish(*store, 1, bytes), "250#0");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(store->sources().defaultLogo, "/old/logo.jpg");
  EXPECT_TRUE(settings.empty());
  EXPECT_TRUE(shown.empty());
  // A refused picture does not even save the configuration.
  EXPECT_EQ(configSaves, 0);
}

TEST_F(MediaStoreTest, ReplyWaitsForTheConfigurationAndTheFileIsInPlaceFirst) {
  holdConfigSaves = true;
  auto store = MakeStore(dir.path());
  std::optional<std::string> reply;
  store->FinishUpload({1, MakeJpeg(40, 30)}, [&](std::string text) { reply = text; });
  // Runs until the store asks for the save, which is after the file is committed.
  RunUntil([&] { return !heldSaves.empty(); });
  ASSERT_EQ(heldSaves.size(), 1u);
  // While the save is outstanding there is no reply and nothing is shown.
  EXPECT_FALSE(reply);
  EXPECT_TRUE(shown.empty());
  // The setting already names the file the saved configuration will carry.
  EXPECT_EQ(store->sources().defaultLogo, dir.path() + "/startup.jpg");
  // Answering the held save lets the store show the picture and reply.
  heldSaves[0](true);
  RunUntil([&] { return reply.has_value(); });
  EXPECT_EQ(reply.value_or(""), "250#4#" + std::to_string(MakeJpeg(40, 30).size()) + "#1");
  EXPECT_EQ(Decode(ReadFile(dir.path() + "/startup.jpg")).width, 40);
  EXPECT_EQ(shown, (std::vector<Shown>{{1, 40, 30}}));
}

TEST_F(MediaStoreTest, FailedConfigurationSaveKeepsTheOldPictureAndSetting) {
  auto store = MakeStore(dir.path());
  // A first picture puts blank.jpg in place, so the second upload has an old file to keep as a
  // backup.
  ASSERT_EQ(Finish(*store, 2, MakeJpeg(20, 10)).substr(0, 6), "250#4#");
  const std::vector<uint8_t> stored = ReadFile(dir.path() + "/blank.jpg");
  shown.clear();
  configSaveWorks = false;
  EXPECT_EQ(Finish(*store, 2, MakeJpeg(64, 64)), "250#0");
  // The reply comes before the restoring job ends, so the test waits until the jobs are idle.
  RunUntil([&] { return jobs.Pending() == 0; });
  EXPECT_EQ(ReadFile(dir.path() + "/blank.jpg"), stored);
  EXPECT_EQ(store->sources().blankFile, dir.path() + "/blank.jpg");
  // The last settingsChanged call carries the restored setting.
  EXPECT_EQ(settings.back().blankFile, dir.path() + "/blank.jpg");
  EXPECT_TRUE(shown.empty());
  // Only blank.jpg is left: the backup was renamed back and the new picture is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(MediaStoreTest, FailedPictureSaveKeepsTheOldSettingAndIsReported) {
  const std::string blocker = dir.path() + "/file";
  std::ofstream(blocker) << "x";
  // A regular file stands where the data directory's parent should be, so making the directory and
  // writing the file both fail.
  auto store = MakeStore(blocker + "/data", {"/old/logo.jpg", ""});
  EXPECT_EQ(Finish(*store, 1, MakeJpeg(16, 16)), "250#0");
  EXPECT_EQ(store->sources().defaultLogo, "/old/logo.jpg");
  EXPECT_TRUE(settings.empty());
  EXPECT_EQ(configSaves, 0);
  ASSERT_EQ(errors.size(), 1u);
  // The error names the file that could not be saved.
  EXPECT_NE(errors[0].find("startup.jpg"), std::string::npos);
}

TEST_F(MediaStoreTest, FailedSaveLeavesTheOldPictureFile) {
  auto store = MakeStore(dir.path());
  ASSERT_EQ(Finish(*store, 2, MakeJpeg(20, 10)).substr(0, 6), "250#4#");
  const std::vector<uint8_t> stored = ReadFile(dir.path() + "/blank.jpg");
  {
    // A file size limit below the new picture's size makes its write fail halfway, whatever
    // rights the test runs with.
    FileSizeLimit limit(stored.size() + 100);
    // The 400 x 400 picture is larger than the limit allows, so its write fails.
    EXPECT_EQ(Finish(*store, 2, MakeJpeg(400, 400)), "250#0");
  }
  EXPECT_EQ(ReadFile(dir.path() + "/blank.jpg"), stored);
  EXPECT_EQ(store->sources().blankFile, dir.path() + "/blank.jpg");
  EXPECT_EQ(errors.size(), 1u);
  // The old picture survives, and no temporary or backup file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(MediaStoreTest, ResetGoesBackToTheBuiltInPictureOnlyWhenSomethingChanges) {
  auto store = MakeStore(dir.path(), {"/a/startup.jpg", "/a/blank.jpg"});
  store->ResetSlot(1);
  EXPECT_EQ(store->sources().defaultLogo, "");
  EXPECT_EQ(store->sources().blankFile, "/a/blank.jpg");
  EXPECT_EQ(shown, (std::vector<Shown>{{1, 0, 0}}));
  // 258 is cut to 8 bits and resets slot 2.
  store->ResetSlot(258);  // cut to 8 bits: slot 2
  EXPECT_EQ(store->sources().blankFile, "");
  EXPECT_EQ(shown.size(), 2u);
  // Already the built-in pictures, and slots that keep nothing: nothing happens.
  for (const int64_t slot : {1, 2, 7, 1, 1}) store->ResetSlot(slot);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(settings.size(), 2u);
  // Resetting never saves the configuration.
  EXPECT_EQ(configSaves, 0);
}

}  // namespace
