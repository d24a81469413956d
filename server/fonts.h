#pragma once
// The server's fonts: one family at the three sizes the frame uses. Sizes are pango point
// sizes; pango-cairo lays text out at 96 dpi, so a size of 250 is about 333 pixels tall on
// the frame.
#include <pango/pango.h>

#include <memory>
#include <string>
#include <string_view>

struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
// An owned font. Text layout takes the raw pointer (`font.get()`); null stands for the
// drawing layer's default font.
using FontPtr = std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>;

// Loads the font configuration on the calling thread. Called before the first text is laid
// out (LoadFont does), so that pango does not load it on a thread of its own while the
// caller goes on. Cheap once done.
void PrepareFontConfiguration();

// A font of the given family at the given point size. Never null: fontconfig answers every
// family name with the closest installed face (Liberation Sans for "Arial").
FontPtr LoadFont(std::string_view family, int size);

// The family fontconfig actually picked for a font, or an empty text when no face could be
// loaded at all. Lets start-up checks and tests see what "Arial" turned into.
std::string ResolvedFamily(const PangoFontDescription* font);

struct Fonts {
  FontPtr small;  // "Arial" 52: start-up picture lines
  FontPtr large;  // "Arial" 102: free text, clock labels
  FontPtr huge;   // "Arial" 250: clock and countdown digits
};

// The three frame fonts, loaded once at start-up.
Fonts LoadFonts();
