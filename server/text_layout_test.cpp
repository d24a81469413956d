/*
 * Tests text layout against sizes from MeasureText in the same font, so expectations follow
 * whatever the font gives instead of fixed pixel counts. Wrapping, alignment, spacing, outlines,
 * rotation, measure-only results, image numbers, the None cases and normalisation each get their
 * own test. One font is loaded for the whole suite and freed at its end, and pixel helpers read
 * ARGB32 data directly after a flush.
 */
#include "server/text_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "server/fonts.h"

namespace {

class TextLayoutTest : public ::testing::Test {
 protected:
  // release() hands ownership to the static field; TearDownTestSuite frees it with
  // FontDescriptionDeleter, so every test shares one font.
  static void SetUpTestSuite() { font_ = LoadFont("Arial", 52).release(); }
  static void TearDownTestSuite() {
    FontDescriptionDeleter()(font_);
    font_ = nullptr;
  }

  // Every other field stays zero, which normalisation turns into the defaults: wrapping, no width
  // limit, left alignment, opaque black, no outline, a new picture.
  static TextLayoutParams Params(std::string text) {
    TextLayoutParams p;
    p.text = std::move(text);
    p.font = font_;
    return p;
  }
  static TextSize Size(std::string_view text) { return MeasureText(font_, text); }

  static std::vector<std::string> Texts(const TextImage& image) {
    std::vector<std::string> texts;
    for (const LayoutLine& line : image.lines) texts.push_back(line.lineText);
    return texts;
  }

  static PangoFontDescription* font_;
};
PangoFontDescription* TextLayoutTest::font_ = nullptr;

// Reads one native 32-bit word at y*stride + x*4, alpha in the top byte and premultiplied; the
// caller must flush the surface first.
uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
}

// Starts inverted so the first inked pixel sets all four sides; a picture with no ink gives a
// negative width.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int Width() const { return right - left + 1; }
  int Height() const { return bottom - top + 1; }
};

