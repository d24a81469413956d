/*
 * Tests the renderer and its helpers by composing frames at 1920 by 1080 and reading pixels back
 * from the frame surface. Small helpers build solid pictures, read one pixel and find the rows or
 * columns that hold matching pixels. A fixture owns the fonts, the pictures and the renderer, and
 * the renderer borrows the first two. Tests change pictures_ members between renders, which works
 * because the renderer reads them at every frame. Many tests first render a frame in another
 * colour, so that a later check can tell what a frame drew from what it left in place.
 */
#include "server/renderer.h"

#include <gtest/gtest.h>

#include "server/fonts.h"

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

// Paints one opaque colour over a new RGB24 surface; each channel is scaled to cairo's 0 to 1
// range, so {10, 20, 30} lands as exactly those bytes and tests can compare pixels for equality.
SurfacePtr SolidPicture(int width, int height, Rgb color) {
  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  const ContextPtr cr(cairo_create(picture.get()));
  cairo_set_source_rgb(cr.get(), color.red / 255.0, color.green / 255.0, color.blue / 255.0);
  cairo_paint(cr.get());
  return picture;
}

// The flush makes pending drawing reach the pixel data before it is read. Rows are found through
// the stride, which may be wider than width * 4. An RGB24 pixel is a native 32-bit word with red
// in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the top byte is ignored.
Rgb PixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  uint32_t pixel;
  std::memcpy(&pixel, row + x * 4, sizeof pixel);
  return Rgb{static_cast<uint8_t>(pixel >> 16), static_cast<uint8_t>(pixel >> 8),
             static_cast<uint8_t>(pixel)};
}

// Only nearly full white counts, so the blended edge pixels of antialiased white text do not widen
// a match.
bool IsWhite(Rgb c) { return c.red >= 250 && c.green >= 250 && c.blue >= 250; }

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// Runs of consecutive rows within the box that hold at least one pixel matching the test.
std::vector<std::pair<int, int>> RowBands(cairo_surface_t* surface, Box box,
                                          const std::function<bool(Rgb)>& matches) {
  // A band opens on a matching row that follows a row without a match, grows with each further
  // matching row and closes on the first row without one; matches on rows 3, 4, 5 and 9 give {3,
  // 5} and {9, 9}.
  std::vector<std::pair<int, int>> bands;
  bool inBand = false;
  for (int y = box.top; y < box.bottom; ++y) {
    bool hit = false;
    // The scan of a row stops at its first match, because one match is enough to put the row in a
    // band.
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
  // The span starts at -1, which is why the first match has to be taken on its own before the
  // minimum test applies.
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
  // Members are built in the order they are declared, so fonts_ and pictures_ exist before
  // renderer_ borrows their font pointers and the pictures reference.
  RendererTest()
      : fonts_(LoadFonts()),
        renderer_(kW, kH, pictures_,
                  RendererFonts{fonts_.small.get(), fonts_.large.get(), fonts_.huge.get()},
                  "192.168.10.20") {}

  RenderResult Render() { return renderer_.RenderFrame(state_, countdown_); }

  // Sets only the mode, its argument, both colours and the text; the image field keeps whatever an
  // earlier RenderImage put there.
  RenderResult RenderMode(DisplayMode mode, std::string_view back, std::string_view fore = "",
                          int64_t modeArg = 0, std::string_view text = "") {
    state_.mode = mode;
    state_.modeArg = modeArg;
    state_.backColor.Set(back);
    state_.foreColor.Set(fore);
    state_.text.Set(text);
    return Render();
  }

  // For the image modes, modeArg carries the stretch value; colours and text stay as the last
  // RenderMode left them.
  RenderResult RenderImage(DisplayMode mode, PictureId picture, int64_t stretch) {
    state_.mode = mode;
    state_.modeArg = stretch;
    state_.image = picture;
    return Render();
  }

  cairo_surface_t* Frame() const { return renderer_.FrameImage(); }

  Fonts fonts_;
  Pictures pictures_;
  Renderer renderer_;
  DisplayState state_{};
  CountdownState countdown_;
};

// Reading a pair stops at its first non-hex character: "1Z" gives 0x01, "GG" gives 0, and the
// missing pairs of "FF" give 0.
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

TEST(LayoutColorTest, PutsRedInTheLowByteAndAlphaOnTop) {
  // In the 0xAABBGGRR form, alpha 255 and {0x12, 0xAB, 0x34} become 0xFF, then 0x34, then 0xAB,
  // then 0x12.
  EXPECT_EQ(LayoutColor({0x12, 0xAB, 0x34}, 255), 0xFF34AB12u);
  EXPECT_EQ(LayoutColor({0, 0, 0}, 0), 0u);
}

// The sequence shows every rule: a repeat is held back, a different report passes at once, and an
// empty frame clears the held report so that "other" passes again.
TEST(ScreenReportFilterTest, ShowsAReportOnceWhileItStaysOnScreen) {
  ScreenReportFilter filter;
  EXPECT_EQ(filter.Pass("Error: Can't load Logo!"), "Error: Can't load Logo!");
  EXPECT_EQ(filter.Pass("Error: Can't load Logo!"), "");
  EXPECT_EQ(filter.Pass("other"), "other");
  EXPECT_EQ(filter.Pass(""), "");
  EXPECT_EQ(filter.Pass("other"), "other");
}

TEST_F(RendererTest, BackgroundColorFillsTheFrameExactly) {
  for (const DisplayMode mode : {DisplayMode::Clock, DisplayMode::Countdown}) {
    RenderMode(mode, "12AB34", "FFFFFF", 0, "12:00:00");
    for (const auto& [x, y] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}}) {
      EXPECT_EQ(PixelAt(Frame(), x, y), (Rgb{0x12, 0xAB, 0x34}))
          << "mode " << static_cast<int>(mode) << " at " << x << "," << y;
    }
  }
}

