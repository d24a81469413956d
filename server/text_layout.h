#pragma once
// Turns a text into a transparent picture: breaks it into lines (at line feeds and, if asked,
// between words so that no line is wider than a maximum), measures every line in a font,
// aligns the lines, optionally rotates the block, draws the lines in a color and optionally
// surrounds every glyph with an outline. Pango measures, cairo draws.
#include <pango/pango.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/cairo_holders.h"

// Colors are 32-bit values with red in the lowest byte and alpha in the top byte:
// 0xAABBGGRR.
constexpr uint32_t kOpaqueBlack = 0xFF000000u;
constexpr uint32_t kOpaqueWhite = 0xFFFFFFFFu;

constexpr int32_t kAlignLeft = 1;
constexpr int32_t kAlignRight = 2;
constexpr int32_t kAlignCentre = 3;

// What the caller asks for. Zero in any field means "the default"; LayoutTextImage writes
// the normalised values back, and on every result but None `width` and `height` hold the
// picture size.
struct TextLayoutParams {
  std::string text;  // UTF-8; separators are the space and the line feed
  uint32_t color = 0;  // 0 → opaque black
  const PangoFontDescription* font = nullptr;  // null → pango's default font
  int32_t align = 0;        // kAlignLeft, kAlignRight, kAlignCentre; anything else → left
  int32_t width = 0;        // in: maximum line width, 0 = no limit; out: picture width
  int32_t height = 0;       // out: picture height
  float angle = 0;          // degrees, counter-clockwise on screen; 0 = none
  int32_t wrap = 0;         // 1 = break between words at `width`, -1 = one single line
  int32_t lineSpacing = 0;  // extra pixels between two lines, may be negative
  int32_t outline = 0;      // 1 = outline every glyph, -1 = none
  uint32_t outlineColor = 0;  // 0 → opaque white
  int32_t outlineWidth = 0;   // pixels, at least 1
  int32_t imageNumber = 0;    // -1 = a new picture; see TextImage
  int32_t measureOnly = 0;    // 1 = only compute `width` and `height`
};

// One placed line: its text and the top-left corner it is drawn at (after rotation), with
// its measured size. A line ended by wrapping keeps its trailing space in `lineText`, not in
// `lineWidth`.
struct LayoutLine {
  std::string lineText;
  int32_t x = 0;
  int32_t y = 0;
  int32_t lineWidth = 0;
  int32_t lineHeight = 0;
};

enum class TextImageKind {
  None,  // empty text, nothing measurable, a block of no size or too big for a picture, or
         // no new picture could be made
  Measured,  // measureOnly: sizes in the params, no picture
  Picture,   // a picture was asked for; see TextImage::picture
};

// The result of LayoutTextImage. Pictures in this server are owned values rather than
// entries of a numbered table, so `imageNumber` maps like this: with -1 the result owns the
// new picture, and creation failing gives None. With any other number the caller keeps its
// own table of pictures; the result hands back the picture together with that number so the
// caller can file it there. Then the result is Picture even when creation failed, with a
// null `picture` (nothing drawn) that the caller must check.
struct TextImage {
  TextImageKind kind = TextImageKind::None;
  SurfacePtr picture;         // ARGB32 (premultiplied), transparent around the text
  int32_t imageNumber = -1;   // the number the picture was made under
  std::vector<LayoutLine> lines;  // placed lines (empty for None)
};

TextImage LayoutTextImage(TextLayoutParams& params);

// The defaults and limits LayoutTextImage applies before it starts. Exposed so that callers
// filling params by hand can see what their values become.
void NormaliseTextLayoutParams(TextLayoutParams& params);

// Size of a text set in one line in `font`, each to the nearest whole pixel; the height is
// that of one line also for an empty text.
struct TextSize {
  int32_t width = 0;
  int32_t height = 0;
};
TextSize MeasureText(const PangoFontDescription* font, std::string_view text);

// Left edge of a line of `lineWidth` in a block of `blockWidth` (which already includes the
// outline margin on both sides). Centring rounds halves away from zero.
int32_t AlignLineX(int32_t align, int32_t blockWidth, int32_t lineWidth, int32_t outlineMargin);