// The bounding box of every pixel that is not fully transparent.
Box InkBox(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  Box box;
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y) {
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) {
      if ((PixelAt(surface, x, y) >> 24) == 0) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// The limit is exactly one word wide and "mmm mmm" is wider, so every word gets its own line.
// Wrapped lines keep the trailing space in their text but not in lineWidth, so each width and the
// picture width equal the single word's.
TEST_F(TextLayoutTest, EqualWordsWrapIntoThreeLinesWithSpacesOutsideTheWidth) {
  const int32_t one = Size("mmm").width;
  ASSERT_LT(one, Size("mmm mmm").width);
  TextLayoutParams p = Params("mmm mmm mmm");
  p.width = one;
  const TextImage image = LayoutTextImage(p);
  ASSERT_EQ(image.kind, TextImageKind::Picture);
  EXPECT_EQ(Texts(image), (std::vector<std::string>{"mmm ", "mmm ", "mmm"}));
  for (const LayoutLine& line : image.lines) EXPECT_EQ(line.lineWidth, one);
  EXPECT_EQ(p.width, one);
  EXPECT_EQ(cairo_image_surface_get_width(image.picture.get()), one);
}

// At half the long word's width, "a extraordinarily" overflows, so "a " stands alone; the long
// word is never split and widens the block past the requested limit.
TEST_F(TextLayoutTest, OverWideWordStandsAloneAndSetsTheWidth) {
  const int32_t wide = Size("extraordinarily").width;
  TextLayoutParams p = Params("a extraordinarily b");
  p.width = wide / 2;
  const TextImage image = LayoutTextImage(p);
  ASSERT_EQ(image.kind, TextImageKind::Picture);
  EXPECT_EQ(Texts(image), (std::vector<std::string>{"a ", "extraordinarily ", "b"}));
  EXPECT_EQ(image.lines[1].lineWidth, wide);
  EXPECT_EQ(p.width, wide);
  EXPECT_EQ(cairo_image_surface_get_width(image.picture.get()), wide);
}

// Width 0 means no limit, so only the line feed breaks, and the written-back width is the wider
// line's.
TEST_F(TextLayoutTest, WidthZeroBreaksOnlyAtLineFeeds) {
  TextLayoutParams p = Params("one two three four\nfive six");
  const TextImage image = LayoutTextImage(p);
  EXPECT_EQ(Texts(image), (std::vector<std::string>{"one two three four", "five six"}));
  EXPECT_EQ(p.width, Size("one two three four").width);
}

// The reader yields empty words between the spaces, each followed by one appended space, so "a",
// "", "" and "b" rebuild "a   b" on one line measured as a whole.
TEST_F(TextLayoutTest, SpacesInARowStayInTheLine) {
  TextLayoutParams p = Params("a   b");
  const TextImage image = LayoutTextImage(p);
  ASSERT_EQ(image.lines.size(), 1u);
  EXPECT_EQ(image.lines[0].lineText, "a   b");
  EXPECT_EQ(image.lines[0].lineWidth, Size("a   b").width);
}

// The middle word is empty and ends at a line feed, so an empty line of width 0 but one line's
// height is pushed. With spacing 0 the third line sits at 2 line heights and the block is 3 high.
TEST_F(TextLayoutTest, TwoLineFeedsGiveThreeLinesWithALineHeightEach) {
  const int32_t lineHeight = Size("Ag").height;
  ASSERT_GT(lineHeight, 0);
  TextLayoutParams p = Params("a\n\nb");
  const TextImage image = LayoutTextImage(p);
  ASSERT_EQ(image.kind, TextImageKind::Picture);
  EXPECT_EQ(Texts(image), (std::vector<std::string>{"a", "", "b"}));
  ASSERT_EQ(image.lines.size(), 3u);
  EXPECT_EQ(image.lines[1].lineWidth, 0);
  for (const LayoutLine& line : image.lines) EXPECT_EQ(line.lineHeight, lineHeight);
  EXPECT_EQ(image.lines[2].y, 2 * lineHeight);
  EXPECT_EQ(p.height, 3 * lineHeight);
}

// Line feeds alone make lines of height but no width: nothing to draw.
TEST_F(TextLayoutTest, OnlyLineFeedsGiveNone) {
  // Three empty lines give a block width of 0, which is below 1, so the result is None; the 0 has
  // already been written back into p.width.
  TextLayoutParams p = Params("\n\n");
  const TextImage image = LayoutTextImage(p);
  EXPECT_EQ(image.kind, TextImageKind::None);
  EXPECT_EQ(image.picture, nullptr);
  EXPECT_EQ(p.width, 0);
}

// With wrap -1 both the width limit of 10 and the line feed are ignored; single-paragraph mode
// keeps the line feed inside one line, so the height is one line's.
TEST_F(TextLayoutTest, WithoutWrappingTheWholeTextIsOneLine) {
  TextLayoutParams p = Params("one two\nthree");
  p.wrap = -1;
  p.width = 10;
  const TextImage image = LayoutTextImage(p);
  ASSERT_EQ(image.kind, TextImageKind::Picture);
  ASSERT_EQ(image.lines.size(), 1u);
  EXPECT_EQ(image.lines[0].lineText, "one two\nthree");
  EXPECT_EQ(p.width, Size("one two\nthree").width);
  EXPECT_EQ(p.height, Size("x").height);
}

// Centring ignores the margin because it is already inside the block: (104 - 51) / 2 = 26.5 rounds
// to 27, and (100 - 51) / 2 = 24.5 to 25. Right alignment subtracts it: 100 - 51 - 2 = 47.
TEST(TextLayoutAlign, LinePositions) {
  struct Case {
    int32_t align, blockWidth, lineWidth, margin, x;
  };
  const Case cases[] = {
      {kAlignCentre, 100, 51, 0, 25},  // 24.5 rounds away from zero
      {kAlignCentre, 100, 50, 0, 25},
      {kAlignCentre, 100, 100, 0, 0},
      {kAlignCentre, 104, 51, 2, 27},  // the margin is inside the block width
      {kAlignLeft, 100, 51, 0, 0},
      {kAlignLeft, 100, 51, 2, 2},
      {kAlignRight, 100, 51, 0, 49},
      {kAlignRight, 100, 51, 2, 47},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignLineX(c.align, c.blockWidth, c.lineWidth, c.margin), c.x)
        << "align " << c.align << " block " << c.blockWidth << " line " << c.lineWidth;
  }
}

// measureOnly still places the lines. The block is as wide as the longer line, so on the right the
// short line starts at the difference; centring is allowed one pixel for rounding the half.
TEST_F(TextLayoutTest, LinesAreAlignedInTheBlock) {
  const int32_t shortWidth = Size("ab").width;
  const int32_t longWidth = Size("abcdefgh").width;
  TextLayoutParams right = Params("ab\nabcdefgh");
  right.align = kAlignRight;
  right.measureOnly = 1;
  const TextImage r = LayoutTextImage(right);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].x, longWidth - shortWidth);
  EXPECT_EQ(r.lines[1].x, 0);

  TextLayoutParams centre = Params("ab\nabcdefgh");
  centre.align = kAlignCentre;
  centre.measureOnly = 1;
  const TextImage c = LayoutTextImage(centre);
  EXPECT_LE(std::abs(2 * c.lines[0].x - (longWidth - shortWidth)), 1);
}

