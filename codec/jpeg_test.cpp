#include "codec/jpeg.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <array>
#include <cstring>

namespace {

// A picture with a color gradient, so that scaling and color order show.
Image Gradient(int width, int height, PixelFormat format) {
  Image image;
  image.width = width;
  image.height = height;
  image.format = format;
  image.pixels.resize(image.Stride() * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t r = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      const uint8_t g = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      const uint8_t b = 90;
      uint8_t* p = &image.pixels[y * image.Stride() + x * BytesPerPixel(format)];
      if (format == PixelFormat::Rgb) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
      } else {
        const uint32_t word = (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
        std::memcpy(p, &word, 4);
      }
    }
  }
  return image;
}

std::vector<uint8_t> GradientJpeg(int width, int height, int quality = 90) {
  return EncodeJpeg(Gradient(width, height, PixelFormat::Rgb), quality, ChromaSampling::Half);
}

// Red, green, blue of a pixel.
std::array<int, 3> ColorAt(const Image& image, int x, int y) {
  const uint8_t* p = &image.pixels[y * image.Stride() + x * BytesPerPixel(image.format)];
  if (image.format == PixelFormat::Rgb) return {p[0], p[1], p[2]};
  uint32_t word;
  std::memcpy(&word, p, 4);
  return {int((word >> 16) & 0xFF), int((word >> 8) & 0xFF), int(word & 0xFF)};
}

// Offset of the first byte after the segment or scan that starts at `pos`.
size_t SegmentEnd(const std::vector<uint8_t>& jpeg, size_t pos) {
  const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
  size_t end = pos + 2 + length;
  if (jpeg[pos + 1] != 0xDA) return end;
  // A scan's data run to the next marker that is not a stuffed zero or a restart marker.
  while (end + 1 < jpeg.size() &&
         !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
    ++end;
  }
  return end;
}

// A progressive JPEG whose first scan is repeated `copies` more times: each copy is a few
// bytes, and each costs the decoder a pass over the whole picture.
std::vector<uint8_t> ScanBomb(int copies, int width = 256, int height = 256) {
  const Image image = Gradient(width, height, PixelFormat::Rgb);
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, image.pixels.data(), width, 0, height, TJPF_RGB, &out, &size,
                        TJSAMP_420, 75, TJFLAG_PROGRESSIVE),
            0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  size_t scan = 2;
  while (scan + 4 < jpeg.size() && jpeg[scan + 1] != 0xDA) scan = SegmentEnd(jpeg, scan);
  const size_t scanEnd = SegmentEnd(jpeg, scan);
  const std::vector<uint8_t> first(jpeg.begin() + scan, jpeg.begin() + scanEnd);
  std::vector<uint8_t> bomb(jpeg.begin(), jpeg.begin() + scanEnd);
  for (int i = 0; i < copies; ++i) bomb.insert(bomb.end(), first.begin(), first.end());
  bomb.insert(bomb.end(), jpeg.begin() + scanEnd, jpeg.end());
  return bomb;
}

}  // namespace

TEST(JpegCodec, RoundTripKeepsSizeAndColorsInBothLayouts) {
  for (const PixelFormat format : {PixelFormat::Rgb, PixelFormat::Rgb24Words}) {
    const Image original = Gradient(64, 48, format);
    const std::vector<uint8_t> jpeg = EncodeJpeg(original, 100, ChromaSampling::Full);
    ASSERT_FALSE(jpeg.empty());
    const DecodeResult decoded = DecodeJpeg(jpeg, {}, format);
    ASSERT_EQ(decoded.status, DecodeStatus::Decoded);
    EXPECT_EQ(decoded.image.width, 64);
    EXPECT_EQ(decoded.image.height, 48);
    for (const auto& [x, y] : {std::pair{0, 0}, {63, 0}, {0, 47}, {40, 30}}) {
      const auto want = ColorAt(original, x, y);
      const auto got = ColorAt(decoded.image, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 3) << x << "," << y;
    }
  }
}

