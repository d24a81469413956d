/*
 * Checks LoadPictures, DecodePicture and BlackPicture against solid-colour JPEGs made with
 * TurboJPEG, and checks how the built-in start-up picture and its marker are stored. The helpers
 * read pixels straight from RGB24 surfaces, where each 32-bit word holds red in bits 16 to 23,
 * green in bits 8 to 15 and blue in bits 0 to 7. The tests cover default sources, stored files,
 * missing, empty and unusable files, a reset back to defaults, the side limit, fitting to the
 * frame, and truncation.
 */
#include "server/pictures.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "resources/startup_picture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

struct Rgb {
  int r, g, b;
};

// A JPEG of one color, made the way a controller's upload would be.
std::vector<uint8_t> SolidJpeg(int width, int height, Rgb color) {
  // Three bytes per pixel in R, G, B order, matching TJPF_RGB below.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = static_cast<unsigned char>(color.r);
    pixels[i + 1] = static_cast<unsigned char>(color.g);
    pixels[i + 2] = static_cast<unsigned char>(color.b);
  }
  std::unique_ptr<void, int (*)(void*)> encoder(tjInitCompress(), &tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means the rows are packed tightly. 4:4:4 sampling at quality 95 keeps a solid
  // colour within the tolerance of 3 that ExpectColorNear allows.
  EXPECT_EQ(tjCompress2(encoder.get(), pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size,
                        TJSAMP_444, 95, 0),
            0);
  std::vector<uint8_t> bytes(jpeg, jpeg + size);
  // TurboJPEG allocated the output buffer, so it is released with tjFree once its bytes are
  // copied.
  tjFree(jpeg);
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Each RGB24 pixel takes 4 bytes, so pixel x starts at byte x * 4 of its row.
  return *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface) +
                                            x * 4);
}

void ExpectColorNear(cairo_surface_t* surface, int x, int y, Rgb color) {
  const uint32_t v = PixelAt(surface, x, y);
  EXPECT_NEAR(static_cast<int>((v >> 16) & 0xFF), color.r, 3);
  EXPECT_NEAR(static_cast<int>((v >> 8) & 0xFF), color.g, 3);
  EXPECT_NEAR(static_cast<int>(v & 0xFF), color.b, 3);
}

bool AllBlack(cairo_surface_t* surface) {
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x)
      if ((PixelAt(surface, x, y) & 0xFFFFFF) != 0) return false;
  return true;
}

void ExpectSize(cairo_surface_t* surface, int width, int height) {
  // ASSERT_NE returns only from this helper; the calling test goes on and records the failure.
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_format(surface), CAIRO_FORMAT_RGB24);
  EXPECT_EQ(cairo_image_surface_get_width(surface), width);
  EXPECT_EQ(cairo_image_surface_get_height(surface), height);
}

TEST(Pictures, DefaultsAreTheBuiltInPictureAndBlack) {
  Pictures pictures;
  // Empty sources count as success: the logo comes from builtIn (1500 x 844) and blank shares
  // black at frame size.
  const LoadPicturesResult result = LoadPictures(pictures, {}, kFrameWidth, kFrameHeight);
  EXPECT_FALSE(result.logoFailed);
  EXPECT_FALSE(result.blankFailed);
  ExpectSize(pictures.logo.get(), 1500, 844);
  ExpectSize(pictures.blank.get(), kFrameWidth, kFrameHeight);
  ExpectSize(pictures.black.get(), kFrameWidth, kFrameHeight);
  EXPECT_TRUE(AllBlack(pictures.blank.get()));
  EXPECT_TRUE(AllBlack(pictures.black.get()));
  EXPECT_FALSE(AllBlack(pictures.logo.get()));
}

