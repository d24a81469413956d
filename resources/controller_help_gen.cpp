// Build-time generator of the controller's help document: lays out controller_help.txt (format
// described at its top) on A4 pages with pango and writes them through cairo's PDF surface.
// Page 1 holds the title and the contents; every chapter starts on a new page.
// Usage: controller_help_gen <controller_help.txt> <output.pdf>
#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"

namespace {

// A4 in points, and the type area inside it.
constexpr double kPageWidth = 595.276;
// The type area runs from kLeft to kRight (68 to 527.276) and from kTop to kBottom (78 to 771.89).
// Paginate keeps every line bottom above kBottom, except a first line that already starts at the
// top of an empty page.
constexpr double kPageHeight = 841.890;
constexpr double kLeft = 68.0;
constexpr double kRight = kPageWidth - 68.0;
constexpr double kTop = 78.0;
constexpr double kBottom = kPageHeight - 70.0;
// Bullet text starts this far right of kLeft, leaving room at its left for the dot or color swatch
// that DrawContentPage draws there.
constexpr double kBulletIndent = 18.0;

constexpr const char* kBodyFont = "Liberation Sans 10.5";
// Held without a leading '#', because MakeLayout adds the '#' when it builds the foreground span.
constexpr const char* kAccentRgb = "1F4E79";

// Lets unique_ptr release a GObject with g_object_unref; main uses it for the PangoContext.
template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

// Chapter, Section and Subsection are single-line headings; Paragraph, Bullet and Note are body
// blocks that may span several lines of the help text.
enum class BlockKind { Chapter, Section, Subsection, Paragraph, Bullet, Note };

struct Block {
  BlockKind kind;
  // The block's text after InlineMarkup, ready for pango_layout_set_markup.
  std::string markup;              // pango markup
  std::string plain;               // headings: the text for the contents and outline
  // Parsed from a leading "{RRGGBB} " on the bullet line.
  std::optional<unsigned> swatch;  // bullets: a color square instead of the bullet sign
};

// ------------------------------------------------------------------ reading the help text

std::string Escape(const std::string& text) {
  // The escaping turns &, < and > into entities so help text cannot form markup. g_autofree frees
  // the buffer on return, after the return statement has built the std::string from it.
  g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  return escaped;
}

// **bold** and `fixed` on top of escaped text (escaping leaves * and ` alone).
std::string InlineMarkup(const std::string& text) {
  // Markers are searched in the already escaped text, so the tags added here are the only markup
  // pango sees. Inside a fixed span "**" is copied as two plain asterisks, while a backtick
  // toggles fixed in either state. Spans still open at the end are closed, so "run `make" gives
  // "run <span ...>make</span>".
  const std::string escaped = Escape(text);
  std::string out;
  bool bold = false, fixed = false;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.compare(i, 2, "**") == 0 && !fixed) {
      out += bold ? "</b>" : "<b>";
      bold = !bold;
      // Skips the second '*' of the pair.
      ++i;
    } else if (escaped[i] == '`') {
      out += fixed ? "</span>" : "<span font_family=\"Liberation Mono\" size=\"95%\">";
      fixed = !fixed;
    } else {
      out += escaped[i];
    }
  }
  if (fixed) out += "</span>";
  if (bold) out += "</b>";
  return out;
}

// Gives a heading's plain text for the contents and the outline by dropping every "**" pair and
// every backtick, so "The **Send** `Text` box" becomes "The Send Text box". The result is not
// escaped; DrawContentsPage escapes it before using it as markup.
std::string StripInline(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "**") == 0) {
      ++i;
    } else if (text[i] != '`') {
      out += text[i];
    }
  }
  return out;
}

