#include "server/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

struct FontDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

template <size_t N>
void Put(FixedText<N>& field, std::string_view value) {
  const size_t length = std::min(value.size(), sizeof(field.bytes) - 1);
  std::memcpy(field.bytes, value.data(), length);
  field.bytes[length] = '\0';
}

SurfacePtr SolidPicture(int width, int height, Rgb color) {
  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  const ContextPtr cr(cairo_create(picture.get()));
  cairo_set_source_rgb(cr.get(), color.red / 255.0, color.green / 255.0, color.blue / 255.0);
  cairo_paint(cr.get());
  return picture;
}

Rgb PixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  uint32_t pixel;
  std::memcpy(&pixel, row + x * 4, sizeof pixel);
  return Rgb{static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8),
             static_cast<uint8_t>(pixel)};
}

bool IsWhite(Rgb c) { return c.red >= 250 && c.green >= 250 && c.blue >= 250; }

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// Runs of consecutive rows within the box that hold at least one pixel matching the test.
std::vector<std::pair<int, int>> RowBands(cairo_surface_t* surface, Box box,
                                          const std::function<bool(Rgb)>& matches) {
  std::vector<std::pair<int, int>> bands;
  bool inBand = false;
  for (int y = box.top; y < box.bottom; ++y) {
    bool hit = false;
    for (int x = box.left; x < box.right && !hit; ++x) hit = matches(PixelAt(surface, x, y));
    if (hit && !inBand) bands.emplace_back(y, y);
    if (hit) bands.back().second = y;
    inBand = hit;
  }
  return bands;
}

// Leftmost and rightmost columns within the box holding a matching pixel; {-1, -1} if none.
std::pair<int, int> ColumnSpan(cairo_surface_t* surface, Box box,
                               const std::function<bool(Rgb)>& matches) {
  std::pair<int, int> span{-1, -1};
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      if (!matches(PixelAt(surface, x, y))) continue;
      if (span.first < 0 || x < span.first) span.first = x;
      span.second = std::max(span.second, x);
    }
  }
  return span;
}

class RendererTest : public ::testing::Test {
 protected:
  RendererTest()
      : small_(pango_font_description_from_string("Arial 52")),
        large_(pango_font_description_from_string("Arial 102")),
        huge_(pango_font_description_from_string("Arial 250")),
        renderer_(kW, kH, pictures_, RendererFonts{small_.get(), large_.get(), huge_.get()},
                  "192.168.10.20") {}

  RenderResult Render() { return renderer_.RenderFrame(state_, countdown_); }

  RenderResult RenderMode(DisplayMode mode, std::string_view back, std::string_view fore = "",
                          int64_t modeArg = 0, std::string_view text = "") {
    state_.mode = mode;
    state_.modeArg = modeArg;
    Put(state_.backColor, back);
    Put(state_.foreColor, fore);
    Put(state_.text, text);
    return Render();
  }

  RenderResult RenderImage(DisplayMode mode, PictureId picture, int64_t stretch) {
    state_.mode = mode;
    state_.modeArg = stretch;
    state_.image = picture;
    return Render();
  }

  cairo_surface_t* Frame() const { return renderer_.FrameImage(); }

  FontPtr small_, large_, huge_;
  Pictures pictures_;
  Renderer renderer_;
  DisplayState state_{};
  CountdownState countdown_;
};

