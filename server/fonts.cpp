#include "server/fonts.h"

#include <fontconfig/fontconfig.h>
#include <glib-object.h>
#include <pango/pangocairo.h>

namespace {

constexpr const char* kFrameFamily = "Arial";
constexpr int kSmallSize = 52;
constexpr int kLargeSize = 102;
constexpr int kHugeSize = 250;

}  // namespace

void PrepareFontConfiguration() {
  // Once loaded, FcInit only says so; pango then finds the configuration ready and starts
  // no thread of its own to load it beside the caller's.
  FcInit();
}

FontPtr LoadFont(std::string_view family, int size) {
  PrepareFontConfiguration();
  FontPtr font(pango_font_description_new());
  pango_font_description_set_family(font.get(), std::string(family).c_str());
  pango_font_description_set_size(font.get(), size * PANGO_SCALE);
  return font;
}

std::string ResolvedFamily(const PangoFontDescription* font) {
  PangoFontMap* map = pango_cairo_font_map_get_default();  // owned by pango
  std::unique_ptr<PangoContext, decltype(&g_object_unref)> context(
      pango_font_map_create_context(map), &g_object_unref);
  g_autoptr(PangoFont) loaded = pango_font_map_load_font(map, context.get(), font);
  if (!loaded) return {};
  PangoFontDescription* described = pango_font_describe(loaded);
  const char* name = pango_font_description_get_family(described);
  std::string family = name ? name : "";
  pango_font_description_free(described);
  return family;
}

Fonts LoadFonts() {
  return Fonts{LoadFont(kFrameFamily, kSmallSize), LoadFont(kFrameFamily, kLargeSize),
               LoadFont(kFrameFamily, kHugeSize)};
}