// Spacing is added after each line and the last one taken back, so three lines give 3 line heights
// plus 2 spacings; -5 makes lines overlap while the block stays positive.
TEST_F(TextLayoutTest, LineSpacingAddsBetweenLinesOnly) {
  const int32_t lh = Size("a").height;
  for (const int32_t spacing : {10, -5}) {
    TextLayoutParams p = Params("a\nb\nc");
    p.lineSpacing = spacing;
    p.measureOnly = 1;
    const TextImage image = LayoutTextImage(p);
    ASSERT_EQ(image.lines.size(), 3u);
    EXPECT_EQ(p.height, 3 * lh + 2 * spacing);
    EXPECT_EQ(image.lines[1].y, lh + spacing);
    EXPECT_EQ(image.lines[2].y, 2 * (lh + spacing));
  }
}

// An outline width of 2 adds 2 pixels on each side and moves every line by 2 in both directions,
// through the margin passed to AlignLineX and added to y.
TEST_F(TextLayoutTest, OutlineGrowsThePictureAndShiftsTheLines) {
  TextLayoutParams plain = Params("Outline\nTwo");
  plain.measureOnly = 1;
  const TextImage without = LayoutTextImage(plain);
  TextLayoutParams outlined = Params("Outline\nTwo");
  outlined.measureOnly = 1;
  outlined.outline = 1;
  outlined.outlineWidth = 2;
  const TextImage with = LayoutTextImage(outlined);
  EXPECT_EQ(outlined.width, plain.width + 4);
  EXPECT_EQ(outlined.height, plain.height + 4);
  ASSERT_EQ(with.lines.size(), without.lines.size());
  for (size_t i = 0; i < with.lines.size(); ++i) {
    EXPECT_EQ(with.lines[i].x, without.lines[i].x + 2);
    EXPECT_EQ(with.lines[i].y, without.lines[i].y + 2);
  }
}

// Every outline pixel lies within the outline width of a text pixel, and every pixel that
// close to a text pixel is text or outline.
TEST_F(TextLayoutTest, OutlineSurroundsTextPixelsWithinItsWidth) {
  // Checks the sliding-window outline against a brute-force square search for reaches 1, 2 and 5.
  // Opaque black text and the default opaque white outline give exact pixel values to compare.
  for (const int reach : {1, 2, 5}) {
    SCOPED_TRACE(reach);
    TextLayoutParams p = Params("Hi!");
    p.color = kOpaqueBlack;
    p.outline = 1;
    p.outlineWidth = reach;
    const TextImage image = LayoutTextImage(p);
    ASSERT_NE(image.picture, nullptr);
    cairo_surface_t* s = image.picture.get();
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s);
    const int h = cairo_image_surface_get_height(s);
    const uint32_t text = 0xFF000000u;
    const uint32_t outline = 0xFFFFFFFFu;
    auto nearText = [&](int x, int y) {
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && PixelAt(s, nx, ny) == text) return true;
        }
      return false;
    };
    int textPixels = 0, outlinePixels = 0, wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t v = PixelAt(s, x, y);
        const bool near = nearText(x, y);
        if (v == text) ++textPixels;
        if (v == outline) ++outlinePixels;
        // Wrong: an outline pixel with no text pixel within reach, or a pixel within reach of text
        // that is neither text nor outline, such as a partly covered edge pixel left unpainted.
        if ((v == outline && !near) || (v != text && near && v != outline)) ++wrong;
      }
    }
    EXPECT_GT(textPixels, 50);
    EXPECT_GT(outlinePixels, 50);
    EXPECT_EQ(wrong, 0);
  }
}

// With an outline a text colour of alpha 0 gets alpha 1, written back into the params; without one
// the colour is left as given.
TEST_F(TextLayoutTest, OutlineMakesTransparentTextAlphaOne) {
  TextLayoutParams p = Params("x");
  p.color = 0x00123456u;
  p.outline = 1;
  LayoutTextImage(p);
  EXPECT_EQ(p.color, 0x01123456u);

  TextLayoutParams noOutline = Params("x");
  noOutline.color = 0x00123456u;
  LayoutTextImage(noOutline);
  EXPECT_EQ(noOutline.color, 0x00123456u);
}