// Returns nullopt only when the file cannot be opened. Text of a paragraph, bullet or note builds
// up in openText and becomes markup only when close() runs: at a blank line, a heading, a new
// bullet, a switch to a note, or the end of the file.
std::optional<std::vector<Block>> ReadHelpText(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<Block> blocks;
  std::optional<Block> open;  // a paragraph, bullet or note that further lines may extend
  std::string openText;
  // Safe to call when nothing is open; it always clears openText, so the next block starts empty.
  auto close = [&] {
    if (open) {
      open->markup = InlineMarkup(openText);
      blocks.push_back(*open);
    }
    open.reset();
    openText.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    // Removes the carriage return of CRLF endings, so such files parse the same as LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines starting with % are comments. They are dropped without closing the open block, so a
    // comment inside a paragraph does not split it.
    if (line.starts_with("%")) continue;
    // An empty line or a line of only spaces ends the open block.
    if (line.find_first_not_of(' ') == std::string::npos) {
      close();
      continue;
    }
    // Closes any open block and stores the heading at once, with both its markup and its stripped
    // plain text.
    auto heading = [&](BlockKind kind, std::size_t prefix) {
      close();
      const std::string text = line.substr(prefix);
      blocks.push_back({kind, InlineMarkup(text), StripInline(text), std::nullopt});
    };
    // Each heading marker needs its trailing blank; "#x" without it is read as body text.
    if (line.starts_with("### ")) {
      heading(BlockKind::Subsection, 4);
    } else if (line.starts_with("## ")) {
      heading(BlockKind::Section, 3);
    } else if (line.starts_with("# ")) {
      heading(BlockKind::Chapter, 2);
    } else if (line.starts_with("- ")) {
      // Every "- " line starts a new bullet, even right after another bullet.
      close();
      open = Block{BlockKind::Bullet, {}, {}, std::nullopt};
      std::string text = line.substr(2);
      // Swatch form "{RRGGBB} text": braces at index 0 and 7, and at least one character after
      // index 8. For example "{FF2200} Stop stage" sets swatch 0xFF2200 and leaves "Stop stage".
      // Index 8 is dropped whatever it holds.
      if (text.size() > 9 && text[0] == '{' && text[7] == '}') {
        open->swatch = static_cast<unsigned>(std::stoul(text.substr(1, 6), nullptr, 16));
        text = text.substr(9);
      }
      openText = text;
    } else if (line.starts_with("> ")) {
      // Consecutive "> " lines join into one note with a blank between them. A "> " line after a
      // paragraph or bullet closes that block and starts a note.
      if (!open || open->kind != BlockKind::Note) {
        close();
        open = Block{BlockKind::Note, {}, {}, std::nullopt};
        openText = line.substr(2);
      } else {
        openText += ' ' + line.substr(2);
      }
    } else if (open) {
      const auto first = line.find_first_not_of(' ');
      openText += ' ' + line.substr(first);
    } else {
      // With nothing open, a plain line starts a paragraph; its leading spaces are kept as
      // written.
      open = Block{BlockKind::Paragraph, {}, {}, std::nullopt};
      openText = line;
    }
  }
  // Flushes a block still open at the end of the file.
  close();
  return blocks;
}

// ------------------------------------------------------------------ layout

struct Style {
  const char* font;
  // spaceBefore is skipped when the block starts at the top of a page; spaceAfter is always added
  // after the block.
  double spaceBefore;
  double spaceAfter;
  const char* color;  // RRGGBB, or nullptr for black
};

// Paragraph, and any value not listed, falls through to the body style after the switch.
Style StyleOf(BlockKind kind) {
  switch (kind) {
    case BlockKind::Chapter:
      // No space before a chapter, since Paginate always starts a chapter at the top of a page.
      return {"Liberation Sans Bold 21", 0, 14, kAccentRgb};
    case BlockKind::Section:
      return {"Liberation Sans Bold 13.5", 14, 6, kAccentRgb};
    case BlockKind::Subsection:
      return {"Liberation Sans Bold 11", 10, 4, nullptr};
    case BlockKind::Note:
      return {kBodyFont, 8, 12, nullptr};
    case BlockKind::Bullet:
      return {kBodyFont, 0, 4, nullptr};
    case BlockKind::Paragraph:
      break;
  }
  return {kBodyFont, 0, 8, nullptr};
}

// One line of a laid-out block, placed on a page.
struct PlacedLine {
  // Shared because every line of a block points at the same layout, which must stay alive until
  // its page is drawn.
  std::shared_ptr<PangoLayout> layout;
  // Index of the line within the layout, for pango_layout_get_line_readonly.
  int line;
  double x;
  // Page y of the line's baseline; DrawContentPage moves there before it shows the line.
  double baseline;
  double top, bottom;  // logical extent of the line on the page
  BlockKind kind;
  // Only the first line of a bullet gets its marker, and only the first line of a chapter gets the
  // rule under it.
  bool firstOfBlock;
  std::optional<unsigned> swatch;
};

struct Heading {
  std::string text;
  BlockKind kind;
  int page;  // 1-based
  // Page y where the heading block starts; main uses it as the target of the outline link.
  double y;
};

