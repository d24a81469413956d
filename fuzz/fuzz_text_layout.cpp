// Text layout parameters as any caller could fill them: normalisation must leave every
// field in its documented range and be stable when applied twice; then a short text is laid
// out with them in a small font, measured and, when the block is of a modest size, drawn.
// The picture must have exactly the size the parameters report.
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "server/fonts.h"
#include "server/text_layout.h"

namespace {

constexpr size_t kMaxTextBytes = 96;
constexpr int64_t kMaxDrawnPixels = 400 * 400;

// Texts reach the layout as valid UTF-8 without NUL (the display record ends a text at a
// NUL), so that is what the fuzzer hands it.
std::string ShowableText(const std::string& bytes) {
  g_autofree gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text;
  for (const char* c = valid; *c != '\0'; ++c) text += *c;
  return text;
}

bool SameParams(const TextLayoutParams& a, const TextLayoutParams& b) {
  return a.text == b.text && a.color == b.color && a.font == b.font && a.align == b.align &&
         a.width == b.width && a.height == b.height &&
         std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0 && a.wrap == b.wrap &&
         a.lineSpacing == b.lineSpacing && a.outline == b.outline &&
         a.outlineColor == b.outlineColor && a.outlineWidth == b.outlineWidth &&
         a.imageNumber == b.imageNumber && a.measureOnly == b.measureOnly;
}

void CheckNormalised(const TextLayoutParams& p) {
  FUZZ_CHECK(p.color != 0);
  FUZZ_CHECK(p.align == kAlignLeft || p.align == kAlignRight || p.align == kAlignCentre);
  FUZZ_CHECK(p.width >= 0 && p.height >= 0);
  FUZZ_CHECK(std::isfinite(p.angle));
  FUZZ_CHECK(p.wrap == 1 || p.wrap == -1);
  FUZZ_CHECK(p.outline == 1 || p.outline == -1);
  FUZZ_CHECK(p.outlineColor != 0);
  FUZZ_CHECK(p.outlineWidth >= 1);
  FUZZ_CHECK(p.imageNumber != 0);
  FUZZ_CHECK(p.measureOnly == 1 || p.measureOnly == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const FontPtr font = LoadFont("Arial", 9);

  // Any values at all, for the normalisation.
  TextLayoutParams any;
  any.color = in.ConsumeIntegral<uint32_t>();
  any.align = in.ConsumeIntegral<int32_t>();
  any.width = in.ConsumeIntegral<int32_t>();
  any.height = in.ConsumeIntegral<int32_t>();
  any.angle = in.ConsumeFloatingPoint<float>();
  any.wrap = in.ConsumeIntegral<int32_t>();
  any.lineSpacing = in.ConsumeIntegral<int32_t>();
  any.outline = in.ConsumeIntegral<int32_t>();
  any.outlineColor = in.ConsumeIntegral<uint32_t>();
  any.outlineWidth = in.ConsumeIntegral<int32_t>();
  any.imageNumber = in.ConsumeIntegral<int32_t>();
  any.measureOnly = in.ConsumeIntegral<int32_t>();
  NormaliseTextLayoutParams(any);
  CheckNormalised(any);
  TextLayoutParams twice = any;
  NormaliseTextLayoutParams(twice);
  FUZZ_CHECK(SameParams(twice, any));

  // A small layout: bounded sizes, so that a picture stays small.
  TextLayoutParams p;
  p.font = font.get();
  p.color = in.ConsumeIntegral<uint32_t>();
  p.align = in.ConsumeIntegralInRange<int32_t>(-1, 4);
  p.width = in.ConsumeIntegralInRange<int32_t>(-5, 300);
  p.angle = in.ConsumeBool() ? in.ConsumeFloatingPoint<float>()
                             : static_cast<float>(in.ConsumeIntegralInRange<int32_t>(-360, 360));
  p.wrap = in.ConsumeIntegralInRange<int32_t>(-2, 2);
  p.lineSpacing = in.ConsumeIntegralInRange<int32_t>(-40, 40);
  p.outline = in.ConsumeIntegralInRange<int32_t>(-2, 2);
  p.outlineColor = in.ConsumeIntegral<uint32_t>();
  p.outlineWidth = in.ConsumeIntegralInRange<int32_t>(-2, 6);
  p.imageNumber = in.ConsumeIntegralInRange<int32_t>(-2, 2);
  p.text = ShowableText(in.ConsumeRandomLengthString(kMaxTextBytes));

  TextLayoutParams measured = p;
  measured.measureOnly = 1;
  const TextImage measure = LayoutTextImage(measured);
  if (measure.kind == TextImageKind::None) return 0;
  FUZZ_CHECK(measure.kind == TextImageKind::Measured);
  FUZZ_CHECK(measured.width >= 1 && measured.height >= 1);
  FUZZ_CHECK(!measure.lines.empty());
  if (static_cast<int64_t>(measured.width) * measured.height > kMaxDrawnPixels) return 0;

  p.measureOnly = -1;
  const TextImage drawn = LayoutTextImage(p);
  FUZZ_CHECK(drawn.kind == TextImageKind::Picture);
  FUZZ_CHECK(p.width == measured.width && p.height == measured.height);
  if (drawn.picture) {
    FUZZ_CHECK(cairo_image_surface_get_width(drawn.picture.get()) == p.width);
    FUZZ_CHECK(cairo_image_surface_get_height(drawn.picture.get()) == p.height);
  }
  return 0;
}
