#pragma once
// Data the controller carries inside its program: the picture its preview shows before the
// server has sent one, the help document and the default language file that the first start
// writes into the data directory. Each item is a byte span that lives as long as the program.
#include <cstdint>
#include <span>

namespace resources {

// A 490 x 276 JPEG shown in the preview until the first picture from the server arrives.
std::span<const std::uint8_t> ControllerPlaceholderJpeg();

// The help document "conhelp.pdf", an A4 PDF made at build time from controller_help.txt.
std::span<const std::uint8_t> ControllerHelpPdf();

// The default "lang.ini": UTF-8 with byte-order mark, sections menu, button, text and
// message, one "key = text" line each, LF line ends.
std::span<const std::uint8_t> ControllerDefaultLangIni();

}  // namespace resources