struct Document {
  std::vector<std::vector<PlacedLine>> pages;  // content pages; page 1 (contents) comes first
  // In document order, so each chapter is followed by its own sections and subsections.
  std::vector<Heading> headings;
};

// Wraps at width points, breaking at words and falling back to characters, with 2.2 points of
// extra line spacing. A color wraps the whole markup in a foreground span. With nullptr, text that
// has no color of its own is drawn in the cairo source color.
std::shared_ptr<PangoLayout> MakeLayout(PangoContext* context, const std::string& markup,
                                        const char* font, double width, const char* color) {
  std::shared_ptr<PangoLayout> layout(pango_layout_new(context), g_object_unref);
  const std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> description(
      pango_font_description_from_string(font));
  pango_layout_set_font_description(layout.get(), description.get());
  // Pango widths are in Pango units, which are points times PANGO_SCALE.
  pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_spacing(layout.get(), static_cast<int>(2.2 * PANGO_SCALE));
  const std::string colored =
      color ? "<span foreground=\"#" + std::string(color) + "\">" + markup + "</span>" : markup;
  pango_layout_set_markup(layout.get(), colored.c_str(), -1);
  return layout;
}

struct LineBox {
  double top, bottom, baseline;
};

// Collects each line's logical top and bottom and its baseline, in points from the top of the
// layout. The do/while reads the iterator's current line before it advances.
std::vector<LineBox> LineBoxes(PangoLayout* layout) {
  std::vector<LineBox> boxes;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    boxes.push_back({static_cast<double>(logical.y) / PANGO_SCALE,
                     static_cast<double>(logical.y + logical.height) / PANGO_SCALE,
                     static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE});
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return boxes;
}

// Flows the blocks onto content pages from top to bottom, with y as the next free page position.
// Each block is laid out at its own width and then placed line by line, so a long block can
// continue on the next page.
Document Paginate(PangoContext* context, const std::vector<Block>& blocks) {
  Document doc;
  double y = kTop;
  auto newPage = [&] {
    doc.pages.emplace_back();
    y = kTop;
  };
  // True before the first page exists and while the current page holds no line. It suppresses
  // space before a block and extra page breaks.
  auto atPageTop = [&] { return doc.pages.empty() || doc.pages.back().empty(); };
  auto pageNumber = [&] { return static_cast<int>(doc.pages.size()) + 1; };  // +1: contents

  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    const Style style = StyleOf(block.kind);
    const bool indented = block.kind == BlockKind::Bullet;
    const bool note = block.kind == BlockKind::Note;
    // For example, bullets start at 86 and are 441.276 wide. Notes start at 78 and are 439.276
    // wide, 10 in from each side of the band that DrawContentPage paints.
    const double x = kLeft + (indented ? kBulletIndent : 0) + (note ? 10 : 0);
    const double width = kRight - x - (note ? 10 : 0);
    const auto layout = MakeLayout(context, block.markup, style.font, width, style.color);
    const std::vector<LineBox> boxes = LineBoxes(layout.get());

    if (block.kind == BlockKind::Chapter) {
      // Starts a fresh page unless the current one is still empty, so two breaks never leave a
      // blank page.
      if (!atPageTop()) newPage();
    } else if (!atPageTop()) {
      y += style.spaceBefore;
    }
    // The first block creates the first page.
    if (doc.pages.empty()) newPage();

    // A heading keeps its first two following lines on its page.
    const bool heading = block.kind == BlockKind::Chapter || block.kind == BlockKind::Section ||
                         block.kind == BlockKind::Subsection;
    // needed is the block's full layout height. A heading adds 48 points for the two lines it
    // keeps with it.
    double needed = boxes.back().bottom;
    if (heading) needed += 3 * 16.0;
    // For example, a heading starting at y 740 needs at least 48 more points, passes 771.89 and
    // moves to the next page. A paragraph of four or more lines is not moved but split in the loop
    // below. Nothing moves off a page that is still empty.
    if (y + needed > kBottom && !atPageTop() && (heading || boxes.size() <= 3)) {
      newPage();
    }
    if (heading) {
      // Recorded after any page break, so page and y are where the heading is actually drawn.
      doc.headings.push_back({block.plain, block.kind, pageNumber(), y});
    }

    // Page y = pageStart + layout y - offset. After a break, offset becomes the layout top of the
    // line that opened the new page.
    double offset = 0;  // layout y that sits at the page's y for the current page
    double pageStart = y;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      double top = pageStart + boxes[i].top - offset;
      double bottom = pageStart + boxes[i].bottom - offset;
      // The first line of a block on an empty page is placed even if it overruns, rather than
      // pushed onto another empty page.
      if (bottom > kBottom && !(i == 0 && atPageTop())) {
        newPage();
        // For example, a line with layout top 30 and bottom 45 lands at 78 to 93 on the new page,
        // and later lines keep their spacing relative to it.
        offset = boxes[i].top;
        pageStart = y;
        top = pageStart;
        bottom = pageStart + boxes[i].bottom - offset;
      }
      doc.pages.back().push_back({layout, static_cast<int>(i), x,
                                  pageStart + boxes[i].baseline - offset, top, bottom, block.kind,
                                  i == 0, block.swatch});
      // y follows the bottom of the last placed line.
      y = bottom;
    }
    y += style.spaceAfter;
    if (block.kind == BlockKind::Chapter) y += 4;  // room for the rule under the title
    // The last bullet of a list, followed by a non-bullet or by the end, gets 5 extra points to
    // set the list apart.
    const bool listEnds = block.kind == BlockKind::Bullet &&
                          (b + 1 == blocks.size() || blocks[b + 1].kind != BlockKind::Bullet);
    if (listEnds) y += 5;
  }
  return doc;
}

