#include "server/text_layout.h"

#include <glib-object.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// The largest picture side cairo can create; a bigger block can never become a picture.
constexpr int64_t kMaxPictureSide = 32767;

int32_t RoundToInt(double value) { return static_cast<int32_t>(std::lround(value)); }

// A pango layout on a cairo context, set up the same way for measuring and for drawing.
// Single-paragraph mode keeps a line feed from breaking a text that is laid out as one line.
struct LayoutPtrDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutPtrDeleter>;

LayoutPtr MakeLayout(cairo_t* cr, const PangoFontDescription* font) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  if (!layout) return nullptr;
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  if (font) pango_layout_set_font_description(layout.get(), font);
  return layout;
}

TextSize LogicalSize(PangoLayout* layout, std::string_view text) {
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  return TextSize{RoundToInt(static_cast<double>(logical.width) / PANGO_SCALE),
                  RoundToInt(static_cast<double>(logical.height) / PANGO_SCALE)};
}

// Measures on a 1 x 1 scratch surface so that no large picture is touched.
class Measurer {
 public:
  explicit Measurer(const PangoFontDescription* font)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)) {
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) return;
    context_.reset(cairo_create(surface_.get()));
    if (cairo_status(context_.get()) != CAIRO_STATUS_SUCCESS) return;
    layout_ = MakeLayout(context_.get(), font);
  }
  bool Ok() const { return layout_ != nullptr; }
  TextSize Measure(std::string_view text) { return LogicalSize(layout_.get(), text); }

 private:
  SurfacePtr surface_;
  ContextPtr context_;
  LayoutPtr layout_;
};

// Reads the text word by word. The end of the text counts as a separator of its own, read
// one position past the last character, so that stepping back over it reads it again.
class WordReader {
 public:
  static constexpr int kEnd = -1;
  explicit WordReader(std::string_view text) : text_(text) {}

  // Appends the next word to `out` and returns its separator: ' ', '\n' or kEnd.
  int ReadWord(std::string& out) {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == ' ' || c == '\n') return c;
      out.push_back(c);
    }
    pos_ = text_.size() + 1;
    return kEnd;
  }
  void StepBack() { --pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::vector<LayoutLine> WrapLines(Measurer& measure, std::string_view text, int32_t maxWidth) {
  std::vector<LayoutLine> lines;
  WordReader reader(text);
  std::string cur;
  std::string prev;
  int32_t prevW = 0;
  for (;;) {
    std::string word;
    const int separator = reader.ReadWord(word);
    cur += word;
    const int32_t w = measure.Measure(cur).width;
    if (maxWidth != 0 && w > maxWidth && !prev.empty()) {
      // The previous acceptable line is complete; the word starts the next one and the
      // separator is read again there. A word wider than the limit on its own is never split.
      lines.push_back({prev, 0, 0, prevW, measure.Measure(prev).height});
      cur = word;
      prev.clear();
      reader.StepBack();
      continue;
    }
    if (separator == '\n' || separator == WordReader::kEnd) {
      lines.push_back({cur, 0, 0, w, measure.Measure(cur).height});
      cur.clear();
      prev.clear();
      if (separator == WordReader::kEnd) break;
      continue;
    }
    cur += ' ';
    prev = cur;
    prevW = w;  // the width without the trailing space
  }
  return lines;
}

// Cairo's pixel value for a color: ARGB32 is premultiplied, so the value is taken from a
// pixel painted by cairo itself, which is exactly what a fully covered text pixel becomes.
uint32_t PixelOf(uint32_t color) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  ContextPtr cr(cairo_create(surface.get()));
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr.get(), (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                        ((color >> 16) & 0xFF) / 255.0, ((color >> 24) & 0xFF) / 255.0);
  cairo_paint(cr.get());
  cairo_surface_flush(surface.get());
  return *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface.get()));
}