// A red frame is rendered first, so corners in {10, 20, 30} can only come from the 64 by 36 blank
// picture stretched over the whole frame; both "000000" and "" read as black.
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

// No blank picture is loaded, so black selects nothing and the blue of the previous frame stays at
// the corners, where the clock text does not reach.
TEST_F(RendererTest, BlackBackgroundWithoutBlankPictureKeepsThePreviousFrame) {
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderMode(DisplayMode::Clock, "000000", "FFFFFF", 0, "12:00:00");
  EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0, 0, 255}));
}

// Stretch 0 draws the 100 by 50 picture at the frame's origin, covering x 0 to 99 and y 0 to 49;
// (100, 10) and (10, 50) lie just outside it and keep the earlier blue.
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

// No blank picture is loaded, so the Blank id resolves to null and the image mode draws nothing
// over the blue.
TEST_F(RendererTest, MissingImageKeepsThePreviousFrame) {
  RenderMode(DisplayMode::Countdown, "0000FF");
  RenderImage(DisplayMode::Image, PictureId::Blank, 1);  // no blank picture loaded
  EXPECT_EQ(PixelAt(Frame(), kW / 2, 5), (Rgb{0, 0, 255}));
}

// The logo is smaller than the frame, yet the bottom edge comes out grey, so the start-up picture
// shows the logo scaled over the whole frame.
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
  // Each point lies one pixel outside the darkened box, whose corners the samples above place at
  // (10, 10) and (kW - 11, 359).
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
  // Each line's middle must sit within 12 pixels of the frame's middle column.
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

// With no logo loaded, the blue frame stays behind the one white error line, which starts 5 to 19
// pixels from the left and ends above row 100; the report comes back in the result.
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

// A band here is any run of rows that differ from the background, antialiased edges included, so a
// case's count is the number of text lines drawn; kind 1 splits "time|date" into two value lines
// beside its label line.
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

