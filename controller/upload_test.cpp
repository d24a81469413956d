/*
 * Exercises the controller's image-upload path from its pieces up to a full exchange. The picture
 * helpers build PNG and JPEG files with a known pattern, broken files and one oversized PNG, and
 * check decoded pixels against that pattern. The early tests cover the slot list, texts, the
 * chunked byte writer and picture loading on their own. UploadWindowModelTest drives the window
 * model through a fake UI that records message boxes and gives scripted yes/no answers.
 * MediaUploadTest and UploadFailureTest run the dialog, the UploadFlow steps and the timers
 * against an in-memory server on a manual scheduler, and RealServerUploadTest repeats key cases
 * against a server binary, pumping replies by hand.
 */
#include "controller/upload.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "tests/support/fake_sub_window_views.h"
#include "tests/support/real_server.h"
#include "tests/support/temp_dir.h"

namespace {

// ---------------------------------------------------------------------------------------
// Test pictures

struct Rgb {
  int r, g, b;
};

// Four colored quarters with a soft gradient, so that a picture that arrives turned, mirrored
// or cut shows it at the sample points.
Rgb PatternAt(int x, int y, int width, int height) {
  // Both halves split at the integer midpoint, so for a width of 64 the columns 32 to 63 count as
  // right.
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  // Each quarter gets a clearly different base colour, so a picture that comes back turned or
  // mirrored puts the wrong colour at a sample point.
  Rgb color = !bottom ? (!right ? Rgb{220, 30, 30} : Rgb{30, 200, 40})
                       : (!right ? Rgb{40, 50, 210} : Rgb{230, 220, 40});
  // The gradient adds 0 to 19 to blue across the width: for width 64, x = 63 gives 63 * 20 / 64 =
  // 19. It stays well under the gaps between the quarters' base colours.
  color.b += (x * 20) / width;
  return color;
}

// Saves the pattern as "png" or "jpeg". noise adds a grain of that strength (a larger file);
// alpha makes every pixel half transparent.
bool SavePattern(const std::string& path, int width, int height, const char* type, int noise = 0,
                 bool alpha = false) {
  // With alpha the pixbuf has four channels instead of three, which is why the loop steps by the
  // channel count and writes p[3] only then.
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  if (pixbuf == nullptr) return false;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Rows can be padded past width * channels, so each row starts at y * rowstride and not at y *
  // width * channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // A fixed seed makes the grain, and so the encoded file size, the same on every run.
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y) {
    guchar* p = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += channels) {
      const Rgb c = PatternAt(x, y, width, height);
      int grain = 0;
      if (noise > 0) {
        // A linear congruential step. The high bits of the state are taken, and modulo 2 * noise +
        // 1 then minus noise gives a grain from -noise to +noise, for example -40 to 40 when noise
        // is 40.
        seed = seed * 1664525u + 1013904223u;
        grain = static_cast<int>((seed >> 16) % (2 * noise + 1)) - noise;
      }
      // The clamp keeps a grained channel inside a byte: red 220 with grain +40 would be 260 and
      // becomes 255.
      p[0] = static_cast<guchar>(std::clamp(c.r + grain, 0, 255));
      p[1] = static_cast<guchar>(std::clamp(c.g + grain, 0, 255));
      p[2] = static_cast<guchar>(std::clamp(c.b + grain, 0, 255));
      if (alpha) p[3] = 128;
    }
  }
  g_autoptr(GError) error = nullptr;
  // Only success is reported; the GError is freed by g_autoptr and its message is dropped.
  return gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr) != FALSE;
}

// Binary mode and an explicit length let the bytes hold anything, a NUL or an empty string
// included.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reflected CRC-32 that PNG chunks carry, computed bit by bit without a table. Masking with 0u
// - (crc & 1u) applies the polynomial only when the low bit is set.
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// PNG stores its lengths, sizes and CRCs most significant byte first.
std::string BigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A chunk is its data length, then type and data, then the CRC of type and data. The type is part
// of the checksummed body, and the length field is not.
std::string PngChunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return BigEndian(static_cast<uint32_t>(data.size())) + body + BigEndian(Crc32(body));
}

// A complete, valid black-and-white PNG of width x height. Its pixel data shrink to a few
// kilobytes, but any decoder would need width x height x 4 bytes to decode it.
std::string HugePng(uint32_t width, uint32_t height) {
  // For width 10000 a row is 1 + 10007 / 8 = 1251 bytes, so 10000 rows give about 12.5 MB of zeros
  // before compression.
  const size_t rowBytes = 1 + (width + 7) / 8;  // filter byte, then one bit per pixel
  g_autoptr(GOutputStream) memory = g_memory_output_stream_new_resizable();
  // The highest zlib level squeezes the all-zero rows down to a few kilobytes.
  g_autoptr(GZlibCompressor) compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  g_autoptr(GOutputStream) zlib = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
  const std::string row(rowBytes, '\0');
  for (uint32_t y = 0; y < height; ++y) {
    // The rows are streamed one at a time, so the full uncompressed image never sits in memory
    // here. A failed write yields an empty string, which would then be written as an empty file.
    if (!g_output_stream_write_all(zlib, row.data(), row.size(), nullptr, nullptr, nullptr)) {
      return {};
    }
  }
  // Closing flushes the compressor's last block into the memory stream. The data below is complete
  // only after this.
  g_output_stream_close(zlib, nullptr, nullptr);
  const std::string compressed(
      static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory))),
      g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  // Width and height, then a bit depth of one, which matches the one bit per pixel that rowBytes
  // counts, followed by the remaining IHDR fields.
  const std::string header =
      BigEndian(width) + BigEndian(height) + std::string("\x01\x00\x00\x00\x00", 5);
  // The eight-byte PNG signature, then IHDR, one IDAT holding all the compressed rows, and an
  // empty IEND.
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) +
         PngChunk("IDAT", compressed) + PngChunk("IEND", "");
}

// The size of the JPEG the controller makes of a picture file.
size_t ExpectedJpegSize(const std::string& path) {
  // Runs the same load and encode the controller uses, so the size agrees with the one it
  // announces. An unloadable file gives 0, which the callers assert against.
  const LoadedPicture picture = LoadUploadPicture(path);
  if (picture.status != PictureLoadStatus::Loaded) return 0;
  return EncodeJpegHighestQuality(picture.image).size();
}

