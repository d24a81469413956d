#pragma once
// Composes one full frame of the display from the snapshot of the display record: the
// background rule, the clock and countdown texts, the free text picture, the standing
// pictures and the start-up information picture. Plain cairo and pango on an RGB24 image
// surface; no window, no clock, no threads, so a test drives it pixel by pixel.
#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "server/cairo_holders.h"
#include "server/display_state.h"
#include "server/pictures.h"

// The three fonts of the display, as pango descriptions ("Arial 52", "Arial 102",
// "Arial 250"), sized in points on the frame at pango-cairo's 96 dpi. Borrowed: the owner
// keeps them alive as long as the renderer.
struct RendererFonts {
  const PangoFontDescription* small = nullptr;  // start-up picture lines
  const PangoFontDescription* large = nullptr;  // clock labels, free text
  const PangoFontDescription* huge = nullptr;   // clock values, countdown
};

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// "RRGGBB": each pair of characters read as a hexadecimal number, red first. Reading a pair
// stops at its first character that is not a hexadecimal digit; missing pairs give 0, so an
// empty text is black.
Rgb ColorFromText(std::string_view text);

// A drawing color with alpha in the text layout's form (0xAABBGGRR).
uint32_t LayoutColor(Rgb color, uint8_t alpha);

// The free text laid out as a picture: its lines centred on each other, wrapped at 1845
// pixels, in the font and color, on a transparent ground. The renderer draws it onto black,
// its block starting 50 pixels from the frame's left and top edges. None when the text gives
// nothing to draw (an empty text).
SurfacePtr MakeTextPicture(std::string_view text, const PangoFontDescription* font,
                           uint32_t colorWithAlpha);

// How DrawScreenText draws.
enum class ScreenTextType : int {
  Clock = 2,
  Countdown = 3,
  TextPicture = 10,
};

inline constexpr std::string_view kLogoMissingReport = "Error: Can't load Logo!";

// One rendered frame. `report` holds an error text the frame showed (the start-up picture
// without a logo), or is empty. It comes back on every frame that shows it; the caller
// decides how often to show it (see ScreenReportFilter).
struct RenderResult {
  cairo_surface_t* frame = nullptr;
  std::string report;
};

// Lets a report through once while it stays on screen: the same report on the frames that
// follow is held back, and it comes through again only after a frame without it.
class ScreenReportFilter {
 public:
  // The report to show now, or an empty text.
  std::string Pass(std::string_view report);

 private:
  std::string onScreen_;
};

class Renderer {
 public:
  // `pictures` is read at every frame, so pictures replaced after an upload show at once;
  // it must outlive the renderer, as must the fonts.
  Renderer(int frameWidth, int frameHeight, const Pictures& pictures, const RendererFonts& fonts,
           std::string ipAddressText);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // A new, black frame when the size changes (window and full-screen frames differ);
  // lastFrameCopy keeps the old size and is scaled when drawn stretched.
  void SetFrameSize(int frameWidth, int frameHeight);

  // Composes the frame that the snapshot describes into frameImage; unless the mode is
  // BlinkImage, that frame becomes the last frame. The image modes do not clear the frame
  // first: a picture smaller than the frame leaves the previous frame around it. The text
  // mode lays the text out anew into textPicture, which is opaque: free text always shows
  // on black.
  RenderResult RenderFrame(const DisplayState& snapshot, const CountdownState& countdown);

  cairo_surface_t* FrameImage() const { return frameImage_.get(); }
  // The last frame rendered in any mode but BlinkImage; none before the first one. Its
  // pixels are rewritten in place after a later such frame.
  cairo_surface_t* LastFrameCopy();
  // The picture of the last free text drawn, frame size; none when the text gave none.
  cairo_surface_t* TextPicture() const { return textPicture_.get(); }

  // The picture an image mode names; null when it does not exist.
  cairo_surface_t* ResolvePicture(PictureId id);

  // The drawing steps, each on a context started on the frame.
  // A color that is not black fills the rectangle; black selects the blank picture scaled
  // to the rectangle, or nothing when there is none.
  void FillBackground(cairo_t* cr, int x, int y, int width, int height, Rgb color) const;
  // Stretch 1 scales the picture to the frame; any other value draws it at its own size.
  // No picture draws nothing.
  void DrawFrameImage(cairo_t* cr, cairo_surface_t* picture, int x, int y, int64_t stretch) const;
  // Returns the report the picture showed, or an empty text.
  std::string DrawStartupPicture(cairo_t* cr) const;
  // Clock (kind 0 time, 1 time and date "time|date", 2 date), countdown (text unused; the
  // time comes from the countdown record) or the text picture scaled to the frame.
  void DrawScreenText(cairo_t* cr, std::string_view text, ScreenTextType type,
                      std::string_view colorText, int64_t kind, const CountdownState& countdown,
                      int width, int height) const;

 private:
  // Brings lastFrameCopy up to date. The copy of a full frame costs about as much as
  // drawing it and is needed only once something draws over the last frame, so it is made
  // then, not after every frame.
  void KeepLastFrame();

  const Pictures& pictures_;
  RendererFonts fonts_;
  std::string ipAddressText_;
  SurfacePtr frameImage_;
  SurfacePtr lastFrameCopy_;
  // The frame holds the last frame and lastFrameCopy does not have it yet.
  bool frameIsLastFrame_ = false;
  SurfacePtr textPicture_;
};