TEST(JpegCodec, BytesThatAreNoJpegAreToldApart) {
  const std::vector<uint8_t> text(500, 'x');
  EXPECT_EQ(DecodeJpeg(text, {}, PixelFormat::Rgb).status, DecodeStatus::NotJpeg);
  EXPECT_EQ(DecodeJpeg({}, {}, PixelFormat::Rgb).status, DecodeStatus::NotJpeg);
  const std::vector<uint8_t> onlyStart = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(DecodeJpeg(onlyStart, {}, PixelFormat::Rgb).status, DecodeStatus::NotJpeg);
}

TEST(JpegCodec, DamagedPictureIsRefusedUnlessWarningsAreAccepted) {
  std::vector<uint8_t> jpeg = GradientJpeg(256, 256);
  jpeg.resize(jpeg.size() * 3 / 4);
  EXPECT_EQ(DecodeJpeg(jpeg, {}, PixelFormat::Rgb).status, DecodeStatus::Refused);
  DecodeLimits lenient;
  lenient.acceptWarnings = true;
  const DecodeResult decoded = DecodeJpeg(jpeg, lenient, PixelFormat::Rgb);
  ASSERT_EQ(decoded.status, DecodeStatus::Decoded);
  EXPECT_EQ(decoded.image.width, 256);
}