TEST(ColorFromTextTest, ReadsPairsOfHexDigitsRedFirst) {
  const struct {
    std::string_view text;
    Rgb expected;
  } cases[] = {
      {"12AB34", {0x12, 0xAB, 0x34}},
      {"ffffff", {0xFF, 0xFF, 0xFF}},
      {"", {0, 0, 0}},
      {"FF", {0xFF, 0, 0}},
      {"1Z3456", {0x01, 0x34, 0x56}},
      {"GG00FF", {0, 0, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(ColorFromText(c.text), c.expected) << c.text;
}

TEST(CountdownTextTest, TwoCharactersPerPart) {
  const struct {
    int16_t hours, minutes, seconds;
    std::string_view expected;
  } cases[] = {
      {0, 5, 0, "00:05:00"},
      {1, 2, 3, "01:02:03"},
      {0, 59, 59, "00:59:59"},
      {100, 0, 0, "10:00:00"},  // 6000 minutes: the first two digits of the hours
  };
  for (const auto& c : cases) {
    CountdownState countdown;
    countdown.remainHours = c.hours;
    countdown.remainMinutes = c.minutes;
    countdown.remainSeconds = c.seconds;
    EXPECT_EQ(CountdownText(countdown), c.expected);
  }
}

TEST(ScreenReportFilterTest, ShowsAReportOnceWhileItStaysOnScreen) {
  ScreenReportFilter filter;
  EXPECT_EQ(filter.Pass("Error: Can't load Logo!"), "Error: Can't load Logo!");
  EXPECT_EQ(filter.Pass("Error: Can't load Logo!"), "");
  EXPECT_EQ(filter.Pass("other"), "other");
  EXPECT_EQ(filter.Pass(""), "");
  EXPECT_EQ(filter.Pass("other"), "other");
}

TEST_F(RendererTest, BackgroundColourFillsTheFrameExactly) {
  for (const DisplayMode mode : {DisplayMode::Clock, DisplayMode::Countdown}) {
    RenderMode(mode, "12AB34", "FFFFFF", 0, "12:00:00");
    for (const auto& [x, y] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}}) {
      EXPECT_EQ(PixelAt(Frame(), x, y), (Rgb{0x12, 0xAB, 0x34}))
          << "mode " << static_cast<int>(mode) << " at " << x << "," << y;
    }
  }
}

TEST_F(RendererTest, BlackOrEmptyBackgroundDrawsTheBlankPictureScaled) {
  pictures_.blank = SolidPicture(64, 36, {10, 20, 30});
  for (const std::string_view back : {"000000", ""}) {
    RenderMode(DisplayMode::Countdown, "FF0000");  // something else first
    RenderMode(DisplayMode::Countdown, back, "FFFFFF");
    for (const auto& [x, y] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}}) {
      EXPECT_EQ(PixelAt(Frame(), x, y), (Rgb{10, 20, 30})) << "'" << back << "' " << x << "," << y;
    }
  }
}

TEST_F(RendererTest, BlackBackgroundWithoutBlankPictureKeepsThePreviousFrame) {
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderMode(DisplayMode::Clock, "000000", "FFFFFF", 0, "12:00:00");
  EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0, 0, 255}));
}

TEST_F(RendererTest, NaturalSizeImageLeavesThePreviousFrameAroundIt) {
  pictures_.logo = SolidPicture(100, 50, {255, 0, 0});
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderImage(DisplayMode::Image, PictureId::Logo, 0);
  EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelAt(Frame(), 99, 49), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelAt(Frame(), 100, 10), (Rgb{0, 0, 255}));
  EXPECT_EQ(PixelAt(Frame(), 10, 50), (Rgb{0, 0, 255}));
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0, 0, 255}));
}

TEST_F(RendererTest, StretchedImageCoversTheFrame) {
  pictures_.logo = SolidPicture(100, 50, {255, 0, 0});
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderImage(DisplayMode::Image, PictureId::Logo, 1);
  for (const auto& [x, y] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}}) {
    EXPECT_EQ(PixelAt(Frame(), x, y), (Rgb{255, 0, 0})) << x << "," << y;
  }
}

TEST_F(RendererTest, MissingImageKeepsThePreviousFrame) {
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderImage(DisplayMode::Image, PictureId::Blank, 1);  // no blank picture loaded
  EXPECT_EQ(PixelAt(Frame(), kW / 2, 5), (Rgb{0, 0, 255}));
}

TEST_F(RendererTest, StartupPictureDarkensTheBoxAndCentresThreeWhiteLines) {
  pictures_.logo = SolidPicture(1500, 844, {200, 200, 200});
  const RenderResult result = RenderMode(DisplayMode::StartupPicture, "");
  EXPECT_EQ(result.report, "");

  // Inside the box: black at alpha 150 over grey 200 gives 200 * 105 / 255.
  const auto darkened = [](Rgb c) { return c.red >= 81 && c.red <= 83 && c.red == c.blue; };
  for (const auto& [x, y] :
       {std::pair{10, 10}, {kW - 11, 10}, {10, 359}, {kW - 11, 359}, {15, 200}}) {
    EXPECT_TRUE(darkened(PixelAt(Frame(), x, y))) << x << "," << y;
  }
  for (const auto& [x, y] : {std::pair{9, 9}, {kW - 10, 100}, {100, 360}, {kW / 2, kH - 1}}) {
    EXPECT_EQ(PixelAt(Frame(), x, y), (Rgb{200, 200, 200})) << x << "," << y;
  }

  // Three lines of white text, the last one (the address) starting at y 250, all inside the
  // box, each centred on the frame.
  const auto bands = RowBands(Frame(), {0, 0, kW, kH}, IsWhite);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_GE(bands[0].first, 30);
  EXPECT_GE(bands[1].first, 130);
  EXPECT_GE(bands[2].first, 250);
  EXPECT_LT(bands[2].second, 360);
  for (const auto& band : bands) {
    const auto span = ColumnSpan(Frame(), {0, band.first, kW, band.second + 1}, IsWhite);
    EXPECT_NEAR((span.first + span.second) / 2.0, kW / 2.0, 12)
        << span.first << ".." << span.second;
  }
  // The address line is the widest of the three.
  const auto ipSpan = ColumnSpan(Frame(), {0, bands[2].first, kW, bands[2].second + 1}, IsWhite);
  const auto nameSpan = ColumnSpan(Frame(), {0, bands[0].first, kW, bands[0].second + 1}, IsWhite);
  EXPECT_GT(ipSpan.second - ipSpan.first, nameSpan.second - nameSpan.first);
}

