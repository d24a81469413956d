/*
 * Tests for the preview path: downscaling, JPEG encoding, how MakePreview updates the store, and
 * the PreviewWorker lending protocol. Each test builds an RGB24 frame pixel by pixel, or paints
 * one with cairo. It then either downscales the frame directly or encodes it and decodes the JPEG
 * with turbojpeg, and checks colours at chosen points. The store tests set `sent` and clear `held`
 * the way a sender would, then check how MakePreview or the worker sets them back.
 */
#include "server/preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/cairo_holders.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

struct Color {
  int red, green, blue;
};

// Writes each pixel as 0x00RRGGBB at its row's stride offset, so {0x12, 0xAB, 0x34} becomes
// 0x0012AB34. It then marks the surface dirty, because the pixels were changed behind cairo's
// back.
SurfacePtr Frame(int width, int height, const std::function<Color(int, int)>& colorAt) {
  SurfacePtr frame(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  unsigned char* data = cairo_image_surface_get_data(frame.get());
  const int stride = cairo_image_surface_get_stride(frame.get());
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const Color c = colorAt(x, y);
      row[x] = (static_cast<uint32_t>(c.red) << 16) | (c.green << 8) | c.blue;
    }
  }
  cairo_surface_mark_dirty(frame.get());
  return frame;
}

SurfacePtr PlainFrame(Color c, int width = kW, int height = kH) {
  return Frame(width, height, [c](int, int) { return c; });
}

Color ColorOf(uint32_t pixel) {
  return Color{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
               static_cast<int>(pixel & 0xFF)};
}

// Makes the same DownscaleFrame call as PreviewEncoder::Shrink, with fresh buffers, so the scaling
// can be checked without JPEG loss.
SmallPicture Downscale(cairo_surface_t* frame) {
  SmallPicture out;
  std::vector<uint32_t> scratch;
  DownscaleFrame(ViewOfSurface(frame), kPreviewWidth, kPreviewHeight, out, scratch);
  return out;
}

struct DecompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  // Three bytes per pixel in tightly packed rows; for example (245, 138) in a 490-wide image
  // starts at byte (138 * 490 + 245) * 3.
  Color At(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return Color{p[0], p[1], p[2]};
  }
};

// Reads the header for the size, then decompresses into RGB with a pitch of 0, which turbojpeg
// takes as width * 3 and which matches At. Any failure gives nothing.
std::optional<Decoded> Decode(const std::vector<uint8_t>& jpeg) {
  const std::unique_ptr<void, DecompressorDeleter> handle(tjInitDecompress());
  Decoded out;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &out.width, &out.height,
                          &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0,
                    out.height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return out;
}

void ExpectNear(Color actual, Color expected, int tolerance, const std::string& where) {
  EXPECT_NEAR(actual.red, expected.red, tolerance) << where;
  EXPECT_NEAR(actual.green, expected.green, tolerance) << where;
  EXPECT_NEAR(actual.blue, expected.blue, tolerance) << where;
}

TEST(DownscaleFrameTest, PlainColorKeepsItsExactValue) {
  // Besides the full frame, a frame 30 rows shorter and a much smaller one are tried, so a plain
  // colour must come out exact whatever the scale ratio.
  for (const auto& [width, height] : {std::pair{kW, kH}, {kW, kH - 30}, {1000, 600}}) {
    const SurfacePtr frame = PlainFrame({0x12, 0xAB, 0x34}, width, height);
    const SmallPicture small = Downscale(frame.get());
    ASSERT_EQ(small.width, kPreviewWidth);
    ASSERT_EQ(small.height, kPreviewHeight);
    for (const uint32_t pixel : small.pixels) {
      // Only the low 24 bits are compared; the top byte of an RGB24 pixel is not part of the
      // colour.
      ASSERT_EQ(pixel & 0xFFFFFF, 0x12AB34u) << width << "x" << height;
    }
  }
}