// Rewrites the frame header to claim another size.
std::vector<uint8_t> ClaimingSize(std::vector<uint8_t> jpeg, int width, int height) {
  for (size_t i = 2; i + 8 < jpeg.size(); i = SegmentEnd(jpeg, i)) {
    if (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

TEST(JpegCodec, SizeLimitsAreCheckedBeforeAnythingIsDecoded) {
  const std::vector<uint8_t> small = GradientJpeg(16, 16);
  struct Case {
    int width, height;
    DecodeLimits limits;
  };
  DecodeLimits fewPixels;
  fewPixels.maxPixels = 1000 * 1000;
  const Case cases[] = {
      {60000, 60000, {}},
      {8193, 8, {}},
      {8, 8193, {}},
      {1001, 1000, fewPixels},
  };
  for (const Case& c : cases) {
    const auto header = ReadJpegHeader(ClaimingSize(small, c.width, c.height));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(DecodeJpeg(ClaimingSize(small, c.width, c.height), c.limits, PixelFormat::Rgb).status,
              DecodeStatus::Refused)
        << c.width << " x " << c.height;
  }
}

// A few hundred bytes that claim 8192 x 8192: within the side limit, but the data end long
// before the picture does, so the decode stops at the first warning instead of filling
// 8192 x 8192 pixels.
TEST(JpegCodec, SmallFileClaimingAHugePictureIsRefused) {
  const std::vector<uint8_t> jpeg = ClaimingSize(GradientJpeg(8, 8), 8192, 8192);
  ASSERT_LT(jpeg.size(), 1000u);
  EXPECT_EQ(DecodeJpeg(jpeg, {}, PixelFormat::Rgb24Words).status, DecodeStatus::Refused);
}

TEST(JpegCodec, FitReducesEachSideToTheLimitAndKeepsSmallerPictures) {
  DecodeLimits fit;
  fit.fitWidth = 1920;
  fit.fitHeight = 1080;
  struct Case {
    int width, height, wantWidth, wantHeight;
  };
  const Case cases[] = {
      {3840, 2160, 1920, 1080},  // the decoder's own half scale is exact
      {4000, 500, 1920, 500},    // only the wide side shrinks
      {2000, 1200, 1920, 1080},  // just above: smoothed down
      {1920, 1080, 1920, 1080},
      {640, 360, 640, 360},
  };
  for (const Case& c : cases) {
    for (const PixelFormat format : {PixelFormat::Rgb24Words, PixelFormat::Rgb}) {
      const DecodeResult decoded = DecodeJpeg(GradientJpeg(c.width, c.height), fit, format);
      ASSERT_EQ(decoded.status, DecodeStatus::Decoded);
      EXPECT_EQ(decoded.image.width, c.wantWidth) << c.width << " x " << c.height;
      EXPECT_EQ(decoded.image.height, c.wantHeight) << c.width << " x " << c.height;
      EXPECT_EQ(decoded.image.format, format);
      EXPECT_EQ(decoded.image.pixels.size(), decoded.image.Stride() * c.wantHeight);
      // The gradient still runs from dark on the left to bright on the right.
      const auto left = ColorAt(decoded.image, 0, c.wantHeight / 2);
      const auto right = ColorAt(decoded.image, c.wantWidth - 1, c.wantHeight / 2);
      EXPECT_LT(left[0], 20);
      EXPECT_GT(right[0], 235);
      EXPECT_NEAR(left[2], 90, 4);
    }
  }
}

TEST(JpegCodec, ScanBombIsStoppedAtItsFirstBadScanAndAtTheScanLimit) {
  const std::vector<uint8_t> bomb = ScanBomb(2000);
  const auto header = ReadJpegHeader(bomb);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->progressive);
  EXPECT_EQ(DecodeJpeg(bomb, {}, PixelFormat::Rgb).status, DecodeStatus::Refused);
  // Even where warnings are let through, the scan limit ends it.
  DecodeLimits lenient;
  lenient.acceptWarnings = true;
  EXPECT_EQ(DecodeJpeg(bomb, lenient, PixelFormat::Rgb).status, DecodeStatus::Refused);
  // The same picture without the copies decodes.
  EXPECT_EQ(DecodeJpeg(ScanBomb(0), {}, PixelFormat::Rgb).status, DecodeStatus::Decoded);
}

TEST(JpegCodec, ProgressivePictureNeedingTooMuchCoefficientMemoryIsRefused) {
  const std::vector<uint8_t> jpeg = ScanBomb(0, 512, 512);
  const auto header = ReadJpegHeader(jpeg);
  ASSERT_TRUE(header);
  // 4:2:0: one luma and two quarter-size chroma planes of two-byte coefficients.
  EXPECT_EQ(header->coefficientBytes, size_t{512} * 512 * 2 * 3 / 2);
  DecodeLimits tight;
  tight.maxCoefficientBytes = header->coefficientBytes - 1;
  EXPECT_EQ(DecodeJpeg(jpeg, tight, PixelFormat::Rgb).status, DecodeStatus::Refused);
  tight.maxCoefficientBytes = header->coefficientBytes;
  EXPECT_EQ(DecodeJpeg(jpeg, tight, PixelFormat::Rgb).status, DecodeStatus::Decoded);
}

TEST(JpegCodec, HeaderTellsProgressivePicturesAndTheirCoefficientMemory) {
  const auto baseline = ReadJpegHeader(GradientJpeg(64, 32));
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->progressive);
  EXPECT_EQ(baseline->coefficientBytes, 0u);
  EXPECT_FALSE(ReadJpegHeader(std::vector<uint8_t>(100, 0xFF)));
}

TEST(JpegCodec, DecodePastItsBudgetIsGivenUpAndTheNextOneStillRuns) {
  const auto big = std::make_shared<const std::vector<uint8_t>>(GradientJpeg(4000, 4000, 100));
  // No time at all: the decode cannot have finished when the answer is given.
  EXPECT_EQ(DecodeJpegWithin(big, {}, PixelFormat::Rgb, 0).status, DecodeStatus::TimedOut);
  const auto small = std::make_shared<const std::vector<uint8_t>>(GradientJpeg(32, 32));
  const DecodeResult next = DecodeJpegWithin(small, {}, PixelFormat::Rgb, 60000);
  EXPECT_EQ(next.status, DecodeStatus::Decoded);
  EXPECT_EQ(next.image.width, 32);
}