// Outline colour 0 defaults to opaque white, equal to the text colour here, so the outline colour
// is lowered by one to 0xFFFFFFFE.
TEST_F(TextLayoutTest, OutlineColorEqualToTextColorIsMovedByOne) {
  TextLayoutParams p = Params("x");
  p.color = kOpaqueWhite;
  p.outline = 1;  // outline color 0 becomes opaque white, the text color
  LayoutTextImage(p);
  EXPECT_EQ(p.outlineColor, kOpaqueWhite - 1);
}

// At 90 degrees the sine is 1 and the cosine rounds away, so width and height swap. The origin
// moves down by the old width, so the line's corner (0, 0) lands at (0, flat width); ink boxes are
// compared with 2 pixels of slack for antialiasing.
TEST_F(TextLayoutTest, Angle90SwapsTheSizeAndTurnsTheText) {
  TextLayoutParams flat = Params("Hello World");
  const TextImage flatImage = LayoutTextImage(flat);
  TextLayoutParams turned = Params("Hello World");
  turned.angle = 90;
  const TextImage turnedImage = LayoutTextImage(turned);
  ASSERT_EQ(turnedImage.kind, TextImageKind::Picture);
  EXPECT_EQ(turned.width, flat.height);
  EXPECT_EQ(turned.height, flat.width);
  // The line's top-left corner ends at the bottom-left: the text reads upwards.
  ASSERT_EQ(turnedImage.lines.size(), 1u);
  EXPECT_EQ(turnedImage.lines[0].x, 0);
  EXPECT_EQ(turnedImage.lines[0].y, flat.width);

  const Box flatInk = InkBox(flatImage.picture.get());
  const Box turnedInk = InkBox(turnedImage.picture.get());
  ASSERT_GT(flatInk.Width(), flatInk.Height());
  EXPECT_NEAR(turnedInk.Width(), flatInk.Height(), 2);
  EXPECT_NEAR(turnedInk.Height(), flatInk.Width(), 2);
}

// The sizes must match those of a drawn picture, and the drawn surface must have exactly the size
// written back into the params.
TEST_F(TextLayoutTest, MeasureOnlyGivesTheSizeAndNoPicture) {
  TextLayoutParams drawn = Params("Size me");
  const TextImage picture = LayoutTextImage(drawn);
  TextLayoutParams measured = Params("Size me");
  measured.measureOnly = 1;
  const TextImage sizes = LayoutTextImage(measured);
  EXPECT_EQ(sizes.kind, TextImageKind::Measured);
  EXPECT_EQ(sizes.picture, nullptr);
  EXPECT_GT(measured.width, 0);
  EXPECT_EQ(measured.width, drawn.width);
  EXPECT_EQ(measured.height, drawn.height);
  EXPECT_EQ(cairo_image_surface_get_width(picture.picture.get()), drawn.width);
  EXPECT_EQ(cairo_image_surface_get_height(picture.picture.get()), drawn.height);
}

// 0xFF0000FF is red in the low byte; cairo stores a fully covered pixel as 0xFFFF0000. Partly
// covered pixels are premultiplied red at lower alpha, so the green and blue bits stay zero
// everywhere, and the corner is fully transparent.
TEST_F(TextLayoutTest, PictureIsTransparentAroundTextInTheColor) {
  TextLayoutParams p = Params("H");
  p.color = 0xFF0000FFu;  // red in the low byte, opaque
  const TextImage image = LayoutTextImage(p);
  ASSERT_NE(image.picture, nullptr);
  cairo_surface_t* s = image.picture.get();
  cairo_surface_flush(s);
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  EXPECT_EQ(PixelAt(s, 0, 0), 0u);
  int red = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const uint32_t v = PixelAt(s, x, y);
      if (v == 0xFFFF0000u) ++red;
      // Every drawn pixel is red at some coverage: no green or blue.
      EXPECT_EQ(v & 0x0000FFFFu, 0u);
    }
  EXPECT_GT(red, 20);
}

// Image number 0 is normalised to -1 and written back, meaning the result owns a new picture; 7
// comes back with the picture.
TEST_F(TextLayoutTest, ImageNumberComesBackWithThePicture) {
  TextLayoutParams fresh = Params("n");
  const TextImage a = LayoutTextImage(fresh);
  EXPECT_EQ(fresh.imageNumber, -1);
  EXPECT_EQ(a.imageNumber, -1);
  EXPECT_NE(a.picture, nullptr);

  TextLayoutParams numbered = Params("n");
  numbered.imageNumber = 7;
  const TextImage b = LayoutTextImage(numbered);
  EXPECT_EQ(b.kind, TextImageKind::Picture);
  EXPECT_EQ(b.imageNumber, 7);
  EXPECT_NE(b.picture, nullptr);
}