// Stripes finer than a preview pixel must come out as their mean grey, not as a moire of
// light and dark bands.
TEST(DownscaleFrameTest, FineStripesAverageToGrey) {
  const struct {
    const char* name;
    std::function<Color(int, int)> pattern;
  } cases[] = {
      {"1 px columns", [](int x, int) { return x % 2 ? Color{255, 255, 255} : Color{0, 0, 0}; }},
      {"2 px columns",
       [](int x, int) { return (x / 2) % 2 ? Color{255, 255, 255} : Color{0, 0, 0}; }},
      {"2 px rows", [](int, int y) { return (y / 2) % 2 ? Color{255, 255, 255} : Color{0, 0, 0}; }},
      {"checkers",
       [](int x, int y) { return (x + y) % 2 ? Color{255, 255, 255} : Color{0, 0, 0}; }},
  };
  for (const auto& c : cases) {
    const SurfacePtr frame = Frame(kW, kH, c.pattern);
    const SmallPicture small = Downscale(frame.get());
    // Every pattern is black and white, so all channels are equal and green alone is checked. The
    // mean is 127.5, and up to 20 either way is allowed.
    int lowest = 255, highest = 0;
    for (const uint32_t pixel : small.pixels) {
      lowest = std::min(lowest, ColorOf(pixel).green);
      highest = std::max(highest, ColorOf(pixel).green);
    }
    EXPECT_GE(lowest, 127 - 20) << c.name;
    EXPECT_LE(highest, 128 + 20) << c.name;
  }
}

TEST(DownscaleFrameTest, KeepsWhereThingsAre) {
  // Left half red, right half blue, a green band across the bottom quarter.
  const SurfacePtr frame = Frame(kW, kH, [](int x, int y) {
    // The band starts at row 810 of 1080, which is row 207 of the 276 preview rows.
    if (y >= kH * 3 / 4) return Color{0, 255, 0};
    return x < kW / 2 ? Color{255, 0, 0} : Color{0, 0, 255};
  });
  const SmallPicture small = Downscale(frame.get());
  const auto at = [&](int x, int y) { return ColorOf(small.pixels[y * small.width + x]); };
  // Zero tolerance: every sampled point lies a few preview pixels away from any colour edge, for
  // example columns 242 and 248 around the middle at 245.
  ExpectNear(at(10, 10), {255, 0, 0}, 0, "top left");
  ExpectNear(at(kPreviewWidth / 2 - 3, 100), {255, 0, 0}, 0, "left of the middle");
  ExpectNear(at(kPreviewWidth / 2 + 3, 100), {0, 0, 255}, 0, "right of the middle");
  ExpectNear(at(kPreviewWidth - 1, 0), {0, 0, 255}, 0, "top right");
  ExpectNear(at(100, kPreviewHeight * 3 / 4 + 3), {0, 255, 0}, 0, "bottom band");
  ExpectNear(at(kPreviewWidth - 1, kPreviewHeight - 1), {0, 255, 0}, 0, "bottom right");
}

TEST(PreviewEncoderTest, RedFrameGivesARedJpegOfPreviewSize) {
  PreviewEncoder encoder;
  const SurfacePtr frame = PlainFrame({255, 0, 0});
  const auto jpeg = encoder.Encode(ViewOfSurface(frame.get()));
  ASSERT_TRUE(jpeg.has_value());
  const auto decoded = Decode(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 490);
  EXPECT_EQ(decoded->height, 276);
  // Corners and centre, with 8 allowed for JPEG loss.
  for (const auto& [x, y] : {std::pair{0, 0}, {245, 138}, {489, 275}}) {
    ExpectNear(decoded->At(x, y), {255, 0, 0}, 8, std::to_string(x) + "," + std::to_string(y));
  }
}

TEST(PreviewEncoderTest, NoPixelsGiveNoJpeg) {
  PreviewEncoder encoder;
  EXPECT_FALSE(encoder.Encode(FrameView{}).has_value());
  EXPECT_FALSE(encoder.Encode(ViewOfSurface(nullptr)).has_value());
}