TEST(Pictures, StoredFilesAreLoaded) {
  TempDir dir;
  const std::string logo = dir.path() + "/startup.jpg";
  const std::string blank = dir.path() + "/blank.jpg";
  WriteFile(logo, SolidJpeg(640, 360, {255, 0, 0}));
  WriteFile(blank, SolidJpeg(320, 200, {20, 160, 90}));
  Pictures pictures;
  const LoadPicturesResult result =
      LoadPictures(pictures, {logo, blank}, kFrameWidth, kFrameHeight);
  EXPECT_FALSE(result.logoFailed);
  EXPECT_FALSE(result.blankFailed);
  ExpectSize(pictures.logo.get(), 640, 360);
  ExpectColorNear(pictures.logo.get(), 10, 10, {255, 0, 0});
  ExpectSize(pictures.blank.get(), 320, 200);
  // The bottom-right pixel of 320 x 200 shows that the last row and the last column were copied.
  ExpectColorNear(pictures.blank.get(), 319, 199, {20, 160, 90});
  ExpectSize(pictures.black.get(), kFrameWidth, kFrameHeight);
}

TEST(Pictures, MissingOrEmptyFilesFailAndLeaveNoPicture) {
  TempDir dir;
  const std::string empty = dir.path() + "/empty.jpg";
  WriteFile(empty, {});
  // Both cases load as Missing, so each slot is reported as failed and left with no picture.
  for (const std::string& path : {dir.path() + "/missing.jpg", empty}) {
    Pictures pictures;
    const LoadPicturesResult result =
        LoadPictures(pictures, {path, path}, kFrameWidth, kFrameHeight);
    EXPECT_TRUE(result.logoFailed) << path;
    EXPECT_TRUE(result.blankFailed) << path;
    EXPECT_EQ(pictures.logo, nullptr) << path;
    EXPECT_EQ(pictures.blank, nullptr) << path;
    ExpectSize(pictures.black.get(), kFrameWidth, kFrameHeight);
  }
}