Rgb PixelOf(const RgbImage& image, int x, int y) {
  // Assumes three bytes per pixel packed row by row with no padding, and coordinates inside the
  // image.
  const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// The pattern at the centre of each quarter, within what JPEG at the highest quality changes.
::testing::AssertionResult ShowsThePattern(const RgbImage& image, int width, int height) {
  // A size mismatch is reported before any pixel is sampled, since sampling could otherwise read
  // past the pixel data.
  if (image.width != width || image.height != height) {
    return ::testing::AssertionFailure() << image.width << " x " << image.height;
  }
  // Samples sit at the centre of each quarter, far from the edges and the midlines, so JPEG
  // blurring at boundaries does not reach them.
  for (const int x : {width / 4, 3 * width / 4}) {
    for (const int y : {height / 4, 3 * height / 4}) {
      const Rgb want = PatternAt(x, y, width, height);
      const Rgb got = PixelOf(image, x, y);
      // A tolerance of 6 per channel absorbs highest-quality JPEG error but not a wrong quarter,
      // whose base colours differ by far more.
      if (std::abs(want.r - got.r) > 6 || std::abs(want.g - got.g) > 6 ||
          std::abs(want.b - got.b) > 6) {
        return ::testing::AssertionFailure()
               << "at " << x << "," << y << ": " << got.r << " " << got.g << " " << got.b
               << " instead of " << want.r << " " << want.g << " " << want.b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------
// Slots, texts and the writer

TEST(UploadSlotsTest, TenItemsWithTheirWireNumbers) {
  const std::span<const UploadSlot> slots = UploadSlots();
  // Ten entries: two named ones, then eight numbered slots.
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots[0].text, "Default Logo");
  EXPECT_EQ(slots[0].number, 1);
  EXPECT_EQ(slots[1].text, "BLANK");
  EXPECT_EQ(slots[1].number, 2);
  // The displayed slot number and the wire number differ by two: "Slot k" sits at index k + 1 and
  // is sent as k + 2, so "Slot 8" is index 9 and wire number 10.
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(slots[k + 1].text, "Slot " + std::to_string(k));
    EXPECT_EQ(slots[k + 1].number, k + 2);
  }
}

TEST(UploadTextsTest, FilterPlaceholderAndProgressLines) {
  const FileFilter filter = ParseFileFilter(kUploadFileFilter);
  EXPECT_EQ(filter.name, "Image Files (*.png, *.jpg)");
  // The filter's display name lists two patterns, but the parsed patterns also include *.jpeg.
  EXPECT_EQ(filter.patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg"}));
  // A filter string without a pattern part gives no patterns at all.
  EXPECT_TRUE(ParseFileFilter("All").patterns.empty());

  EXPECT_EQ(ReplacePlaceholder("Really %1 upload?", "Slot 8"), "Really Slot 8 upload?");
  // Every %1 is replaced, not just the first.
  EXPECT_EQ(ReplacePlaceholder("%1 and %1", "BLANK"), "BLANK and BLANK");
  EXPECT_EQ(ReplacePlaceholder("no mark", "x"), "no mark");

  EXPECT_EQ(ProgressSlotText(10), "Upload Slot 10");
  EXPECT_EQ(ProgressPercentText(0), "0%");
  // Percentages are truncated, not rounded: 99.9 shows as 99%, so 100% appears only when
  // everything has gone out.
  EXPECT_EQ(ProgressPercentText(99.9), "99%");
  EXPECT_EQ(ProgressPercentText(100), "100%");
}

TEST(WriteUploadBytesTest, PiecesOfAtMost64KiBWithThePercentageAfterEach) {
  const std::vector<uint8_t> bytes(300'000, 0xAB);
  UploadProgress progress;
  std::vector<size_t> pieces;
  std::vector<double> percentBefore;
  std::vector<uint8_t> received;
  // The write callback reads progress.percent before returning, so it records the value left by
  // the previous piece.
  const size_t sent = WriteUploadBytes(bytes, progress, [&](std::span<const uint8_t> piece) {
    pieces.push_back(piece.size());
    percentBefore.push_back(progress.percent.load());
    received.insert(received.end(), piece.begin(), piece.end());
    return static_cast<ssize_t>(piece.size());
  });
  EXPECT_EQ(sent, bytes.size());
  EXPECT_EQ(received, bytes);
  // 300000 bytes split into four full pieces of 65536 (262144) and a last one of 300000 - 262144 =
  // 37856.
  EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 65536, 65536, 37856}));
  // During the second write the percentage already covers the first piece: 65536 * 100 / 300000,
  // about 21.8.
  EXPECT_DOUBLE_EQ(percentBefore[1], 65536 * 100.0 / 300'000);
  EXPECT_DOUBLE_EQ(progress.percent.load(), 100.0);
  EXPECT_TRUE(progress.finished.load());
  EXPECT_FALSE(progress.failed.load());
}

TEST(WriteUploadBytesTest, ShortWritesGoOnWhereTheyStopped) {
  std::vector<uint8_t> bytes(100'000);
  // A byte pattern that varies with position, so bytes repeated or skipped on resume would show up
  // in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  UploadProgress progress;
  std::vector<uint8_t> received;
  WriteUploadBytes(bytes, progress, [&](std::span<const uint8_t> piece) {
    // Each call accepts at most 1000 bytes, so 100000 bytes need 100 calls. The received bytes
    // match only if every call resumes at the offset where the last one stopped.
    const size_t taken = std::min<size_t>(piece.size(), 1000);
    received.insert(received.end(), piece.begin(), piece.begin() + taken);
    return static_cast<ssize_t>(taken);
  });
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(progress.bytesSent.load(), bytes.size());
}

TEST(WriteUploadBytesTest, FailedWriteEndsTheWriterAndSaysSo) {
  const std::vector<uint8_t> bytes(300'000);
  UploadProgress progress;
  int calls = 0;
  const size_t sent = WriteUploadBytes(bytes, progress, [&](std::span<const uint8_t> piece) {
    // The first two writes succeed in full and the third returns -1. No further call may follow,
    // and only the two full pieces count as sent.
    return ++calls < 3 ? static_cast<ssize_t>(piece.size()) : ssize_t{-1};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sent, 2 * kUploadPieceSize);
  EXPECT_TRUE(progress.finished.load());
  EXPECT_TRUE(progress.failed.load());
  // After a failure, finished and failed are both set and the percentage stays below 100.
  EXPECT_LT(progress.percent.load(), 100.0);
}

// ---------------------------------------------------------------------------------------
// Picture files

class PictureFilesTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory through the TempDir member.
  std::string Path(std::string_view name) { return dir_.path() + "/" + std::string(name); }
  TempDir dir_;
};

TEST_F(PictureFilesTest, EachKindOfFileGivesItsOutcome) {
  ASSERT_TRUE(SavePattern(Path("pattern.png"), 64, 48, "png"));
  ASSERT_TRUE(SavePattern(Path("pattern.jpg"), 64, 48, "jpeg"));
  ASSERT_TRUE(SavePattern(Path("png-named.jpg"), 64, 48, "png"));
  // One pixel over the largest accepted size in each direction: 3841 wide or 2161 high is refused,
  // while 3840 x 2160 is accepted.
  ASSERT_TRUE(SavePattern(Path("too-wide.png"), 3841, 2000, "png"));
  ASSERT_TRUE(SavePattern(Path("too-high.png"), 100, 2161, "png"));
  ASSERT_TRUE(SavePattern(Path("largest.png"), 3840, 2160, "png"));
  ASSERT_TRUE(SavePattern(Path("noisy.png"), 640, 480, "png", 40));
  const std::string png = ReadFile(Path("noisy.png"));
  // Half of a valid PNG: the header reads but the pixel data end early, which counts as
  // unreadable, not as too large.
  WriteFile(Path("truncated.png"), std::string_view(png).substr(0, png.size() / 2));
  // A small, well-formed file whose header declares 10000 x 10000. Decoding it would take
  // 400,000,000 bytes at four per pixel, and the expected outcome is TooLarge.
  WriteFile(Path("huge.png"), HugePng(10000, 10000));
  WriteFile(Path("text.png"), "this is not a picture\n");
  WriteFile(Path("empty.png"), "");

  const std::map<std::string, PictureLoadStatus> cases = {
      {"pattern.png", PictureLoadStatus::Loaded},
      {"pattern.jpg", PictureLoadStatus::Loaded},
      {"png-named.jpg", PictureLoadStatus::Loaded},
      {"largest.png", PictureLoadStatus::Loaded},
      {"too-wide.png", PictureLoadStatus::TooLarge},
      {"too-high.png", PictureLoadStatus::TooLarge},
      {"huge.png", PictureLoadStatus::TooLarge},
      {"truncated.png", PictureLoadStatus::Unreadable},
      {"text.png", PictureLoadStatus::Unreadable},
      {"empty.png", PictureLoadStatus::Unreadable},
      {"missing.png", PictureLoadStatus::Unreadable},
  };
  // The status comes from what the file holds, not from its extension: a PNG named .jpg loads, and
  // a .png holding text is unreadable.
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(LoadUploadPicture(Path(name)).status, status) << name;
  }
  const LoadedPicture loaded = LoadUploadPicture(Path("png-named.jpg"));
  // The PNG behind a .jpg name must also decode to the right pixels, not just report Loaded.
  EXPECT_TRUE(ShowsThePattern(loaded.image, 64, 48));
}

TEST_F(PictureFilesTest, EncodedJpegDecodesToThePicture) {
  ASSERT_TRUE(SavePattern(Path("pattern.png"), 320, 200, "png"));
  const LoadedPicture picture = LoadUploadPicture(Path("pattern.png"));
  ASSERT_EQ(picture.status, PictureLoadStatus::Loaded);
  const std::vector<uint8_t> jpeg = EncodeJpegHighestQuality(picture.image);
  ASSERT_FALSE(jpeg.empty());
  const std::optional<RgbImage> decoded = DecodeJpeg(jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(ShowsThePattern(*decoded, 320, 200));
  // An empty image encodes to no bytes at all, and the flow's callers can treat that as a failure.
  EXPECT_TRUE(EncodeJpegHighestQuality(RgbImage{}).empty());
}

TEST_F(PictureFilesTest, TransparentPartsComeOutBlack) {
  // Every pixel is saved with alpha 128, about half opaque.
  ASSERT_TRUE(SavePattern(Path("half.png"), 40, 40, "png", 0, true));
  const LoadedPicture picture = LoadUploadPicture(Path("half.png"));
  ASSERT_EQ(picture.status, PictureLoadStatus::Loaded);
  const Rgb got = PixelOf(picture.image, 10, 10);
  const Rgb want = PatternAt(10, 10, 40, 40);
  // The loader blends the picture over black, so each channel comes out at about half: red 220
  // becomes about 110, within 1.
  EXPECT_NEAR(got.r, want.r / 2, 1);
  EXPECT_NEAR(got.g, want.g / 2, 1);
  EXPECT_NEAR(got.b, want.b / 2, 1);
}

TEST(FileHasContentTest, RegularNonEmptyFilesOnly) {
  const TempDir dir;
  WriteFile(dir.path() + "/one", "x");
  WriteFile(dir.path() + "/none", "");
  EXPECT_TRUE(FileHasContent(dir.path() + "/one"));
  EXPECT_FALSE(FileHasContent(dir.path() + "/none"));
  EXPECT_FALSE(FileHasContent(dir.path() + "/missing"));
  // A directory exists but is not a regular file, so it counts as having no content.
  EXPECT_FALSE(FileHasContent(dir.path()));
}

// ---------------------------------------------------------------------------------------
// The media upload window's behaviour

class UploadWindowModelTest : public ::testing::Test {
 protected:
  // The default language file's texts for the keys the window uses.
  static std::string Texts(int selector, std::string_view key) {
    // These four keys replace the language file's texts for the window, so the box titles and
    // questions below are known strings. Every other key falls back to KeyText.
    static const std::map<std::string_view, std::string_view> texts = {
        {"MU_Window", "Media Upload"},
        {"MU_Window_Clean", "Media Slot Clear"},
        {"MU_Upload_Really", "Really %1 upload?"},
        {"MU_Clear_Really", "Really clear %1?"},
    };
    const auto found = texts.find(key);
    return found != texts.end() ? std::string(found->second) : KeyText(selector, key);
  }

  FakeClock clock;
  ManualScheduler scheduler{clock};
  FakeControllerUi ui;
  ProgramConfig config = StartupConfig(Program::Controller);
  // The session runs on a fake clock with a manual scheduler, so time moves only when a test
  // advances it.
  ControllerSession session{ui, Texts, scheduler, config};
  UploadWindowModel model{session};
};

TEST_F(UploadWindowModelTest, UploadButtonIsEnabledExactlyWhenAFileIsChosen) {
  EXPECT_TRUE(model.SelectEnabled());
  EXPECT_FALSE(model.UploadEnabled());
  EXPECT_EQ(model.SelectedIndex(), 0u);
  model.FileChosen("/pictures/logo.png");
  EXPECT_TRUE(model.UploadEnabled());
  // An empty path, as a cancelled file chooser gives it, clears the choice and disables Upload
  // again.
  model.FileChosen("");  // cancelled
  EXPECT_FALSE(model.UploadEnabled());
  EXPECT_FALSE(model.Finished());
}

TEST_F(UploadWindowModelTest, UploadWithoutAFileAsksForOne) {
  model.UploadPressed();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Error");
  // Without a file, Upload only warns and leaves the window open.
  EXPECT_EQ(ui.boxes[0].text, "Please open a upload file or close window!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxWarning);
  EXPECT_FALSE(model.Finished());
}

TEST_F(UploadWindowModelTest, UploadAnsweredYesEndsWithSlotAndFile) {
  // Index 9 is shown as "Slot 8" in the question and ends with wire slot 10.
  model.SelectSlot(9);
  model.FileChosen("/pictures/my logo.png");
  // The fake UI answers the yes/no boxes in order from this list.
  ui.yesNoAnswers = {kBoxAnswerYes};
  model.UploadPressed();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Media Upload");
  EXPECT_EQ(ui.boxes[0].text, "Really Slot 8 upload?");
  EXPECT_EQ(ui.boxes[0].flags, kBoxYesNo | kBoxWarning);
  ASSERT_TRUE(model.Finished());
  EXPECT_EQ(model.Result().action, UploadWindowResult::Action::Upload);
  EXPECT_EQ(model.Result().slot, 10);
  EXPECT_EQ(model.Result().path, "/pictures/my logo.png");
}

TEST_F(UploadWindowModelTest, UploadAnsweredNoForgetsTheFileAndEndsWithNothing) {
  model.FileChosen("/pictures/logo.png");
  ui.yesNoAnswers = {kBoxAnswerNo};
  model.UploadPressed();
  ASSERT_TRUE(model.Finished());
  EXPECT_EQ(model.Result().action, UploadWindowResult::Action::None);
  // Answering No ends the window with no action and also forgets the chosen file.
  EXPECT_TRUE(model.File().empty());
}

TEST_F(UploadWindowModelTest, ResetAnsweredYesEndsWithTheSlot) {
  model.SelectSlot(1);
  ui.yesNoAnswers = {kBoxAnswerYes};
  // Runs while the box is open: both buttons must be disabled during the question.
  ui.onBox = [this] {
    EXPECT_FALSE(model.SelectEnabled());
    EXPECT_FALSE(model.UploadEnabled());
  };
  model.ResetPressed();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller Media Slot Clear");
  // Index 1 is BLANK, and it ends with wire slot 2.
  EXPECT_EQ(ui.boxes[0].text, "Really clear BLANK?");
  EXPECT_EQ(ui.boxes[0].flags, kBoxYesNo | kBoxWarning);
  ASSERT_TRUE(model.Finished());
  EXPECT_EQ(model.Result().action, UploadWindowResult::Action::Reset);
  EXPECT_EQ(model.Result().slot, 2);
}

TEST_F(UploadWindowModelTest, ResetAnsweredNoEnablesSelectOnly) {
  model.FileChosen("/pictures/logo.png");
  ui.yesNoAnswers = {kBoxAnswerNo};
  model.ResetPressed();
  EXPECT_FALSE(model.Finished());
  // After a declined reset, Select is enabled again but Upload stays off even though a file had
  // been chosen before.
  EXPECT_TRUE(model.SelectEnabled());
  EXPECT_FALSE(model.UploadEnabled());
}

TEST_F(UploadWindowModelTest, CloseEndsWithNothingAndSlotsOutsideTheListAreIgnored) {
  // Index 10 is one past the ten slots, so the selection stays at 0.
  model.SelectSlot(10);
  EXPECT_EQ(model.SelectedIndex(), 0u);
  model.Closed();
  ASSERT_TRUE(model.Finished());
  EXPECT_EQ(model.Result().action, UploadWindowResult::Action::None);
}

// ---------------------------------------------------------------------------------------
// The dialog loop and the upload steps against the in-memory server

class MediaUploadTest : public SubWindowFixture {
 protected:
  void SetUp() override {
    // Each test starts with the sub-windows in place and a connected session.
    StartWithSubWindows();
    Connect();
  }
  std::string Path(std::string_view name) { return dir_.path() + "/" + std::string(name); }
  void OpenMediaUpload() { actions->OnMenu(menu_item::kMediaUpload); }
  // Announces `path` for `slot` through the window and checks the announcement.
  size_t Announce(int slot, const std::string& path) {
    // The expected size is computed first, so the announcement can be checked byte for byte
    // against "250#1#slot#size".
    const size_t size = ExpectedJpegSize(path);
    EXPECT_GT(size, 0u);
    // The scripted view returns this result on its next run; once the results run out, the window
    // presumably ends without an action.
    uploadView.results = {ScriptedUploadView::Upload(slot, path)};
    OpenMediaUpload();
    ExpectSent("250#1#" + std::to_string(slot) + "#" + std::to_string(size));
    return size;
  }

  TempDir dir_;
};

TEST_F(MediaUploadTest, Slot8AnnouncesSlotTenWithTheJpegSizeAndNothingElse) {
  ASSERT_TRUE(SavePattern(Path("full-hd.png"), 1920, 1080, "png"));
  // Wire slot 10 is the one the list shows as "Slot 8".
  Announce(10, Path("full-hd.png"));
  EXPECT_EQ(uploadView.runs, 1);
  EXPECT_TRUE(subs.Upload().Pending());
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_TRUE(ui.boxes.empty());
  // Only the announcement goes out: the data wait for the server's "250#2".
  ExpectNothingSent();
  // A server that never answers leaves the timers running.
  scheduler.Advance(10'000);
  EXPECT_TRUE(actions->OnTimer(MainTimer::Preview));
}

TEST_F(MediaUploadTest, ResetOfBlankSendsTheSlotAndTheWindowComesBack) {
  uploadView.results = {ScriptedUploadView::Reset(2)};
  OpenMediaUpload();
  // A reset sends only "250#10#" and the wire slot, and the window then opens a second time.
  ExpectSent("250#10#2");
  EXPECT_EQ(uploadView.runs, 2);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(MediaUploadTest, TooLargePictureIsRefusedAndTheWindowComesBack) {
  ASSERT_TRUE(SavePattern(Path("too-wide.png"), 3841, 2000, "png"));
  // This ready reply comes without an announcement. It sets busy at once, and the refused picture
  // must clear it through the dialog's end.
  Receive("250#2#100");  // a ready from the server holds the timers; the refusal frees them
  ASSERT_TRUE(session->Upload().Busy());
  uploadView.results = {ScriptedUploadView::Upload(1, Path("too-wide.png"))};
  OpenMediaUpload();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("MU_Error_over4k"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  EXPECT_EQ(uploadView.runs, 2);
  // The refusal clears busy without any data step, so the timers are not left held.
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_FALSE(subs.Upload().Pending());
  ExpectNothingSent();
}

TEST_F(MediaUploadTest, BadFilesGiveAClearMessageAndSendNothing) {
  ASSERT_TRUE(SavePattern(Path("noisy.png"), 640, 480, "png", 40));
  const std::string png = ReadFile(Path("noisy.png"));
  WriteFile(Path("truncated.png"), std::string_view(png).substr(0, png.size() / 2));
  WriteFile(Path("notes.png"), "shopping list\n");
  WriteFile(Path("empty.png"), "");
  WriteFile(Path("huge.png"), HugePng(10000, 10000));
  struct Case {
    std::string name;
    std::string text;
    int runs;  // the window comes back for files that are gone, empty or too large
  };
  // The same message covers unreadable, empty and missing files; only the too-large case has its
  // own text.
  const Case cases[] = {
      {"notes.png", "ERROR: Can't read image!", 1},
      {"truncated.png", "ERROR: Can't read image!", 1},
      {"empty.png", "ERROR: Can't read image!", 2},
      {"deleted.png", "ERROR: Can't read image!", 2},
      {"huge.png", MessageText("MU_Error_over4k"), 2},
  };
  for (const Case& c : cases) {
    // The recorded boxes and the run count are reset each round, so each case is judged on its
    // own.
    ui.boxes.clear();
    uploadView.runs = 0;
    uploadView.results = {ScriptedUploadView::Upload(1, Path(c.name))};
    OpenMediaUpload();
    ASSERT_EQ(ui.boxes.size(), 1u) << c.name;
    EXPECT_EQ(ui.boxes[0].text, c.text) << c.name;
    EXPECT_EQ(ui.boxes[0].flags, kBoxError) << c.name;
    EXPECT_EQ(uploadView.runs, c.runs) << c.name;
    EXPECT_FALSE(subs.Upload().Pending()) << c.name;
  }
  ExpectNothingSent();
}

TEST_F(MediaUploadTest, PngNamedJpgAndOddPathsAreAnnounced) {
  ASSERT_TRUE(SavePattern(Path("really-a-png.jpg"), 200, 100, "png"));
  Announce(3, Path("really-a-png.jpg"));
  // A directory name with spaces and non-ASCII letters, and below it a file name with quotes and a
  // shell variable. The path must reach the loader unchanged.
  ASSERT_EQ(mkdir(Path("Bilder für die Tür").c_str(), 0700), 0);
  const std::string odd = Path("Bilder für die Tür/Logo \"groß\" $HOME.png");
  ASSERT_TRUE(SavePattern(odd, 200, 100, "png"));
  Announce(4, odd);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(MediaUploadTest, WindowThatCannotOpenSaysSo) {
  // The scripted view fails to open, and the model reports that in an error box.
  uploadView.opens = false;
  OpenMediaUpload();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "ERROR: Can't create media upload window!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
}

TEST_F(MediaUploadTest, SmallPictureGoesOutInOneWriteAndIsConfirmed) {
  ASSERT_TRUE(SavePattern(Path("tiny.png"), 8, 8, "png"));
  const size_t size = Announce(1, Path("tiny.png"));
  // At or below kSingleWriteLimit the bytes go out in one write with no progress window.
  ASSERT_LE(size, kSingleWriteLimit);
  Receive("250#2#" + std::to_string(size));
  EXPECT_TRUE(session->Upload().Busy());
  // Between "250#2" and the end of the upload the main window's timers do nothing.
  EXPECT_FALSE(actions->OnTimer(MainTimer::Preview));  // the timers wait
  // The data step runs only once the scheduler reaches kUploadDataDelayMs after the ready reply.
  scheduler.Advance(kUploadDataDelayMs);
  ExpectSent("250#3#1");
  // The raw bytes after "250#3#1" are exactly the JPEG that was announced.
  EXPECT_EQ(server->RawBytes().size(), size);
  EXPECT_TRUE(progressView.slots.empty());
  Receive("250#4#" + std::to_string(size) + "#1");
  ASSERT_EQ(ui.boxes.size(), 1u);
  // The success box has an empty title, as UploadFlow shows it.
  EXPECT_EQ(ui.boxes[0].title, "");
  EXPECT_EQ(ui.boxes[0].text, "Erfolgreich!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxOk);
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_FALSE(subs.Upload().Pending());
  // The confirmation came in time; the time-out no longer does anything.
  scheduler.Advance(kUploadConfirmTimeoutMs);
  EXPECT_EQ(ui.boxes.size(), 1u);
}

TEST_F(MediaUploadTest, LargePictureGoesThroughTheProgressWindowInPieces) {
  ASSERT_TRUE(SavePattern(Path("grain.png"), 1024, 768, "png", 30));
  const size_t size = Announce(3, Path("grain.png"));
  // More than four pieces, so the progress window sees several updates.
  ASSERT_GT(size, 4 * kUploadPieceSize);
  Receive("250#2#" + std::to_string(size));
  scheduler.Advance(kUploadDataDelayMs);
  ExpectSent("250#3#3");
  EXPECT_EQ(server->RawBytes().size(), size);
  // The progress window opens once, for wire slot 3.
  EXPECT_EQ(progressView.slots, std::vector<int>{3});
  EXPECT_FALSE(progressView.endedFailed);
  ASSERT_FALSE(progressView.seen.empty());
  EXPECT_DOUBLE_EQ(progressView.seen.back(), 100.0);
  // Progress must only rise, and it ends at exactly 100.
  EXPECT_TRUE(std::is_sorted(progressView.seen.begin(), progressView.seen.end()));
  // The window waits for the server's answer and closes on the confirmation.
  EXPECT_TRUE(progressView.open);
  EXPECT_TRUE(ui.boxes.empty());
  Receive("250#4#" + std::to_string(size) + "#3");
  // On the confirmation the window records one successful outcome and closes.
  EXPECT_EQ(progressView.outcomes, std::vector<bool>{true});
  EXPECT_FALSE(progressView.open);
  EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), 1u);
}

// A refused and an unconfirmed picture each end with the failure said where the operator
// looks: in the progress window while it is open, in a box otherwise.
struct FailureCase {
  std::string name;
  bool large;          // goes through the progress window
  bool closedAtOnce;   // the operator closed the progress window before the answer
  bool refused;        // "250#0"; otherwise no answer at all
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UploadFailureTest : public MediaUploadTest,
                          public testing::WithParamInterface<FailureCase> {};

TEST_P(UploadFailureTest, FailureIsSaidOnceAndTheUploadEnds) {
  const FailureCase& c = GetParam();
  // With grain 30, 320 x 240 encodes above kSingleWriteLimit and 8 x 8 below it. The assertion on
  // the next lines makes sure of that.
  ASSERT_TRUE(SavePattern(Path("picture.png"), c.large ? 320 : 8, c.large ? 240 : 8, "png", 30));
  // The fake progress window can close itself as soon as it opens, as if the operator shut it
  // before the answer.
  progressView.closesAtOnce = c.closedAtOnce;
  const size_t size = Announce(1, Path("picture.png"));
  ASSERT_EQ(size > kSingleWriteLimit, c.large);
  Receive("250#2#" + std::to_string(size));
  scheduler.Advance(kUploadDataDelayMs);
  ExpectSent("250#3#1");
  EXPECT_TRUE(ui.boxes.empty());
  if (c.refused) {
    Receive("250#0");
  } else {
    // The time-out is armed when the data step ends. One millisecond before it runs out the upload
    // is still busy, and the last millisecond ends it.
    scheduler.Advance(kUploadConfirmTimeoutMs - 1);
    EXPECT_TRUE(session->Upload().Busy());
    EXPECT_TRUE(progressView.outcomes.empty());
    scheduler.Advance(1);
  }
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_FALSE(subs.Upload().Pending());
  EXPECT_TRUE(actions->OnTimer(MainTimer::Preview));  // the timers work again
  // The failure shows in the progress window only when one was used and still open; every other
  // case shows a single error box.
  const bool inWindow = c.large && !c.closedAtOnce;
  EXPECT_EQ(progressView.outcomes, inWindow ? std::vector<bool>{false} : std::vector<bool>{});
  EXPECT_EQ(progressView.open, inWindow);  // the failure stays shown until closed
  EXPECT_EQ(ui.CountBoxes(kUploadFailedText), inWindow ? 0u : 1u);
  EXPECT_EQ(ui.boxes.size(), inWindow ? 0u : 1u);
  if (!inWindow) {
    EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  }
  // A late answer changes nothing and says nothing more.
  Receive(c.refused ? "250#0" : "250#4#" + std::to_string(size) + "#1");
  scheduler.Advance(kUploadConfirmTimeoutMs);
  EXPECT_EQ(ui.boxes.size(), inWindow ? 0u : 1u);
  EXPECT_EQ(progressView.outcomes.size(), inWindow ? 1u : 0u);
}

// Six cases: small and large pictures, refused and unconfirmed, and both large cases again with
// the window closed early.
INSTANTIATE_TEST_SUITE_P(
    RefusedOrUnconfirmed, UploadFailureTest,
    testing::Values(FailureCase{"SmallRefused", false, false, true},
                    FailureCase{"SmallUnconfirmed", false, false, false},
                    FailureCase{"LargeRefused", true, false, true},
                    FailureCase{"LargeUnconfirmed", true, false, false},
                    FailureCase{"LargeRefusedAfterTheWindowClosed", true, true, true},
                    FailureCase{"LargeUnconfirmedAfterTheWindowClosed", true, true, false}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(MediaUploadTest, RefusedAnnouncementIsSaidInABox) {
  ASSERT_TRUE(SavePattern(Path("tiny.png"), 8, 8, "png"));
  Announce(1, Path("tiny.png"));
  // A refusal straight after the announcement, before any ready, still releases the pending upload
  // and says so in a box.
  Receive("250#0");
  EXPECT_FALSE(subs.Upload().Pending());
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_EQ(ui.CountBoxes(kUploadFailedText), 1u);
  // No data step ran, so no progress window was opened.
  EXPECT_TRUE(progressView.slots.empty());
}

// While a box is open no reply is read. A confirmation that came meanwhile still counts when
// the box closes, however long it was open.
TEST_F(MediaUploadTest, ConfirmationWaitingBehindAnOpenBoxIsHonoured) {
  ASSERT_TRUE(SavePattern(Path("tiny.png"), 8, 8, "png"));
  const size_t size = Announce(1, Path("tiny.png"));
  Receive("250#2#" + std::to_string(size));
  scheduler.Advance(kUploadDataDelayMs);
  ExpectSent("250#3#1");
  // The reply is queued on the connection but not read, as it would be while a box is open.
  ASSERT_TRUE(server->Reply("250#4#" + std::to_string(size) + "#1"));
  ASSERT_EQ(session->CommandConnection().ReplyWaiting(), ReplyState::DataWaiting);
  // Each time the time-out comes due it finds a reply waiting and re-arms itself every
  // kUploadConfirmRecheckMs, so even three full time-outs do not fail the upload.
  scheduler.Advance(kUploadConfirmTimeoutMs * 3);  // the box stays open a long time
  EXPECT_TRUE(subs.Upload().Pending());
  EXPECT_TRUE(ui.boxes.empty());
  // Reading the one waiting reply delivers the confirmation: success is shown and no failure at
  // all.
  ASSERT_EQ(PumpOne(), PumpResult::Handled);  // the box closed; the reply is read
  EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), 1u);
  EXPECT_EQ(ui.CountBoxes(kUploadFailedText), 0u);
  EXPECT_FALSE(session->Upload().Busy());
  // After the confirmation the re-checking time-out is gone, so later time adds no box.
  scheduler.Advance(kUploadConfirmTimeoutMs);
  EXPECT_EQ(ui.boxes.size(), 1u);
}

TEST_F(MediaUploadTest, ProgressWindowThatCannotOpenSaysSoAndTheBytesStillGo) {
  ASSERT_TRUE(SavePattern(Path("grain.png"), 320, 240, "png", 30));
  const size_t size = Announce(1, Path("grain.png"));
  ASSERT_GT(size, kSingleWriteLimit);
  // Only the progress window fails to open; the data step still sends every byte, and success
  // follows the confirmation.
  progressView.opens = false;
  Receive("250#2#" + std::to_string(size));
  scheduler.Advance(kUploadDataDelayMs);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, " ERROR");
  EXPECT_EQ(ui.boxes[0].text, "ERROR: Can't create  upload window!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  Receive("250#4#" + std::to_string(size) + "#1");
  EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), 1u);
}

TEST_F(MediaUploadTest, ReadyWithoutAnAnnouncementSendsNothingAndWakesTheTimers) {
  // A ready reply with nothing announced sets busy. The data step then finds nothing to send and
  // ends the upload, which clears busy again.
  Receive("250#2#100");
  scheduler.Advance(kUploadDataDelayMs);
  EXPECT_FALSE(session->Upload().Busy());
  ExpectNothingSent();
}

// ---------------------------------------------------------------------------------------
// Against a real server

class RealServerUploadTest : public SubWindowFixture {
 protected:
  void SetUp() override {
    // Without a configured server binary the whole suite is skipped, not failed.
    if (RealServer::Binary().empty()) GTEST_SKIP() << "TAVO_SERVER_BINARY not set";
    // An empty string means the server started.
    ASSERT_EQ(realServer_.StartOnFreePort(), "");
    MakeController(realServer_.Port());
    UseSubWindows();
    ASSERT_TRUE(session->Connect(kHost));
  }

  std::string Path(std::string_view name) { return dir_.path() + "/" + std::string(name); }

  // Reads and handles replies until `done` holds; each idle moment lets the scheduler's time
  // go on (the data step runs 20 ms after "250#2") unless `advance` is false.
  template <typename Done>
  bool PumpUntil(Done done, bool advance = true) {
    // Real time bounds the loop at 20 s, and a lost connection stops it at once; either way the
    // result is false.
    const int64_t deadline = SystemClock().NowMs() + 20'000;
    while (!done()) {
      if (SystemClock().NowMs() >= deadline || !session->Connected()) return false;
      Connection& command = session->CommandConnection();
      if (command.ReplyWaiting() == ReplyState::DataWaiting) {
        // Each reply read is recorded and then handled, and the loop goes straight back to look
        // for another one.
        if (const std::optional<std::string> line = command.ReadReplyLine({})) {
          replies.push_back(*line);
          actions->HandleReply(*line);
          continue;
        }
      }
      pollfd entry{command.WatchFd(), POLLIN, 0};
      // When 50 ms pass with nothing to read, the scheduler moves on by kUploadDataDelayMs, which
      // lets a due data step run. With advance false it stays put, so the data step waits.
      if (poll(&entry, 1, 50) == 0 && advance) scheduler.Advance(kUploadDataDelayMs);
    }
    return true;
  }

  // The first reply that starts with `prefix`, or empty.
  std::string Reply(std::string_view prefix) const {
    // The replies are searched in arrival order, so a repeated prefix returns its earliest line.
    for (const std::string& line : replies) {
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }

  // Uploads `path` into `slot` through the window and waits for the server's confirmation.
  void UploadAndConfirm(int slot, const std::string& path) {
    const size_t size = ExpectedJpegSize(path);
    ASSERT_GT(size, 0u);
    // Replies from earlier uploads are cleared, so the checks below see only this one.
    replies.clear();
    // Success boxes are counted relative to earlier uploads in the same test.
    const size_t boxes = ui.CountBoxes("Erfolgreich!");
    uploadView.results = {ScriptedUploadView::Upload(slot, path)};
    actions->OnMenu(menu_item::kMediaUpload);
    ASSERT_TRUE(PumpUntil([&] { return !Reply("250#4#").empty(); })) << path;
    EXPECT_EQ(Reply("250#2#"), "250#2#" + std::to_string(size));
    // The server confirms with the announced size and the wire slot.
    EXPECT_EQ(Reply("250#4#"), "250#4#" + std::to_string(size) + "#" + std::to_string(slot));
    EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), boxes + 1);
    EXPECT_FALSE(session->Upload().Busy());
    EXPECT_FALSE(subs.Upload().Pending());
  }

  RealServer realServer_;
  TempDir dir_;
  std::vector<std::string> replies;
};

TEST_F(RealServerUploadTest, Slot8AnnouncesSlotTenWithTheJpegSize) {
  ASSERT_TRUE(SavePattern(Path("full-hd.png"), 1920, 1080, "png"));
  const size_t size = ExpectedJpegSize(Path("full-hd.png"));
  uploadView.results = {ScriptedUploadView::Upload(10, Path("full-hd.png"))};
  actions->OnMenu(menu_item::kMediaUpload);
  // Announced, and nothing more until the server answers.
  EXPECT_TRUE(subs.Upload().Pending());
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_TRUE(progressView.slots.empty());
  // With advance false, the ready reply is seen and handled but the data step does not run yet.
  // The progress window stays unopened until the next pump.
  ASSERT_TRUE(PumpUntil([&] { return !Reply("250#2#").empty(); }, false));
  EXPECT_EQ(Reply("250#2#"), "250#2#" + std::to_string(size));
  ASSERT_TRUE(PumpUntil([&] { return !Reply("250#4#").empty(); }));
  EXPECT_EQ(Reply("250#4#"), "250#4#" + std::to_string(size) + "#10");
  EXPECT_EQ(progressView.slots, std::vector<int>{10});
  EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), 1u);
}

TEST_F(RealServerUploadTest, DefaultLogoIsStoredAsTheSamePicture) {
  ASSERT_TRUE(SavePattern(Path("logo.png"), 1920, 1080, "png"));
  UploadAndConfirm(1, Path("logo.png"));
  // Wire slot 1 is stored by the server as startup.jpg in its data directory.
  const std::string stored = realServer_.DataDirectory() + "/startup.jpg";
  std::optional<RgbImage> picture;
  const int64_t deadline = SystemClock().NowMs() + 10'000;
  // The stored file is read again every 20 ms until it decodes to the pattern, or until 10 s have
  // passed.
  while (SystemClock().NowMs() < deadline) {
    const std::string bytes = ReadFile(stored);
    picture = DecodeJpeg(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (picture && ShowsThePattern(*picture, 1920, 1080)) break;
    usleep(20'000);
  }
  ASSERT_TRUE(picture) << stored;
  EXPECT_TRUE(ShowsThePattern(*picture, 1920, 1080));
}

TEST_F(RealServerUploadTest, PngNamedJpgAndAPathWithSpacesAndUmlautsUpload) {
  ASSERT_TRUE(SavePattern(Path("really-a-png.jpg"), 640, 360, "png"));
  UploadAndConfirm(3, Path("really-a-png.jpg"));
  ASSERT_EQ(mkdir(Path("Bilder für die Tür").c_str(), 0700), 0);
  // Spaces, umlauts, an en dash and a "$1" that must not be expanded.
  const std::string odd = Path("Bilder für die Tür/Logo – groß $1.png");
  ASSERT_TRUE(SavePattern(odd, 640, 360, "png"));
  UploadAndConfirm(4, odd);
}

TEST_F(RealServerUploadTest, TooLargePictureIsNeverAnnounced) {
  ASSERT_TRUE(SavePattern(Path("too-wide.png"), 3841, 2000, "png"));
  uploadView.results = {ScriptedUploadView::Upload(1, Path("too-wide.png"))};
  actions->OnMenu(menu_item::kMediaUpload);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("MU_Error_over4k"));
  // The window opens again after the refusal, just as it does against the in-memory server.
  EXPECT_EQ(uploadView.runs, 2);
  // Had anything been announced, its answer would come before this one.
  ASSERT_TRUE(session->Send("253#1"));
  // Without advance no data step can run. The first reply that arrives must be the answer to
  // "253#1".
  ASSERT_TRUE(PumpUntil([&] { return !replies.empty(); }, false));
  EXPECT_EQ(replies[0], "253#1#23");
}

TEST_F(RealServerUploadTest, ResetOfBlankIsAnsweredOk) {
  uploadView.results = {ScriptedUploadView::Reset(2)};
  actions->OnMenu(menu_item::kMediaUpload);
  EXPECT_EQ(uploadView.runs, 2);
  ASSERT_TRUE(PumpUntil([&] { return !replies.empty(); }, false));
  // The server answers a reset with a bare "OK".
  EXPECT_EQ(replies[0], "OK");
  EXPECT_TRUE(ui.boxes.empty());  // "OK" is no incorrect command
}

TEST_F(RealServerUploadTest, ServerGoneMidUploadLeavesTheControllerUsable) {
  ASSERT_TRUE(SavePattern(Path("grain.png"), 1920, 1080, "png", 30));
  uploadView.results = {ScriptedUploadView::Upload(1, Path("grain.png"))};
  actions->OnMenu(menu_item::kMediaUpload);
  // The server is ready for the bytes; then it goes away before they are out.
  ASSERT_TRUE(PumpUntil([&] { return session->Upload().Busy(); }, false));
  realServer_.Kill();
  // The data step now writes to a dead server. The progress window records the failure, and the
  // upload ends with busy cleared.
  scheduler.Advance(kUploadDataDelayMs);
  EXPECT_EQ(progressView.slots, std::vector<int>{1});
  EXPECT_TRUE(progressView.endedFailed);
  EXPECT_FALSE(session->Upload().Busy());
  EXPECT_FALSE(subs.Upload().Pending());
  EXPECT_EQ(ui.CountBoxes("Erfolgreich!"), 0u);
  EXPECT_TRUE(actions->OnTimer(MainTimer::Preview));  // the timers work again

  // The next action works: back on a server, a countdown starts and is reported.
  ASSERT_EQ(realServer_.Start(realServer_.Port()), "");
  // The old session is dropped through the menu before a new connection is made to the restarted
  // server.
  actions->OnMenu(menu_item::kDisconnect);
  ASSERT_TRUE(session->Connect(kHost));
  actions->OnGadget(Gadget::Countdown5);
  // One poll tick sends the countdown query; the reply is then pumped until the state shows the
  // countdown running.
  actions->OnTimer(MainTimer::CountdownPoll);
  EXPECT_TRUE(PumpUntil([&] { return session->State().countdownActive == 1; }, false));
}

}  // namespace
