// The default language file. The rows below are the one place where the controller's default
// texts are written down; the file bytes are composed from them once, on first use.
#include <string>
#include <string_view>

#include "resources/controller_data.h"

namespace resources {
namespace {

// One "key = text" line of a section.
struct LangRow {
  std::string_view key;
  std::string_view text;  // as the file holds it: "\\n" is the two characters \ and n
};

struct LangSection {
  std::string_view name;
  // Views one of the constexpr row arrays below.
  std::span<const LangRow> rows;
};

// Rows are written to the file in the order listed here.
constexpr LangRow kMenuRows[] = {
    {"Programm", "Programm"},
    {"Load_Config", "Load Config"},
    {"Save_Config", "Save Config"},
    {"Settings", "Settings"},
    {"Shortkeys", "Shortkeys"},
    {"Quit", "Quit"},
    {"Server", "Server"},
    {"Connect_to", "Connect to"},
    {"Disconnect", "Disconnect"},
    {"Media_Upload", "Media Upload"},
    {"KILL", "KILL"},
    {"Machine_Infos", "Get Machine Infos"},
    {"Machine_Config", "Machine Configuration"},
    {"Machine_Out_Win", "Window Mode"},
    {"Machine_Out_Screen", "Fullscreen Mode"},
    {"Machine_Shutdown", "Machine Shutdown"},
    {"Actions", "Actions"},
    {"Blink_activ", "Blink activ"},
    {"Blink_deactiv", "Blink deactiv!"},
    {"Flash", "Flash!"},
    {"Countdown", "Countdown"},
    {"Countdown_Pause", "Countdown Pause"},
    {"Countdown_no_display", "Countdown no display"},
    {"Countdown_on_display", "Countdown on display"},
    {"?", "?"},
    {"Info", "Info"},
    {"Help", "Help"},
    {"About", "About"},
};

constexpr LangRow kButtonRows[] = {
    {"Send_Text", "Send Text"},
    {"Default_Logo", "Default Logo"},
    {"Blank", "Blank!"},
    {"View_Clock", "Clock"},
    {"View_Clock_Date", "Clock & Date"},
    {"View_only_Date", "Only Date"},
    {"CD_1m", "CD 1m"},
    {"CD_2m", "CD 2m"},
    {"CD_5m", "CD 5m"},
    {"CD_10m", "CD 10m"},
    {"CD_15m", "CD 15m"},
    {"CD_20m", "CD 20m"},
    {"CD_30m", "CD 30m"},
    {"CD_60m", "CD 60m"},
    {"CD_C", "CD C"},
    {"TT_CD_C", "Custom Countdown"},
    {"CD_Stop", "STOP"},
    {"TT_CD_Stop", "Stop Countdown - BLACK!"},
    {"CBG_Autorefresh", "Autorefresh"},
    {"TT_CBG_Autorefresh", "Load Server Output every second"},
    {"TT_IG_80", "Server output"},
    {"ST_ColorSet", "Set"},
    {"ST_SendBut", "Send Text"},
    {"MU_SelectFile", "Select File"},
    {"MU_Clean", "Clean to default"},
    {"MU_Upload", "Image upload!"},
};

// Two texts end in a blank on purpose: they are put in front of what the user types.
constexpr LangRow kTextRows[] = {
    {"CCD_Window", "Custom Countdown"},
    {"CCD_CiM", "Countdown in Minuten: "},
    {"CCD_StartC", "Start Countdown"},
    {"ST_Window", "Send Text"},
    {"ST_FrontColor", "Front Color:"},
    {"ST_BackColor", "Back Color:"},
    {"ST_StringVar", "Aus der Regie: "},
    {"MU_Window", "Media Upload"},
    {"MU_Window_Clean", "Media Slot Clear"},
    {"MU_Media", "Select Slot"},
    {"MU_Upload_Requester", "Media Upload File"},
};

// Placeholders such as %1 and the "\\n" pairs are written to the file unchanged.
constexpr LangRow kMessageRows[] = {
    {"IN_HaveConnection", "You are a connection!"},
    {"ST_IN_KillCD", "Kill Countdown? (If Not, give the text 15sec. on display.)"},
    {"CCD_IncorrectTime", "Incorrect TIME! >0 And <65000"},
    {"Invalid_ServVer", "Server Error: Invalid server version!\\nPlease update!"},
    {"IN_HostIP", "Enter Hostname or IP"},
    {"IN_NoConnection", "No connection!"},
    {"IN_CantConnect", "Can't connect!"},
    {"IN_MachineKILL", "Really kill tavo server software?"},
    {"IN_MachineShutdown", "Do you really want the TAVO server to shut down after a minute?"},
    {"IN_MachineInfo", "Server Machine Info"},
    {"MU_Upload_Really", "Really %1 upload?"},
    {"MU_Clear_Really", "Really clear %1?"},
    {"MU_Error_PNG", "File format error: Not PNG Header!"},
    {"MU_Error_over4k", "Sorry, you can't upload a picture over 3840x2160 Pixel!"},
    {"ERROR_MachineShutdown",
     "ERROR: TAVO can't shutdown the machine!\\nPlease check the shutdown permission.\\nCheck "
     "helpfiles!"},
};

// Section order in the file follows this array: menu, button, text, message.
constexpr LangSection kSections[] = {
    {"menu", kMenuRows},
    {"button", kButtonRows},
    {"text", kTextRows},
    {"message", kMessageRows},
};

// Writes three leading bytes and a newline, then each section as "[name]" followed by its "key =
// text" lines, with a blank line between sections. The output begins "[menu]\nProgramm =
// Programm\nLoad_Config = Load Config\n". Texts are copied verbatim, so a "\\n" row yields a
// backslash and an n.
std::string ComposeLangIni() {
  std::string file = "\xEF\xBB\xBF\n";
  bool first = true;
  for (const LangSection& section : kSections) {
    if (!first) file += '\n';
    first = false;
    file += '[';
    file += section.name;
    file += "]\n";
    for (const LangRow& row : section.rows) {
      file += row.key;
      file += " = ";
      file += row.text;
      file += '\n';
    }
  }
  return file;
}

}  // namespace

std::span<const std::uint8_t> ControllerDefaultLangIni() {
  // A function-local static, built on the first call and never again; C++ makes that first
  // initialisation thread-safe. The returned span points into this string and stays valid for the
  // rest of the program.
  static const std::string file = ComposeLangIni();
  // Views the string's characters as bytes without copying.
  return {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
}

}  // namespace resources