// ------------------------------------------------------------------ drawing

void SetHex(cairo_t* cr, unsigned rgb) {
  // Splits 0xRRGGBB into channels, so 0xFF2200 gives red 1.0, green 34/255 (about 0.133) and blue
  // 0.
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       (rgb & 0xFF) / 255.0);
}

// Draws markup with its layout's top left at x, y, for one-off texts on the frame and the contents
// page; the layout is released on return.
void ShowText(cairo_t* cr, PangoContext* context, const std::string& markup, const char* font,
              double x, double y, double width, PangoAlignment align = PANGO_ALIGN_LEFT) {
  const auto layout = MakeLayout(context, markup, font, width, nullptr);
  pango_layout_set_alignment(layout.get(), align);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout.get());
}

// Called after each page's content. page is 1-based, and pageCount includes the contents page.
void DrawPageFrame(cairo_t* cr, PangoContext* context, int page, int pageCount) {
  SetHex(cr, 0x1F4E79);
  // A thin accent rule below the running header text, which starts at y 26.
  cairo_rectangle(cr, kLeft, 40, kRight - kLeft, 1.2);
  cairo_fill(cr);
  ShowText(cr, context, "<span foreground=\"#555555\">" TAVO_PRODUCT_NAME " Controller \xE2\x80\x94 Help</span>",
           "Liberation Sans 8.5", kLeft, 26, kRight - kLeft);
  const std::string number = "<span foreground=\"#555555\">Page " + std::to_string(page) + " of " +
                             std::to_string(pageCount) + "</span>";
  // Footer right-aligned across the type area, 48 points above the page's bottom edge.
  ShowText(cr, context, number, "Liberation Sans 8.5", kLeft, kPageHeight - 48, kRight - kLeft,
           PANGO_ALIGN_RIGHT);
}