TEST_F(RendererTest, StartupPictureWithoutLogoShowsAndReturnsTheError) {
  RenderMode(DisplayMode::Countdown, "0000FF");
  const RenderResult result = RenderMode(DisplayMode::StartupPicture, "");
  EXPECT_EQ(result.report, "Error: Can't load Logo!");
  const auto span = ColumnSpan(Frame(), {0, 0, kW, kH}, IsWhite);
  EXPECT_GE(span.first, 5);
  EXPECT_LT(span.first, 20);
  const auto bands = RowBands(Frame(), {0, 0, kW, kH}, IsWhite);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_GE(bands[0].first, 5);
  EXPECT_LT(bands[0].second, 100);
}

TEST_F(RendererTest, ClockKindsDrawTheirLines) {
  const struct {
    int64_t kind;
    std::string_view text;
    size_t lines;
  } cases[] = {
      {0, "12:34:56", 2},
      {1, "12:34:56|01.02.2024", 3},
      {2, "01.02.2024", 2},
      {7, "12:34:56", 2},  // unknown kinds show the time
  };
  const Rgb background{0, 0, 0x33};
  for (const auto& c : cases) {
    RenderMode(DisplayMode::Clock, "000033", "FFFFFF", c.kind, c.text);
    const auto bands = RowBands(Frame(), {0, 0, kW, kH}, [&](Rgb p) { return p != background; });
    EXPECT_EQ(bands.size(), c.lines) << "kind " << c.kind;
    EXPECT_FALSE(RowBands(Frame(), {0, 0, kW, kH}, IsWhite).empty());
  }
}

TEST_F(RendererTest, CountdownIsCentredInTheForegroundColour) {
  countdown_.remainMinutes = 1;
  countdown_.remainSeconds = 59;
  RenderMode(DisplayMode::Countdown, "000033", "FF2200");
  const Rgb fore{0xFF, 0x22, 0x00};
  const Rgb background{0, 0, 0x33};
  const auto isFore = [&](Rgb p) { return p == fore; };
  const auto span = ColumnSpan(Frame(), {0, 0, kW, kH}, isFore);
  ASSERT_GE(span.first, 0);
  EXPECT_NEAR((span.first + span.second) / 2.0, kW / 2.0, 30);
  const auto bands = RowBands(Frame(), {0, 0, kW, kH}, [&](Rgb p) { return p != background; });
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_NEAR((bands[0].first + bands[0].second) / 2.0, kH / 2.0, 40);
  EXPECT_TRUE(ColumnSpan(Frame(), {0, 0, kW, kH}, IsWhite).first < 0);
}

TEST_F(RendererTest, BlinkImageDoesNotReplaceTheLastFrameCopy) {
  pictures_.black = SolidPicture(kW, kH, {0, 0, 0});
  RenderMode(DisplayMode::Countdown, "12AB34");
  ASSERT_NE(renderer_.LastFrameCopy(), nullptr);
  EXPECT_EQ(PixelAt(renderer_.LastFrameCopy(), 0, 0), (Rgb{0x12, 0xAB, 0x34}));

  RenderImage(DisplayMode::BlinkImage, PictureId::Black, 1);
  EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(PixelAt(renderer_.LastFrameCopy(), 0, 0), (Rgb{0x12, 0xAB, 0x34}));

  RenderImage(DisplayMode::BlinkImage, PictureId::LastFrame, 1);
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0x12, 0xAB, 0x34}));

  RenderImage(DisplayMode::Image, PictureId::Black, 1);
  EXPECT_EQ(PixelAt(renderer_.LastFrameCopy(), 0, 0), (Rgb{0, 0, 0}));
}

TEST_F(RendererTest, NewFrameSizeGivesANewFrameAndCopy) {
  RenderMode(DisplayMode::Countdown, "12AB34");
  renderer_.SetFrameSize(kW, kH - 30);
  EXPECT_EQ(cairo_image_surface_get_height(Frame()), kH - 30);
  RenderMode(DisplayMode::Countdown, "FF0000");
  EXPECT_EQ(cairo_image_surface_get_height(renderer_.LastFrameCopy()), kH - 30);
  EXPECT_EQ(PixelAt(renderer_.LastFrameCopy(), kW - 1, kH - 31), (Rgb{255, 0, 0}));
}

}  // namespace