// Only exact foreground pixels count for the span, so blended glyph edges do not move the centre.
// The single band checks that 1:59 is drawn as one line near mid-height, and the final check finds
// no white pixel anywhere.
TEST_F(RendererTest, CountdownIsCentredInTheForegroundColor) {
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

TEST_F(RendererTest, LongCountdownShowsEveryHourDigitCentred) {
  const auto isFore = [](Rgb p) { return IsWhite(p); };
  countdown_.remainHours = 10;
  RenderMode(DisplayMode::Countdown, "000033", "FFFFFF");
  const auto twoDigits = ColumnSpan(Frame(), {0, 0, kW, kH}, isFore);
  // 1092 hours and 15 minutes are 65535 minutes, so this is the widest hour field the countdown
  // has to fit.
  countdown_.remainHours = 1092;  // the longest countdown: 65535 minutes
  countdown_.remainMinutes = 15;
  RenderMode(DisplayMode::Countdown, "000033", "FFFFFF");
  const auto fourDigits = ColumnSpan(Frame(), {0, 0, kW, kH}, isFore);
  ASSERT_GE(twoDigits.first, 0);
  ASSERT_GE(fourDigits.first, 0);
  // Two more digits make the line wider by about two digit widths, still inside the frame.
  EXPECT_GT(fourDigits.second - fourDigits.first, twoDigits.second - twoDigits.first + 150);
  EXPECT_GT(fourDigits.first, 0);
  EXPECT_LT(fourDigits.second, kW - 1);
  EXPECT_NEAR((fourDigits.first + fourDigits.second) / 2.0, kW / 2.0, 30);
}

// The blank picture is loaded, yet the corners stay black for a colour, a black and an empty
// background alike, because the text picture is opaque; the two white bands are "Hello" and
// "World".
TEST_F(RendererTest, FreeTextShowsOnBlackWhateverTheBackground) {
  pictures_.blank = SolidPicture(kW, kH, {10, 20, 30});
  for (const std::string_view back : {"12AB34", "000000", ""}) {
    RenderMode(DisplayMode::Text, back, "FFFFFF", 0, "Hello\nWorld");
    ASSERT_NE(renderer_.TextPicture(), nullptr);
    EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{0, 0, 0})) << "'" << back << "'";
    EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0, 0, 0})) << "'" << back << "'";
    EXPECT_EQ(RowBands(Frame(), {0, 0, kW, kH}, IsWhite).size(), 2u) << "'" << back << "'";
  }
}

// The long line starting between x 50 and 69 shows the margin. The short line sharing its centre
// shows centring within the block, and the long line ending before kW / 2 + 200 shows that the
// block is not centred on the frame.
TEST_F(RendererTest, FreeTextBlockStartsAtTheMarginWithLinesCentredOnEachOther) {
  RenderMode(DisplayMode::Text, "", "12AB34", 0, "I\nMMMMMMMM");
  const auto isFore = [](Rgb p) { return p == Rgb{0x12, 0xAB, 0x34}; };
  const auto bands = RowBands(Frame(), {0, 0, kW, kH}, isFore);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_GE(bands[0].first, 50);
  const auto shortLine = ColumnSpan(Frame(), {0, bands[0].first, kW, bands[0].second + 1}, isFore);
  const auto longLine = ColumnSpan(Frame(), {0, bands[1].first, kW, bands[1].second + 1}, isFore);
  EXPECT_GE(longLine.first, 50);
  EXPECT_LT(longLine.first, 70);
  // Centred within the block, which is narrower than the frame: well left of the middle.
  EXPECT_NEAR((shortLine.first + shortLine.second) / 2.0,
              (longLine.first + longLine.second) / 2.0, 15);
  EXPECT_LT(longLine.second, kW / 2 + 200);
}

// An empty text gives no picture, so the background rule decides: the colour fills the frame, and
// an empty colour reads as black and selects the blank picture.
TEST_F(RendererTest, EmptyFreeTextShowsOnlyTheBackground) {
  RenderMode(DisplayMode::Text, "12AB34", "FFFFFF", 0, "");
  EXPECT_EQ(renderer_.TextPicture(), nullptr);
  EXPECT_EQ(PixelAt(Frame(), 0, 0), (Rgb{0x12, 0xAB, 0x34}));
  EXPECT_EQ(PixelAt(Frame(), kW / 2, kH / 2), (Rgb{0x12, 0xAB, 0x34}));

  pictures_.blank = SolidPicture(kW, kH, {10, 20, 30});
  RenderMode(DisplayMode::Text, "", "FFFFFF", 0, "");
  EXPECT_EQ(PixelAt(Frame(), kW / 2, kH / 2), (Rgb{10, 20, 30}));
}