// Draws the lines in stored order. For each line the note background goes first, then any bullet
// marker, then the text, then a chapter's rule.
void DrawContentPage(cairo_t* cr, const std::vector<PlacedLine>& lines) {
  for (const PlacedLine& placed : lines) {
    if (placed.kind == BlockKind::Note) {
      cairo_set_source_rgb(cr, 1.0, 0.97, 0.82);
      // Each note line gets its own rectangle, extended 3 points above and below, so the lines of
      // one note merge into one band. The 3-point bar at kLeft marks its left edge.
      cairo_rectangle(cr, kLeft, placed.top - 3, kRight - kLeft, placed.bottom - placed.top + 6);
      cairo_fill(cr);
      SetHex(cr, 0xE0B000);
      cairo_rectangle(cr, kLeft, placed.top - 3, 3, placed.bottom - placed.top + 6);
      cairo_fill(cr);
    }
    if (placed.kind == BlockKind::Bullet && placed.firstOfBlock) {
      // Centre of the marker, 3.6 points above the baseline of the bullet's first line.
      const double cy = placed.baseline - 3.6;
      if (placed.swatch) {
        SetHex(cr, *placed.swatch);
        // Drops the current point left by the previous text, so the rectangle is not joined to it.
        cairo_new_path(cr);
        cairo_rectangle(cr, kLeft + 2, cy - 5, 10, 10);
        // Keeps the path so the same square can be stroked with the grey outline.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
        cairo_set_line_width(cr, 0.6);
        cairo_stroke(cr);
      } else {
        SetHex(cr, 0x1F4E79);
        cairo_new_path(cr);  // no line from where the last text ended
        cairo_arc(cr, kLeft + 6, cy, 2.2, 0, 2 * G_PI);
        cairo_fill(cr);
      }
    }
    PangoLayoutLine* line = pango_layout_get_line_readonly(placed.layout.get(), placed.line);
    // Near-black for text without a color of its own. Chapter and section markup carries its own
    // foreground span from MakeLayout, which wins over this.
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, placed.x, placed.baseline);
    pango_cairo_show_layout_line(cr, line);
    if (placed.kind == BlockKind::Chapter && placed.firstOfBlock) {
      SetHex(cr, 0xEEFF00);
      // Two bars 5 points below the bottom of the chapter's first line. The extra 4 points
      // Paginate adds after a chapter make room for them.
      cairo_rectangle(cr, kLeft, placed.bottom + 5, 46, 3.5);
      cairo_fill(cr);
      SetHex(cr, 0xFF2200);
      cairo_rectangle(cr, kLeft + 46, placed.bottom + 5, 18, 3.5);
      cairo_fill(cr);
    }
  }
}

// Draws page 1 from doc.headings, so Paginate must have run first.
void DrawContentsPage(cairo_t* cr, PangoContext* context, const Document& doc) {
  // Title block: a band with the countdown colors, then the name, version and contents.
  SetHex(cr, 0x1F4E79);
  cairo_rectangle(cr, 0, 90, kPageWidth, 150);
  cairo_fill(cr);
  const double stripe = kPageWidth / 3;
  const unsigned stages[] = {0xFFFFFF, 0xEEFF00, 0xFF2200};
  for (int i = 0; i < 3; ++i) {
    SetHex(cr, stages[i]);
    // Each stripe is 1 point wider than a third, so neighbouring stripes overlap instead of
    // leaving hairline gaps.
    cairo_rectangle(cr, i * stripe, 240, stripe + 1, 6);
    cairo_fill(cr);
  }
  ShowText(cr, context, "<span foreground=\"#FFFFFF\">" TAVO_PRODUCT_NAME " Controller</span>",
           "Liberation Sans Bold 30", kLeft, 120, kRight - kLeft);
  ShowText(cr, context, "<span foreground=\"#EEFF00\">Help for operators</span>",
           "Liberation Sans 15", kLeft, 172, kRight - kLeft);
  const auto& id = platform::kController;
  const std::string version =
      "<span foreground=\"#DDE6EE\">Version " + std::string(platform::kVersion) + ", build " +
      std::to_string(id.platformCode) + "-" + std::to_string(id.buildNumber) + "</span>";
  ShowText(cr, context, version, "Liberation Sans 10", kLeft, 200, kRight - kLeft);

  ShowText(cr, context, "<span foreground=\"#1F4E79\">Contents</span>", "Liberation Sans Bold 15",
           kLeft, 280, kRight - kLeft);
  // One line per chapter with its page, and below it the chapter's sections in one small run
  // of text; the document outline lists them one by one.
  double y = 314;
  for (std::size_t h = 0; h < doc.headings.size(); ++h) {
    const Heading& chapter = doc.headings[h];
    // Only chapters get entries; headings before the first chapter are not listed.
    if (chapter.kind != BlockKind::Chapter) continue;
    // The escaped chapter text has no color span, so it is drawn in this source color.
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    ShowText(cr, context, Escape(chapter.text), "Liberation Sans Bold 10.5", kLeft, y,
             kRight - kLeft - 40);
    ShowText(cr, context, std::to_string(chapter.page), "Liberation Sans Bold 10.5", kRight - 40, y,
             40, PANGO_ALIGN_RIGHT);
    y += 15;
    std::string sections;
    // Collects the sections up to the next chapter, skipping subsections, and joins them with a
    // separator.
    for (std::size_t s = h + 1;
         s < doc.headings.size() && doc.headings[s].kind != BlockKind::Chapter; ++s) {
      if (doc.headings[s].kind != BlockKind::Section) continue;
      if (!sections.empty()) sections += " \xC2\xB7 ";
      sections += Escape(doc.headings[s].text);
    }
    if (!sections.empty()) {
      const auto layout =
          MakeLayout(context, sections, "Liberation Sans 8.5", kRight - kLeft - 56, "555555");
      cairo_move_to(cr, kLeft + 14, y);
      pango_cairo_show_layout(cr, layout.get());
      PangoRectangle logical;
      pango_layout_get_extents(layout.get(), nullptr, &logical);
      // Advances by the run's real height, because a long run of sections can wrap over several
      // lines.
      y += static_cast<double>(logical.height) / PANGO_SCALE;
    }
    y += 7;
  }
}