// A file that is there but cannot be used is reported, and the built-in picture of its slot
// stands in, so that the display always starts.
TEST(Pictures, UnusableFilesFailAndTheBuiltInPicturesStandIn) {
  TempDir dir;
  const std::string text = dir.path() + "/text.jpg";
  WriteFile(text, {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
  std::vector<uint8_t> cut = SolidJpeg(256, 256, {200, 200, 200});
  // Keeping three quarters of the bytes removes the end of the image.
  cut.resize(cut.size() * 3 / 4);
  const std::string truncated = dir.path() + "/cut.jpg";
  WriteFile(truncated, cut);
  // Larger than any upload may be: a sparse file, so the test writes next to nothing.
  const std::string huge = dir.path() + "/huge.jpg";
  WriteFile(huge, SolidJpeg(16, 16, {1, 2, 3}));
  // A size of 67108865 bytes is one byte past the limit, which the read of kMaxPictureFileBytes +
  // 1 bytes detects.
  std::filesystem::resize_file(huge, static_cast<uintmax_t>(kMaxPictureFileBytes) + 1);
  // The directory itself is a path that exists but is not a regular file.
  for (const std::string& path : {text, truncated, huge, dir.path()}) {
    Pictures pictures;
    const LoadPicturesResult result =
        LoadPictures(pictures, {path, path}, kFrameWidth, kFrameHeight);
    EXPECT_TRUE(result.logoFailed) << path;
    EXPECT_TRUE(result.blankFailed) << path;
    ExpectSize(pictures.logo.get(), 1500, 844);
    EXPECT_EQ(pictures.logo.get(), pictures.builtIn.get());
    EXPECT_EQ(pictures.blank.get(), pictures.black.get());
  }
}

TEST(Pictures, ResetSourcesBringBackTheBuiltInPicture) {
  TempDir dir;
  const std::string logo = dir.path() + "/startup.jpg";
  WriteFile(logo, SolidJpeg(64, 64, {0, 0, 255}));
  Pictures pictures;
  LoadPictures(pictures, {logo, ""}, kFrameWidth, kFrameHeight);
  ExpectSize(pictures.logo.get(), 64, 64);
  // The second call reuses the builtIn decoded by the first call, so the default logo comes back
  // without a new decode.
  LoadPictures(pictures, {}, kFrameWidth, kFrameHeight);
  ExpectSize(pictures.logo.get(), 1500, 844);
}

TEST(Pictures, DecodeRefusesPicturesBeyondTheSizeLimit) {
  // Each side is checked on its own: 8193 wide or 8193 high is refused even when the other side is
  // 8.
  EXPECT_EQ(DecodePicture(SolidJpeg(kMaxPictureSide + 1, 8, {1, 2, 3})), nullptr);
  EXPECT_EQ(DecodePicture(SolidJpeg(8, kMaxPictureSide + 1, {1, 2, 3})), nullptr);
  // An empty span is not a JPEG and yields none.
  EXPECT_EQ(DecodePicture({}), nullptr);
}

// Whatever size a picture has, what is kept of it is no larger than the frame; smaller
// pictures keep their size.
TEST(Pictures, DecodedPicturesAreNoLargerThanTheFrame) {
  // Each side is capped at the frame on its own, as the expected sizes show: 8192 x 8 becomes 1920
  // x 8, and 1000 x 2000 becomes 1000 x 1080, not 540 x 1080.
  ExpectSize(DecodePicture(SolidJpeg(kMaxPictureSide, 8, {1, 2, 3})).get(), 1920, 8);
  ExpectSize(DecodePicture(SolidJpeg(3840, 2160, {1, 2, 3})).get(), 1920, 1080);
  ExpectSize(DecodePicture(SolidJpeg(1000, 2000, {1, 2, 3})).get(), 1000, 1080);
  const SurfacePtr same = DecodePicture(SolidJpeg(1920, 1080, {30, 60, 90}));
  ExpectSize(same.get(), 1920, 1080);
  // A picture exactly the frame size keeps its last pixel's colour.
  ExpectColorNear(same.get(), 1919, 1079, {30, 60, 90});
}

// A picture whose last bytes are missing is refused rather than shown in part.
TEST(Pictures, DecodeRefusesATruncatedPicture) {
  std::vector<uint8_t> jpeg = SolidJpeg(256, 256, {200, 200, 200});
  jpeg.resize(jpeg.size() * 3 / 4);
  EXPECT_EQ(DecodePicture(jpeg), nullptr);
}

TEST(Pictures, BlackPictureHasTheAskedSize) {
  const SurfacePtr black = BlackPicture(33, 7);
  ExpectSize(black.get(), 33, 7);
  EXPECT_TRUE(AllBlack(black.get()));
}

TEST(StartupPicture, IsA1500x844JpegFollowedByTheMarker) {
  const std::span<const uint8_t> jpeg = resources::StartupPictureJpeg();
  const std::span<const uint8_t> all = resources::StartupPictureWithMarker();
  // The marker is 4 bytes long and, because both spans start at the same address, it lies directly
  // after the JPEG in one buffer.
  ASSERT_EQ(all.size(), jpeg.size() + 4);
  EXPECT_EQ(all.data(), jpeg.data());
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);  // start of image
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);  // end of image, right before the marker
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  EXPECT_TRUE(std::equal(resources::kStartupPictureMarker.begin(),
                         resources::kStartupPictureMarker.end(), all.end() - 4));

  std::unique_ptr<void, int (*)(void*)> decoder(tjInitDecompress(), &tjDestroy);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Reading only the header gives the stored size without a full decode, separate from the
  // StartupPicture check below.
  ASSERT_EQ(tjDecompressHeader3(decoder.get(), const_cast<unsigned char*>(jpeg.data()),
                                jpeg.size(), &width, &height, &subsampling, &colorspace),
            0);
  EXPECT_EQ(width, 1500);
  EXPECT_EQ(height, 844);
  ExpectSize(StartupPicture().get(), 1500, 844);
  EXPECT_TRUE(resources::CheckEmbeddedMarker());
}

// The picture and its marker lie in the program file as one run of bytes, which is what
// lets a changed byte in the file be noticed at start-up.
TEST(StartupPicture, MarkerFollowsThePictureInTheProgramFile) {
  // On Linux this path opens the running program's own file.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(self);
  const std::vector<char> file((std::istreambuf_iterator<char>(self)),
                               std::istreambuf_iterator<char>());
  const std::span<const uint8_t> all = resources::StartupPictureWithMarker();
  const auto found = std::search(file.begin(), file.end(), all.begin(), all.end(),
                                 [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  EXPECT_NE(found, file.end());
}

}  // namespace