// Copies the shared pointer under the lock and decodes outside it. {-1, -1, -1} stands for no
// preview or an undecodable one; it can never match a decoded colour, but it does match itself.
Color PreviewColor(PreviewStore& store, int x = kPreviewWidth / 2, int y = kPreviewHeight / 2) {
  std::shared_ptr<const std::vector<uint8_t>> jpeg;
  {
    const std::lock_guard<std::mutex> lock(store.lock);
    jpeg = store.jpeg;
  }
  if (!jpeg) return {-1, -1, -1};
  const auto decoded = Decode(*jpeg);
  if (!decoded) return {-1, -1, -1};
  return decoded->At(x, y);
}

// What a sender does once the preview is written to a controller.
void SendPreview(PreviewStore& store) {
  // Clearing `held` lets the test see MakePreview set it again, and setting `sent` lets it see
  // MakePreview clear it.
  store.held = 0;
  store.sent = 1;
}

// `sent` is set to 1 before each call to show that every call clears it; `generation` counts
// previews made.
TEST(MakePreviewTest, NewestFrameReplacesThePreviewWhileOffersKeepTheirBytes) {
  PreviewStore store;
  PreviewEncoder encoder;
  const SurfacePtr red = PlainFrame({255, 0, 0});
  const SurfacePtr blue = PlainFrame({0, 0, 255});

  store.sent = 1;
  EXPECT_EQ(MakePreview(ViewOfSurface(red.get()), store, encoder), PreviewOutcome::Made);
  EXPECT_EQ(store.held, 1);
  EXPECT_EQ(store.sent, 0);
  EXPECT_EQ(store.generation, 1u);
  ExpectNear(PreviewColor(store), {255, 0, 0}, 8, "first frame");

  // A controller was offered the red preview and has not fetched it yet.
  std::shared_ptr<const std::vector<uint8_t>> offered;
  {
    const std::lock_guard<std::mutex> lock(store.lock);
    offered = store.jpeg;
  }
  // A copy by value, so any later change to the offered shared bytes would make the comparison
  // fail.
  const std::vector<uint8_t> offeredBytes = *offered;

  store.sent = 1;
  EXPECT_EQ(MakePreview(ViewOfSurface(blue.get()), store, encoder), PreviewOutcome::Made);
  EXPECT_EQ(store.sent, 0);
  EXPECT_EQ(store.held, 1);
  EXPECT_EQ(store.generation, 2u);
  ExpectNear(PreviewColor(store), {0, 0, 255}, 8, "newest frame");
  EXPECT_EQ(*offered, offeredBytes) << "an offer must keep exactly the bytes it announced";
}

TEST(MakePreviewTest, NoFrameOnlyClearsSent) {
  PreviewStore store;
  PreviewEncoder encoder;
  store.sent = 1;
  EXPECT_EQ(MakePreview(FrameView{}, store, encoder), PreviewOutcome::NoFrame);
  EXPECT_EQ(store.sent, 0);
  EXPECT_EQ(store.held, 0);
  // The NoFrame path touches only `sent`: nothing is published and `held` stays as it was.
  EXPECT_EQ(store.generation, 0u);
}

TEST(MakePreviewTest, FailedEncodingLeavesNoPreviewButHeld) {
  PreviewStore store;
  PreviewEncoder encoder;
  const SurfacePtr red = PlainFrame({255, 0, 0});
  ASSERT_EQ(MakePreview(ViewOfSurface(red.get()), store, encoder), PreviewOutcome::Made);
  SendPreview(store);
  const uint8_t pixel[4] = {};
  // The data pointer is not null, so MakePreview goes on to encode. Shrink then rejects the zero
  // size, and the result is Failed: the JPEG is reset, `held` is set again, and `generation` stays
  // at 1.
  const FrameView empty{pixel, 0, 0, 4};  // pixels but no size: nothing to encode
  EXPECT_EQ(MakePreview(empty, store, encoder), PreviewOutcome::Failed);
  const std::lock_guard<std::mutex> lock(store.lock);
  EXPECT_EQ(store.jpeg, nullptr);
  EXPECT_EQ(store.held, 1);
  EXPECT_EQ(store.generation, 1u);
}