// Formats seconds since the epoch as UTC "YYYY-MM-DDTHH:MM:SSZ", so 0 becomes
// 1970-01-01T00:00:00Z; the 20 characters fit in text.
std::string PdfDate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <help.txt> <output.pdf>\n", argv[0]);
    return 2;
  }
  const auto blocks = ReadHelpText(argv[1]);
  // Also rejects a file that holds only comments and blank lines.
  if (!blocks || blocks->empty()) {
    std::fprintf(stderr, "%s: cannot read %s or it holds no text\n", argv[0], argv[1]);
    return 1;
  }

  // The PDF is written to a temporary name and renamed only on success, so a failed run leaves no
  // partial file under the output name.
  const std::string temp = std::string(argv[2]) + ".tmp";
  const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_pdf_surface_create(temp.c_str(), kPageWidth, kPageHeight));
  // A fixed date keeps the document identical from build to build.
  const std::string date = PdfDate(platform::kController.compileTime);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE,
                                 TAVO_PRODUCT_NAME " Controller Help");
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_AUTHOR, TAVO_PRODUCT_NAME);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_SUBJECT,
                                 "Operating the " TAVO_PRODUCT_NAME " Controller");
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR,
                                 TAVO_PRODUCT_NAME " help generator");
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, date.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_MOD_DATE, date.c_str());

  const std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
  // Pango measures in points on a 72 dpi context, so layout units equal PDF units.
  const GObjectPtr<PangoContext> context(pango_cairo_create_context(cr.get()));
  // Sets the resolution the comment above relies on, so layout units match PDF units.
  pango_cairo_context_set_resolution(context.get(), 72.0);

  // Pagination must come first: the page count and the contents page both need the finished
  // layout.
  const Document doc = Paginate(context.get(), *blocks);
  const int pageCount = static_cast<int>(doc.pages.size()) + 1;

  // The contents page is drawn first because it is page 1. Each page's frame is drawn after its
  // content.
  DrawContentsPage(cr.get(), context.get(), doc);
  DrawPageFrame(cr.get(), context.get(), 1, pageCount);
  cairo_show_page(cr.get());
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    DrawContentPage(cr.get(), doc.pages[p]);
    DrawPageFrame(cr.get(), context.get(), static_cast<int>(p) + 2, pageCount);
    cairo_show_page(cr.get());
  }

  // Chapters go at the root in bold, and sections nest under the latest chapter; subsections are
  // skipped. A section before any chapter lands at the root, because chapterId starts there.
  int chapterId = CAIRO_PDF_OUTLINE_ROOT;
  for (const Heading& heading : doc.headings) {
    if (heading.kind == BlockKind::Subsection) continue;
    const bool chapter = heading.kind == BlockKind::Chapter;
    std::ostringstream link;
    // For example "page=3 pos=[68 78]" for a heading at the top of page 3.
    link << "page=" << heading.page << " pos=[" << kLeft << " " << heading.y << "]";
    const int id = cairo_pdf_surface_add_outline(
        surface.get(), chapter ? CAIRO_PDF_OUTLINE_ROOT : chapterId, heading.text.c_str(),
        link.str().c_str(), chapter ? CAIRO_PDF_OUTLINE_FLAG_BOLD : cairo_pdf_outline_flags_t{});
    if (chapter) chapterId = id;
  }

  // Finishing writes out the rest of the PDF. Errors from drawing or writing show only in the two
  // statuses checked next.
  cairo_surface_finish(surface.get());
  const cairo_status_t status = cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: writing the PDF failed: %s\n", argv[0],
                 cairo_status_to_string(status));
    // Drops the incomplete temporary file.
    std::remove(temp.c_str());
    return 1;
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::printf("%s: %d pages\n", argv[2], pageCount);
  return 0;
}