// Empty text returns before normalising, so even an invalid align of 9 is left as given.
TEST_F(TextLayoutTest, EmptyTextGivesNoneAndLeavesTheParams) {
  TextLayoutParams p = Params("");
  p.align = 9;
  const TextImage image = LayoutTextImage(p);
  EXPECT_EQ(image.kind, TextImageKind::None);
  EXPECT_EQ(image.picture, nullptr);
  EXPECT_EQ(p.align, 9);
}

TEST_F(TextLayoutTest, NullFontUsesTheDefaultFont) {
  TextLayoutParams p;
  p.text = "default";
  const TextImage image = LayoutTextImage(p);
  EXPECT_EQ(image.kind, TextImageKind::Picture);
  EXPECT_GT(p.width, 0);
  EXPECT_GT(p.height, 0);
}

// Block height is summed in 64 bits, so two lines plus 2000000000 of spacing exceed the largest
// picture side instead of overflowing, and the result is None.
TEST_F(TextLayoutTest, HugeLineSpacingGivesNone) {
  TextLayoutParams p = Params("a\nb");
  p.lineSpacing = 2000000000;
  EXPECT_EQ(LayoutTextImage(p).kind, TextImageKind::None);
}

// Zeroed params take the defaults, while width and height stay 0, meaning no limit. Out-of-range
// values fall back the same way, and valid values, including a colour of alpha 0 and a negative
// spacing, pass unchanged.
TEST(TextLayoutNormalise, InvalidValuesBecomeDefaults) {
  TextLayoutParams zero;
  NormaliseTextLayoutParams(zero);
  EXPECT_EQ(zero.color, kOpaqueBlack);
  EXPECT_EQ(zero.align, kAlignLeft);
  EXPECT_EQ(zero.width, 0);
  EXPECT_EQ(zero.height, 0);
  EXPECT_EQ(zero.angle, 0.0f);
  EXPECT_EQ(zero.wrap, 1);
  EXPECT_EQ(zero.outline, -1);
  EXPECT_EQ(zero.outlineColor, kOpaqueWhite);
  EXPECT_EQ(zero.outlineWidth, 1);
  EXPECT_EQ(zero.imageNumber, -1);
  EXPECT_EQ(zero.measureOnly, -1);

  TextLayoutParams odd;
  odd.align = 4;
  odd.width = -3;
  odd.height = -1;
  odd.angle = -0.0f;
  odd.wrap = 2;
  odd.outline = 5;
  odd.outlineWidth = -2;
  odd.measureOnly = 0;
  NormaliseTextLayoutParams(odd);
  EXPECT_EQ(odd.align, kAlignLeft);
  EXPECT_EQ(odd.width, 0);
  EXPECT_EQ(odd.height, 0);
  // -0 compares equal to 0 and is overwritten with a positive zero, and NaN fails the finiteness
  // check and becomes 0 as well.
  EXPECT_FALSE(std::signbit(odd.angle));
  EXPECT_EQ(odd.wrap, 1);
  EXPECT_EQ(odd.outline, -1);
  EXPECT_EQ(odd.outlineWidth, 1);
  EXPECT_EQ(odd.measureOnly, -1);

  TextLayoutParams notANumber;
  notANumber.angle = std::numeric_limits<float>::quiet_NaN();
  NormaliseTextLayoutParams(notANumber);
  EXPECT_EQ(notANumber.angle, 0.0f);

  TextLayoutParams valid;
  valid.color = 0x00ABCDEFu;
  valid.align = kAlignRight;
  valid.width = 300;
  valid.angle = 45.5f;
  valid.wrap = -1;
  valid.lineSpacing = -4;
  valid.outline = 1;
  valid.outlineColor = 0x80FF0000u;
  valid.outlineWidth = 3;
  valid.imageNumber = 12;
  valid.measureOnly = 1;
  const TextLayoutParams before = valid;
  NormaliseTextLayoutParams(valid);
  EXPECT_EQ(valid.color, before.color);
  EXPECT_EQ(valid.align, before.align);
  EXPECT_EQ(valid.width, before.width);
  EXPECT_EQ(valid.angle, before.angle);
  EXPECT_EQ(valid.wrap, before.wrap);
  EXPECT_EQ(valid.lineSpacing, before.lineSpacing);
  EXPECT_EQ(valid.outline, before.outline);
  EXPECT_EQ(valid.outlineColor, before.outlineColor);
  EXPECT_EQ(valid.outlineWidth, before.outlineWidth);
  EXPECT_EQ(valid.imageNumber, before.imageNumber);
  EXPECT_EQ(valid.measureOnly, before.measureOnly);
}

}  // namespace
