// Build-time generator of the controller's placeholder preview: a 490 x 276 JPEG that fills the
// preview until the display server has sent its first picture.
// Usage: controller_placeholder_gen <output.jpg>
#include <cairo.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "build_info.h"
#include "codec/jpeg.h"

namespace {

constexpr int kWidth = 490;
constexpr int kHeight = 276;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// alpha defaults to opaque; the grid uses white at 0.05.
void SetHex(cairo_t* cr, unsigned rgb, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                        (rgb & 0xFF) / 255.0, alpha);
}

// Centres by ink extents. Subtracting x_bearing and half the width puts the middle of the visible
// glyphs at x 245, whatever their side bearings.
void CentredText(cairo_t* cr, const char* text, double baseline) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text, &extents);
  cairo_move_to(cr, kWidth / 2.0 - extents.x_bearing - extents.width / 2.0, baseline);
  cairo_show_text(cr, text);
}

void Draw(cairo_t* cr) {
  // A dark, slightly lit stage with a faint 16:9 grid, so an empty preview reads as "nothing
  // yet" rather than as a black picture from the server.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, kHeight);
  // A vertical gradient from a dim blue-grey at the top to near black at the bottom. The pattern
  // is destroyed after the paint, which has already used it.
  cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.09, 0.12, 0.17);
  cairo_pattern_add_color_stop_rgb(sky, 1.0, 0.03, 0.04, 0.06);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);

  SetHex(cr, 0xFFFFFF, 0.05);
  cairo_set_line_width(cr, 1.0);
  // Vertical lines every 35 pixels, and horizontal ones every 46 starting at 23. The +0.5 centres
  // each 1-pixel line on a pixel column or row so it stays sharp.
  for (int x = 35; x < kWidth; x += 35) {
    cairo_move_to(cr, x + 0.5, 0);
    cairo_line_to(cr, x + 0.5, kHeight);
  }
  for (int y = 23; y < kHeight; y += 46) {
    cairo_move_to(cr, 0, y + 0.5);
    cairo_line_to(cr, kWidth, y + 0.5);
  }
  // One stroke draws every grid line collected above.
  cairo_stroke(cr);

  // A clock face at ten past ten.
  const double cx = kWidth / 2.0, cy = 74.0, r = 30.0;
  SetHex(cr, 0xEEFF00);
  cairo_set_line_width(cr, 4.0);
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_stroke(cr);
  for (int hour = 0; hour < 12; ++hour) {
    // Angles run clockwise from 12 o'clock: x uses sin and y uses -cos because y grows downward.
    // Each tick spans radius 21 to 25.
    const double a = hour * M_PI / 6;
    cairo_move_to(cr, cx + std::sin(a) * (r - 9), cy - std::cos(a) * (r - 9));
    cairo_line_to(cr, cx + std::sin(a) * (r - 5), cy - std::cos(a) * (r - 5));
  }
  cairo_set_line_width(cr, 2.0);
  cairo_stroke(cr);
  // Round caps are set after the ticks are stroked, so only the hands get them.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  SetHex(cr, 0xFFFFFF);
  cairo_set_line_width(cr, 4.0);
  // The hour hand sits at 10 and 10/60 hours at 30 degrees per hour, 305 degrees. The minute hand
  // sits at 10 minutes at 6 degrees each, 60 degrees.
  const double hourAngle = (10 + 10 / 60.0) * M_PI / 6, minuteAngle = 10 * M_PI / 30;
  cairo_move_to(cr, cx, cy);
  cairo_line_to(cr, cx + std::sin(hourAngle) * 14, cy - std::cos(hourAngle) * 14);
  cairo_move_to(cr, cx, cy);
  cairo_line_to(cr, cx + std::sin(minuteAngle) * 22, cy - std::cos(minuteAngle) * 22);
  cairo_stroke(cr);

  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 46);
  SetHex(cr, 0xFFFFFF);
  // Product name centred on baseline 164, below the clock, which reaches y 104.
  CentredText(cr, TAVO_PRODUCT_NAME, 164);

  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 16);
  SetHex(cr, 0xB8C4D0);
  CentredText(cr, "No picture from the display server yet", 198);
  cairo_set_font_size(cr, 12);
  SetHex(cr, 0x7C8894);
  CentredText(cr, "Connect with Server > Connect to and switch on Autorefresh", 222);

  // The three countdown colors as a strip along the bottom edge.
  const unsigned stages[] = {0xFFFFFF, 0xEEFF00, 0xFF2200};
  for (int i = 0; i < 3; ++i) {
    SetHex(cr, stages[i]);
    // Each stripe is 490/3, about 163.33 pixels, plus 1 of overlap, in the bottom 8 rows.
    cairo_rectangle(cr, i * kWidth / 3.0, kHeight - 8, kWidth / 3.0 + 1, 8);
    cairo_fill(cr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.jpg>\n", argv[0]);
    return 2;
  }
  // RGB24 keeps no alpha, in line with the Rgb24Words pixel format passed to the encoder.
  const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
  {
    // Scoped so the context is destroyed before the surface is flushed and its pixels are read.
    const std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    Draw(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "drawing failed: %s\n", cairo_status_to_string(cairo_status(cr.get())));
      return 1;
    }
  }
  // Flush so all drawing has reached the pixel data before it is read directly.
  cairo_surface_flush(surface.get());

  JpegEncoder encoder;
  // The surface stride is passed because cairo rows may be longer than 4 bytes times the width.
  const std::optional<std::vector<uint8_t>> encoded = encoder.Encode(
      cairo_image_surface_get_data(surface.get()), kWidth, kHeight,
      static_cast<size_t>(cairo_image_surface_get_stride(surface.get())),
      PixelFormat::Rgb24Words, 90, ChromaSampling::Full, DctMethod::Accurate);
  if (!encoded) {
    std::fprintf(stderr, "JPEG encoding failed\n");
    return 1;
  }
  const unsigned char* jpeg = encoded->data();
  const size_t jpegSize = encoded->size();

  // Written under a temporary name and renamed only after a complete write, so a failure never
  // leaves a truncated JPEG under the output name.
  const std::string temp = std::string(argv[1]) + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) {
    std::perror(temp.c_str());
    return 1;
  }
  const bool written = std::fwrite(jpeg, 1, jpegSize, out) == jpegSize;
  if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