// Every pixel that is not a text pixel and lies within `reach` pixels horizontally and
// vertically of a text pixel becomes the outline color. Text pixels are found before any
// pixel is painted, so the outline can never be mistaken for text, even when premultiplying
// makes two colors one pixel value. The square around each text pixel is applied as a
// horizontal then a vertical sliding window, so the cost does not grow with `reach`.
void DrawOutline(cairo_surface_t* picture, uint32_t textPixel, uint32_t outlinePixel,
                 int32_t reach) {
  cairo_surface_flush(picture);
  unsigned char* data = cairo_image_surface_get_data(picture);
  const int32_t w = cairo_image_surface_get_width(picture);
  const int32_t h = cairo_image_surface_get_height(picture);
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(picture));
  auto row = [&](int32_t y) { return reinterpret_cast<uint32_t*>(data + y * stride); };
  const size_t cells = static_cast<size_t>(w) * h;

  std::vector<uint8_t> text(cells);
  for (int32_t y = 0; y < h; ++y) {
    const uint32_t* pixels = row(y);
    for (int32_t x = 0; x < w; ++x) text[static_cast<size_t>(y) * w + x] = pixels[x] == textPixel;
  }

  // across[i]: a text pixel lies within `reach` columns in the same row.
  std::vector<uint8_t> across(cells);
  std::vector<int32_t> prefix(static_cast<size_t>(w) + 1);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* line = text.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + line[x];
    uint8_t* out = across.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      out[x] = prefix[std::min(w, x + reach + 1)] - prefix[std::max(0, x - reach)] > 0;
    }
  }

  // count[x]: rows within `reach` of the current row whose `across` is set in column x.
  std::vector<int32_t> count(static_cast<size_t>(w));
  auto addRow = [&](int32_t y, int32_t sign) {
    const uint8_t* line = across.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) count[x] += sign * line[x];
  };
  for (int32_t y = 0; y < h && y <= reach; ++y) addRow(y, 1);
  for (int32_t y = 0; y < h; ++y) {
    uint32_t* pixels = row(y);
    const uint8_t* isText = text.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      if (count[x] > 0 && !isText[x]) pixels[x] = outlinePixel;
    }
    if (static_cast<int64_t>(y) + reach + 1 < h) addRow(y + reach + 1, 1);
    if (static_cast<int64_t>(y) - reach >= 0) addRow(y - reach, -1);
  }
  cairo_surface_mark_dirty(picture);
}

