/*
 * Draws each display frame into one reused RGB24 cairo surface, choosing by display mode between a
 * background fill, clock, countdown or text-picture text, a picture, or the startup picture. Pango
 * layouts give the text lines and their sizes, and PaintPicture scales pictures into rectangles.
 * KeepLastFrame copies the current frame only while frameIsLastFrame_ is set. RenderFrame sets
 * that flag after every non-blink frame, and each copy clears it, so SetFrameSize, LastFrameCopy
 * and blink frames together copy a drawn frame at most once. ScreenReportFilter passes a report
 * only when it differs from the one on screen.
 */
#include "server/renderer.h"

#include <glib-object.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "base/platform.h"
#include "server/clock_countdown.h"
#include "server/text_layout.h"

namespace {

// Lets unique_ptr release Pango layouts with g_object_unref.
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

struct GFreeDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

// An alpha of 150 out of 255, about 0.59, for the dark box behind the startup lines.
constexpr double kStartupBoxAlpha = 150.0 / 255.0;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to two hex digits starting at `at` and stops early at a non-digit or at the end of the
// text. With "12AB34" and at = 2, 'A' and 'B' give 10 * 16 + 11 = 171 (0xAB). "1G" gives 1, and
// text that is empty at that point gives 0.
uint8_t HexPair(std::string_view text, size_t at) {
  int value = 0;
  for (size_t i = at; i < at + 2 && i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  return static_cast<uint8_t>(value);
}

// Cairo takes colour channels from 0 to 1, so each byte is divided by 255.
void SetSource(cairo_t* cr, Rgb color) {
  cairo_set_source_rgb(cr, color.red / 255.0, color.green / 255.0, color.blue / 255.0);
}

// A one-line layout of the text in the font. Pango needs valid UTF-8; anything else is
// drawn with replacement characters instead of being refused.
LayoutPtr MakeLayout(cairo_t* cr, const PangoFontDescription* font, std::string_view text) {
  LayoutPtr layout(pango_cairo_create_layout(cr));
  if (font != nullptr) pango_layout_set_font_description(layout.get(), font);
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  } else {
    const std::unique_ptr<gchar, GFreeDeleter> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    pango_layout_set_text(layout.get(), valid.get(), -1);
  }
  return layout;
}

struct LineSize {
  int width = 0;
  int height = 0;  // the line height of the font
};

// The layout's logical extent in pixels; the height is a whole line's height, not just the inked
// glyphs.
LineSize SizeOf(PangoLayout* layout) {
  LineSize size;
  pango_layout_get_pixel_size(layout, &size.width, &size.height);
  return size;
}

// The top left corner of the text's line box goes to (x, y); glyphs only, no box behind.
void ShowAt(cairo_t* cr, PangoLayout* layout, double x, double y) {
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
}

// Half the frame width uses integer division and is then rounded to a whole pixel: 1920 and a
// 301-pixel text give 960 - 150.5 = 809.5, which lround makes 810.
double CentredX(int frameWidth, int textWidth) {
  return std::lround(frameWidth / 2 - textWidth / 2.0);
}

// Draws the picture into the rectangle, scaled to it when the sizes differ. The edges are
// padded so that a scaled picture does not fade into the frame at its border.
void PaintPicture(cairo_t* cr, cairo_surface_t* picture, int x, int y, int width, int height) {
  const int pictureWidth = cairo_image_surface_get_width(picture);
  const int pictureHeight = cairo_image_surface_get_height(picture);
  // A zero-sized picture or target rectangle draws nothing.
  if (pictureWidth <= 0 || pictureHeight <= 0 || width <= 0 || height <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  if (pictureWidth != width || pictureHeight != height) {
    // For example, a 960 x 540 picture in a 1920 x 1080 rectangle is scaled by 2 on both axes.
    cairo_scale(cr, static_cast<double>(width) / pictureWidth,
                static_cast<double>(height) / pictureHeight);
  }
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr);
  // PAD repeats the edge pixels when the filter samples past the picture, instead of blending with
  // transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
  // The rectangle is in picture units; after the scale it covers exactly the target rectangle, and
  // cairo_restore undoes the translate, scale and source.
  cairo_rectangle(cr, 0, 0, pictureWidth, pictureHeight);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The free text's block: centred lines wrapped at this width, drawn this far from the
// frame's left and top edges.
constexpr int kTextWrapWidth = 1845;
constexpr int kTextMargin = 50;

// Nothing is cleared here; the frame relies on cairo's zero fill.
SurfacePtr NewFrame(int width, int height) {
  SurfacePtr frame(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // A new image surface is zero-filled: black.
  return frame;
}

}  // namespace

// Three hex pairs at offsets 0, 2 and 4: "12AB34" gives {0x12, 0xAB, 0x34}. Missing or invalid
// parts are 0, so empty text gives {0, 0, 0}.
Rgb ColorFromText(std::string_view text) {
  return Rgb{HexPair(text, 0), HexPair(text, 2), HexPair(text, 4)};
}

// Alpha goes in the top byte, then blue and green, with red in the low byte: {0x12, 0xAB, 0x34}
// with alpha 255 packs to 0xFF34AB12.
uint32_t LayoutColor(Rgb color, uint8_t alpha) {
  return (static_cast<uint32_t>(alpha) << 24) | (static_cast<uint32_t>(color.blue) << 16) |
         (static_cast<uint32_t>(color.green) << 8) | color.red;
}

// Centred lines wrapped at kTextWrapWidth. Gives null whenever LayoutTextImage returns anything
// but a picture.
SurfacePtr MakeTextPicture(std::string_view text, const PangoFontDescription* font,
                           uint32_t colorWithAlpha) {
  TextLayoutParams params;
  params.text = std::string(text);
  params.color = colorWithAlpha;
  params.font = font;
  params.align = kAlignCentre;
  params.width = kTextWrapWidth;
  TextImage laidOut = LayoutTextImage(params);
  if (laidOut.kind != TextImageKind::Picture || !laidOut.picture) return nullptr;
  return std::move(laidOut.picture);
}

// An empty report clears the memory, so the same report shown again afterwards is passed once
// more. A report equal to the one on screen gives an empty string. For example, "a", "a", "", "a"
// pass as "a", "", "", "a".
std::string ScreenReportFilter::Pass(std::string_view report) {
  if (report.empty()) {
    onScreen_.clear();
    return {};
  }
  if (report == onScreen_) return {};
  onScreen_ = report;
  return onScreen_;
}

Renderer::Renderer(int frameWidth, int frameHeight, const Pictures& pictures,
                   const RendererFonts& fonts, std::string ipAddressText)
    : pictures_(pictures),
      fonts_(fonts),
      ipAddressText_(std::move(ipAddressText)),
      frameImage_(NewFrame(frameWidth, frameHeight)) {}

// The same size does nothing. Otherwise the current frame is copied to the last frame first, and
// the new surface starts black.
void Renderer::SetFrameSize(int frameWidth, int frameHeight) {
  if (cairo_image_surface_get_width(frameImage_.get()) == frameWidth &&
      cairo_image_surface_get_height(frameImage_.get()) == frameHeight) {
    return;
  }
  KeepLastFrame();  // the old frame is the last one until a new one is drawn
  frameImage_ = NewFrame(frameWidth, frameHeight);
}

cairo_surface_t* Renderer::LastFrameCopy() {
  KeepLastFrame();
  return lastFrameCopy_.get();
}

// None gives null, and DrawFrameImage then draws nothing, so the frame keeps whatever it held
// before.
cairo_surface_t* Renderer::ResolvePicture(PictureId id) {
  switch (id) {
    case PictureId::Logo:
      return pictures_.logo.get();
    case PictureId::Blank:
      return pictures_.blank.get();
    case PictureId::Black:
      return pictures_.black.get();
    case PictureId::LastFrame:
      return LastFrameCopy();
    case PictureId::None:
      break;
  }
  return nullptr;
}

RenderResult Renderer::RenderFrame(const DisplayState& snapshot, const CountdownState& countdown) {
  cairo_surface_t* frame = frameImage_.get();
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  const Rgb background = ColorFromText(snapshot.backColor.View());
  RenderResult result;
  result.frame = frame;
  // A blink frame does not become the last frame, so the one it draws over is kept first.
  if (snapshot.mode == DisplayMode::BlinkImage) KeepLastFrame();
  // Rebuilt on every Text frame from the current text and foreground colour. It stays in
  // textPicture_ until the next Text frame.
  if (snapshot.mode == DisplayMode::Text) {
    textPicture_ = MakeTextPicture(snapshot.text.View(), fonts_.large,
                                   LayoutColor(ColorFromText(snapshot.foreColor.View()), 255));
  }
  {
    const ContextPtr cr(cairo_create(frame));
    switch (snapshot.mode) {
      case DisplayMode::Text:
        // Drawn straight into the frame: a frame-sized text picture copied over it would cost
        // two more passes over 8 MB for every text.
        if (textPicture_) {
          cairo_set_source_rgb(cr.get(), 0, 0, 0);
          cairo_paint(cr.get());
        } else {
          FillBackground(cr.get(), 0, 0, width, height, background);
        }
        DrawScreenText(cr.get(), {}, ScreenTextType::TextPicture, {}, 0, countdown, width,
                       height);
        break;
      case DisplayMode::Clock:
        FillBackground(cr.get(), 0, 0, width, height, background);
        DrawScreenText(cr.get(), snapshot.text.View(), ScreenTextType::Clock,
                       snapshot.foreColor.View(), snapshot.modeArg, countdown, width, height);
        break;
      case DisplayMode::Countdown:
        FillBackground(cr.get(), 0, 0, width, height, background);
        DrawScreenText(cr.get(), {}, ScreenTextType::Countdown, snapshot.foreColor.View(), 0,
                       countdown, width, height);
        break;
      case DisplayMode::Image:
      case DisplayMode::BlinkImage:
        // A modeArg of 1 stretches the picture to the frame; any other value draws it at its own
        // size from the top left corner. The frame is not cleared first, so a smaller picture
        // leaves the earlier pixels around it.
        DrawFrameImage(cr.get(), ResolvePicture(snapshot.image), 0, 0, snapshot.modeArg);
        break;
      case DisplayMode::StartupPicture:
        // The report is non-empty only when the logo is missing.
        result.report = DrawStartupPicture(cr.get());
        break;
      default:
        break;
    }
  }
  // Only a non-blink frame may be copied as the last frame; a blink frame leaves the copy made
  // before it.
  frameIsLastFrame_ = snapshot.mode != DisplayMode::BlinkImage;
  return result;
}

void Renderer::KeepLastFrame() {
  // std::exchange clears the flag while reading it, so the copy happens at most once until
  // RenderFrame draws another non-blink frame.
  if (!std::exchange(frameIsLastFrame_, false)) return;
  cairo_surface_t* frame = frameImage_.get();
  // Flushing makes cairo finish any pending drawing into memory before the raw copy; mark_dirty
  // afterwards tells cairo the copy's pixels changed outside it.
  cairo_surface_flush(frame);
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  // The copy is reallocated only when it is missing or its size differs from the frame's.
  if (!lastFrameCopy_ || cairo_image_surface_get_width(lastFrameCopy_.get()) != width ||
      cairo_image_surface_get_height(lastFrameCopy_.get()) != height) {
    lastFrameCopy_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  }
  cairo_surface_t* copy = lastFrameCopy_.get();
  cairo_surface_flush(copy);
  const int stride = cairo_image_surface_get_stride(frame);
  // Same format and width, so the strides agree and the pixels copy as one block.
  std::memcpy(cairo_image_surface_get_data(copy), cairo_image_surface_get_data(frame),
              static_cast<size_t>(stride) * height);
  cairo_surface_mark_dirty(copy);
}

void Renderer::FillBackground(cairo_t* cr, int x, int y, int width, int height,
                              Rgb color) const {
  // Any colour other than Rgb{} fills the rectangle. Rgb{} instead means the blank picture scaled
  // to the rectangle, and if there is no blank picture nothing is drawn.
  if (color != Rgb{}) {
    cairo_save(cr);
    SetSource(cr, color);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    return;
  }
  if (pictures_.blank) PaintPicture(cr, pictures_.blank.get(), x, y, width, height);
}

void Renderer::DrawFrameImage(cairo_t* cr, cairo_surface_t* picture, int x, int y,
                              int64_t stretch) const {
  if (picture == nullptr) return;
  // Stretching takes the size of the target surface, not the rectangle from x and y.
  if (stretch == 1) {
    cairo_surface_t* target = cairo_get_target(cr);
    PaintPicture(cr, picture, x, y, cairo_image_surface_get_width(target),
                 cairo_image_surface_get_height(target));
  } else {
    PaintPicture(cr, picture, x, y, cairo_image_surface_get_width(picture),
                 cairo_image_surface_get_height(picture));
  }
}

std::string Renderer::DrawStartupPicture(cairo_t* cr) const {
  cairo_surface_t* target = cairo_get_target(cr);
  const int width = cairo_image_surface_get_width(target);
  const int height = cairo_image_surface_get_height(target);
  cairo_save(cr);
  // Without a logo, only the report is drawn, in white at (5, 5), over whatever the frame held; it
  // is also returned so the caller can pass it on.
  if (!pictures_.logo) {
    SetSource(cr, Rgb{255, 255, 255});
    const LayoutPtr layout = MakeLayout(cr, fonts_.small, kLogoMissingReport);
    ShowAt(cr, layout.get(), 5, 5);
    cairo_restore(cr);
    return std::string(kLogoMissingReport);
  }
  PaintPicture(cr, pictures_.logo.get(), 0, 0, width, height);

  cairo_set_source_rgba(cr, 0, 0, 0, kStartupBoxAlpha);
  // The box is inset 10 pixels from the left, right and top, is 350 pixels high, and sits behind
  // the three lines drawn at tops 30, 130 and 250.
  cairo_rectangle(cr, 10, 10, width - 20, 350);
  cairo_fill(cr);

  SetSource(cr, Rgb{255, 255, 255});
  const std::string lines[] = {
      std::string(platform::kServer.name),
      "Version: " + std::string(platform::kVersion),
      "IP: " + ipAddressText_,
  };
  const int tops[] = {30, 130, 250};
  for (int i = 0; i < 3; ++i) {
    const LayoutPtr layout = MakeLayout(cr, fonts_.small, lines[i]);
    ShowAt(cr, layout.get(), CentredX(width, SizeOf(layout.get()).width), tops[i]);
  }
  cairo_restore(cr);
  return {};
}

void Renderer::DrawScreenText(cairo_t* cr, std::string_view text, ScreenTextType type,
                              std::string_view colorText, int64_t kind,
                              const CountdownState& countdown, int width, int height) const {
  cairo_save(cr);
  // The text colour comes from the hex colour text. It is black when that text is empty, as it is
  // for the text picture, which is painted in its own colours.
  SetSource(cr, ColorFromText(colorText));
  switch (type) {
    case ScreenTextType::Clock: {
      const LayoutPtr label = MakeLayout(cr, fonts_.large, ClockLabel(kind));
      const LineSize labelSize = SizeOf(label.get());
      if (ClockKindOf(kind) == ClockKind::TimeDate) {
        const ClockTextParts parts = SplitClockText(text);
        ShowAt(cr, label.get(), CentredX(width, labelSize.width),
               std::lround(labelSize.height / 2.0 + 60));
        const LayoutPtr timeLine = MakeLayout(cr, fonts_.huge, parts.time);
        const LineSize timeSize = SizeOf(timeLine.get());
        ShowAt(cr, timeLine.get(), CentredX(width, timeSize.width),
               std::lround(height / 2.0 - timeSize.height / 2.0 - 20));
        const LayoutPtr dateLine = MakeLayout(cr, fonts_.huge, parts.date);
        ShowAt(cr, dateLine.get(), CentredX(width, SizeOf(dateLine.get()).width),
               std::lround(height / 2.0 + timeSize.height / 2.0 - 30));
      } else {
        // Other clock kinds: the label sits a little lower, at half its height plus 80, and the
        // value is centred vertically in the frame.
        ShowAt(cr, label.get(), CentredX(width, labelSize.width),
               std::lround(labelSize.height / 2.0 + 80));
        const LayoutPtr value = MakeLayout(cr, fonts_.huge, text);
        const LineSize valueSize = SizeOf(value.get());
        ShowAt(cr, value.get(), CentredX(width, valueSize.width),
               std::lround(height / 2.0 - valueSize.height / 2.0));
      }
      break;
    }
    case ScreenTextType::Countdown: {
      const LayoutPtr value = MakeLayout(cr, fonts_.huge, FormatCountdownText(countdown));
      const LineSize valueSize = SizeOf(value.get());
      ShowAt(cr, value.get(), CentredX(width, valueSize.width),
             std::lround(height / 2.0 - valueSize.height / 2.0));
      break;
    }
    case ScreenTextType::TextPicture:
      if (textPicture_) {
        // Painted 50 pixels in from the left and top edges, over the black clear done in
        // RenderFrame.
        cairo_set_source_surface(cr, textPicture_.get(), kTextMargin, kTextMargin);
        cairo_paint(cr);
      }
      break;
  }
  cairo_restore(cr);
}