// Pixel words are native ARGB32 with alpha in the top byte, so a top byte of 0 at the top-left
// corner means the ground there is transparent.
TEST(MakeTextPictureTest, TheTextOnATransparentGroundOrNone) {
  const FontPtr font = LoadFont("Arial", 102);
  const SurfacePtr picture = MakeTextPicture("Hi", font.get(), 0xFFFFFFFFu);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(cairo_image_surface_get_format(picture.get()), CAIRO_FORMAT_ARGB32);
  const int width = cairo_image_surface_get_width(picture.get());
  const int height = cairo_image_surface_get_height(picture.get());
  // What is not the text lets the frame's black show through.
  cairo_surface_flush(picture.get());
  const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(picture.get()));
  EXPECT_EQ(pixels[0] >> 24, 0u);
  EXPECT_FALSE(RowBands(picture.get(), {0, 0, width, height}, IsWhite).empty());
  EXPECT_EQ(MakeTextPicture("", font.get(), 0xFFFFFFFFu), nullptr);
}

// After three lines, a single "I" must leave one band and a black bottom-right corner, so no part
// of the earlier picture survives.
TEST_F(RendererTest, ANewTextLeavesNothingOfTheOneBefore) {
  RenderMode(DisplayMode::Text, "", "FFFFFF", 0, "MMMMMMMM\nMMMMMMMM\nMMMMMMMM");
  ASSERT_EQ(RowBands(Frame(), {0, 0, kW, kH}, IsWhite).size(), 3u);
  RenderMode(DisplayMode::Text, "", "FFFFFF", 0, "I");
  EXPECT_EQ(RowBands(Frame(), {0, 0, kW, kH}, IsWhite).size(), 1u);
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 1), (Rgb{0, 0, 0}));
}

// The copy is asked for right after the countdown frame. A black blink changes the frame but not
// the copy, a LastFrame blink brings the colour back, and only the plain image mode makes black
// the new last frame.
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

// LastFrameCopy is never called here, so the renderer itself must save the countdown frame before
// the first blink draws over it. The second blink pair checks that showing the copy did not
// replace it.
TEST_F(RendererTest, BlinkShowsTheFrameBeforeItWithoutAskingForTheCopy) {
  pictures_.black = SolidPicture(kW, kH, {0, 0, 0});
  RenderMode(DisplayMode::Countdown, "12AB34");
  RenderImage(DisplayMode::BlinkImage, PictureId::Black, 1);
  RenderImage(DisplayMode::BlinkImage, PictureId::LastFrame, 1);
  EXPECT_EQ(PixelAt(Frame(), kW / 2, 0), (Rgb{0x12, 0xAB, 0x34}));
  RenderImage(DisplayMode::BlinkImage, PictureId::Black, 1);
  RenderImage(DisplayMode::BlinkImage, PictureId::LastFrame, 1);
  EXPECT_EQ(PixelAt(Frame(), kW / 2, 0), (Rgb{0x12, 0xAB, 0x34}));
}

// The copy keeps its 1080 rows, and stretch 1 scales it onto the 1050-row frame, so the new
// frame's bottom-right pixel still shows the old colour.
TEST_F(RendererTest, BlinkAfterANewFrameSizeShowsTheFrameOfTheOldSize) {
  RenderMode(DisplayMode::Countdown, "12AB34");
  renderer_.SetFrameSize(kW, kH - 30);
  RenderImage(DisplayMode::BlinkImage, PictureId::LastFrame, 1);
  EXPECT_EQ(PixelAt(Frame(), kW - 1, kH - 31), (Rgb{0x12, 0xAB, 0x34}));
  EXPECT_EQ(cairo_image_surface_get_height(renderer_.LastFrameCopy()), kH);
}

// Once a frame of the new size is drawn, the copy follows that size and holds the new frame's
// pixels.
TEST_F(RendererTest, NewFrameSizeGivesANewFrameAndCopy) {
  RenderMode(DisplayMode::Countdown, "12AB34");
  renderer_.SetFrameSize(kW, kH - 30);
  EXPECT_EQ(cairo_image_surface_get_height(Frame()), kH - 30);
  RenderMode(DisplayMode::Countdown, "FF0000");
  EXPECT_EQ(cairo_image_surface_get_height(renderer_.LastFrameCopy()), kH - 30);
  EXPECT_EQ(PixelAt(renderer_.LastFrameCopy(), kW - 1, kH - 31), (Rgb{255, 0, 0}));
}

}  // namespace