void DrawLines(cairo_surface_t* picture, const TextLayoutParams& params,
               const std::vector<LayoutLine>& lines) {
  ContextPtr cr(cairo_create(picture));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return;
  LayoutPtr layout = MakeLayout(cr.get(), params.font);
  if (!layout) return;
  const uint32_t c = params.color;
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr.get(), (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        ((c >> 16) & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
  for (const LayoutLine& line : lines) {
    cairo_save(cr.get());
    cairo_translate(cr.get(), line.x, line.y);
    // Cairo turns clockwise on a y-down surface; the angle turns the text counter-clockwise.
    if (params.angle != 0) cairo_rotate(cr.get(), -params.angle * std::numbers::pi / 180.0);
    pango_layout_set_text(layout.get(), line.lineText.data(),
                          static_cast<int>(line.lineText.size()));
    pango_cairo_update_layout(cr.get(), layout.get());
    pango_cairo_show_layout(cr.get(), layout.get());
    cairo_restore(cr.get());
  }
}

}  // namespace

void NormaliseTextLayoutParams(TextLayoutParams& p) {
  if (p.color == 0) p.color = kOpaqueBlack;
  if (p.align != kAlignLeft && p.align != kAlignRight && p.align != kAlignCentre) {
    p.align = kAlignLeft;
  }
  if (p.width < 1) p.width = 0;
  if (p.height < 1) p.height = 0;
  // -0 becomes 0; an angle that is not a number would make every size and position
  // meaningless, so it means no rotation as well.
  if (p.angle == 0 || !std::isfinite(p.angle)) p.angle = 0;
  if (p.wrap != 1 && p.wrap != -1) p.wrap = 1;
  if (p.outline != 1 && p.outline != -1) p.outline = -1;
  if (p.outlineColor == 0) p.outlineColor = kOpaqueWhite;
  if (p.outlineWidth < 1) p.outlineWidth = 1;
  if (p.imageNumber == 0) p.imageNumber = -1;
  if (p.measureOnly != 1 && p.measureOnly != -1) p.measureOnly = -1;
}

TextSize MeasureText(const PangoFontDescription* font, std::string_view text) {
  Measurer measure(font);
  if (!measure.Ok()) return {};
  return measure.Measure(text);
}

int32_t AlignLineX(int32_t align, int32_t blockWidth, int32_t lineWidth, int32_t outlineMargin) {
  switch (align) {
    case kAlignRight:
      return blockWidth - lineWidth - outlineMargin;
    case kAlignCentre:
      return RoundToInt((static_cast<double>(blockWidth) - lineWidth) / 2.0);
    default:
      return outlineMargin;
  }
}

TextImage LayoutTextImage(TextLayoutParams& p) {
  TextImage result;
  if (p.text.empty()) return result;

  NormaliseTextLayoutParams(p);
  const bool outline = p.outline == 1;
  if (outline) {
    // Text pixels and outline pixels must always be told apart.
    if ((p.color >> 24) == 0) p.color |= 0x01000000u;
    if (p.color == p.outlineColor) p.outlineColor -= 1;
  }
  const int32_t margin = outline ? p.outlineWidth : 0;

  std::vector<LayoutLine> lines;
  {
    Measurer measure(p.font);
    if (measure.Ok()) {
      if (p.wrap == 1) {
        lines = WrapLines(measure, p.text, p.width);
      } else {
        const TextSize size = measure.Measure(p.text);
        lines.push_back({p.text, 0, 0, size.width, size.height});
      }
    }
  }

  // Block size, computed wide so that extreme spacings or outline widths cannot overflow.
  int64_t blockW = 0;
  int64_t blockH = 0;
  for (const LayoutLine& line : lines) {
    blockW = std::max<int64_t>(blockW, line.lineWidth);
    blockH += static_cast<int64_t>(line.lineHeight) + p.lineSpacing;
  }
  if (!lines.empty()) blockH -= p.lineSpacing;
  if (outline) {
    blockW += 2 * static_cast<int64_t>(p.outlineWidth);
    blockH += 2 * static_cast<int64_t>(p.outlineWidth);
  }
  if (blockW > kMaxPictureSide || std::abs(blockH) > kMaxPictureSide) return result;
  p.width = static_cast<int32_t>(blockW);
  p.height = static_cast<int32_t>(blockH);

  int64_t y = 0;
  for (LayoutLine& line : lines) {
    line.x = AlignLineX(p.align, p.width, line.lineWidth, margin);
    line.y = static_cast<int32_t>(y) + margin;
    y += static_cast<int64_t>(line.lineHeight) + p.lineSpacing;
  }

  if (p.angle != 0) {
    const float radians = p.angle * std::numbers::pi_v<float> / 180.0f;
    const float s = std::sin(radians);
    const float c = std::cos(radians);
    const float w = static_cast<float>(p.width);
    const float h = static_cast<float>(p.height);
    p.width = RoundToInt(std::fabs(c * w) + std::fabs(s * h));
    p.height = RoundToInt(std::fabs(-s * w) + std::fabs(c * h));
    int32_t ox = 0;
    int32_t oy = 0;
    if (c < 0) ox = RoundToInt(ox + -c * w);
    if (s < 0) ox = RoundToInt(ox + -s * h);
    if (s > 0) oy = RoundToInt(oy + s * w);
    if (c < 0) oy = RoundToInt(oy + -c * h);
    for (LayoutLine& line : lines) {
      const float x0 = static_cast<float>(line.x);
      const float y0 = static_cast<float>(line.y);
      line.x = RoundToInt(ox + c * x0 + s * y0);
      line.y = RoundToInt(oy - s * x0 + c * y0);
    }
  }

  if (p.width < 1 || p.height < 1 || lines.empty()) return result;
  if (p.measureOnly == 1) {
    result.kind = TextImageKind::Measured;
    result.lines = std::move(lines);
    return result;
  }

  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height));
  if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS) {
    if (p.imageNumber == -1) return result;
    result.kind = TextImageKind::Picture;
    result.imageNumber = p.imageNumber;
    result.lines = std::move(lines);
    return result;
  }
  DrawLines(picture.get(), p, lines);
  if (outline) DrawOutline(picture.get(), PixelOf(p.color), PixelOf(p.outlineColor), p.outlineWidth);

  result.kind = TextImageKind::Picture;
  result.picture = std::move(picture);
  result.imageNumber = p.imageNumber;
  result.lines = std::move(lines);
  return result;
}