TEST(PreviewWorkerTest, EncodesTheNewestHandedFrame) {
  PreviewStore store;
  PreviewWorker worker(store);
  const SurfacePtr red = PlainFrame({255, 0, 0});
  const SurfacePtr green = PlainFrame({0, 255, 0});

  worker.Submit(red.get());
  // WaitIdle returns only when nothing is pending and the thread is not busy, so the store already
  // holds this frame's preview.
  worker.WaitIdle();
  EXPECT_EQ(store.generation, 1u);
  ExpectNear(PreviewColor(store), {255, 0, 0}, 8, "first frame");

  store.sent = 1;
  worker.Submit(green.get());
  worker.WaitIdle();
  EXPECT_EQ(store.sent, 0);
  EXPECT_EQ(store.generation, 2u);
  ExpectNear(PreviewColor(store), {0, 255, 0}, 8, "second frame");
}

void Paint(cairo_surface_t* frame, Color c) {
  const ContextPtr cr(cairo_create(frame));
  cairo_set_source_rgb(cr.get(), c.red / 255.0, c.green / 255.0, c.blue / 255.0);
  cairo_paint(cr.get());
}

// Whether the thread had started on the lent frame or not, once it is taken back the frame
// may be drawn over at once: the preview shows the frame as it was lent, or the loan was
// withdrawn and the preview is the one before.
TEST(PreviewWorkerTest, AFrameTakenBackMayBeDrawnOverAtOnce) {
  PreviewStore store;
  PreviewWorker worker(store);
  const SurfacePtr frame = PlainFrame({255, 0, 0});
  Color shown{-1, -1, -1};  // no preview yet
  // Red and green alternate, so each new preview differs from the last one. Rounds not divisible
  // by 3 sleep 100 * round microseconds (round 4 sleeps 400), which varies whether the worker has
  // started reading before TakeBack.
  for (int round = 0; round < 20; ++round) {
    const uint64_t before = store.generation;
    const Color lent = round % 2 == 0 ? Color{0, 255, 0} : Color{255, 0, 0};
    Paint(frame.get(), lent);
    worker.Submit(frame.get());
    // Sometimes the thread gets the time to start on the frame, sometimes not.
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    worker.TakeBack();
    // Blue is painted right after TakeBack; any read of the frame after the loan ended would bring
    // blue into the preview.
    Paint(frame.get(), {0, 0, 255});
    worker.WaitIdle();
    // Each round either made exactly one preview of the lent colour or was withdrawn and left the
    // previous preview.
    if (store.generation != before) {
      ASSERT_EQ(store.generation, before + 1);
      shown = lent;
    }
    const std::string where = "round " + std::to_string(round);
    // Before any preview exists, both sides are {-1, -1, -1}.
    ExpectNear(PreviewColor(store), shown, 8, where);
    // The bottom rows are read last, so a read that went on past the loan shows there.
    ExpectNear(PreviewColor(store, 10, kPreviewHeight - 4), shown, 8, where + ", bottom");
  }
}

// Threads of this process that run under the batch policy.
int BatchThreads() {
  int count = 0;
  // Each entry under /proc/self/task is a thread id of this process, which sched_getscheduler
  // accepts on Linux. Counting before and after isolates the worker's own thread.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (sched_getscheduler(std::stoi(task.path().filename().string())) == SCHED_BATCH) ++count;
  }
  return count;
}

TEST(PreviewWorkerTest, EncodesOnABatchThread) {
  const int before = BatchThreads();
  PreviewStore store;
  const PreviewWorker worker(store);
  EXPECT_EQ(BatchThreads(), before + 1);
}

// Five frames are submitted without waiting, so later ones may replace earlier ones still waiting,
// and the destructor drops any frame still waiting. Hence at most five previews, and a JPEG exists
// exactly when at least one was made.
TEST(PreviewWorkerTest, StopsWithFramesStillWaiting) {
  PreviewStore store;
  const SurfacePtr red = PlainFrame({255, 0, 0});
  {
    PreviewWorker worker(store);
    for (int i = 0; i < 5; ++i) {
      worker.Submit(red.get());
      SendPreview(store);
    }
  }
  // The destructor returned (no hang), and whatever was made is complete.
  const std::lock_guard<std::mutex> lock(store.lock);
  EXPECT_LE(store.generation, 5u);
  EXPECT_EQ(store.jpeg != nullptr, store.generation > 0);
}

}  // namespace
