#pragma once
// Every message the controller sends, as text without its line end. Frame() adds the CR LF;
// the link converts the result to one byte per character when it writes it.
#include <cstdint>
#include <string>
#include <string_view>

namespace message {

enum class InfoItem : int { Version = 1, BuildText = 2, MachineText = 4 };
enum class CountdownAction : int { Stop = 1, PauseResume = 2, Hide = 3, Show = 4 };
enum class ClockKind : int { Time = 0, TimeAndDate = 1, Date = 2 };
enum class Picture : int { Logo = 0, Blank = 1 };
enum class ScreenTarget : int { Window = 1, FullScreen = 2 };
enum class MachineAction : int { EndServer = 1, ShutDownMachine = 89 };

std::string Identify(int32_t sessionId);             // "248#" + id
std::string ImageIdentification(int32_t sessionId);  // "IMG-MAGIC_Number:" + id
std::string InfoQuery(InfoItem item);                // "253#1", "253#2", "253#4"
std::string PreviewAsk(bool force);                  // "254#1#1" forced, else "254#1"
std::string PreviewFetch();                          // "254#3"
std::string CountdownQuery();                        // "4#0#10"
std::string Countdown(CountdownAction action);       // "4#0#1" ... "4#0#4"
// "4#" + minutes. The server reads field 2 as the length of a new countdown; callers offer
// only 1 to 64999 minutes.
std::string CountdownStart(int64_t minutes);
// A steady text: "2#0#" + colour + "#" + quotation mark + text + quotation mark. colour is six
// hexadecimal digits RRGGBB. The text must stay one line on the wire, so a line break in it
// is sent as the backslash-n escape the server shows as a line break, and a CR is left out.
// A "#" cannot be carried: the server ends the text there.
std::string Text(std::string_view colour, std::string_view text);
std::string Clock(ClockKind kind);                   // "3#0", "3#1", "3#2"
std::string ShowPicture(Picture picture);            // "200#0#1", "200#1#1" (stretched)
std::string BlinkOn();                               // "201#1#1#600"
std::string BlinkOff();                              // "201#1#0"
std::string FlashBackground();                       // "201#4"
std::string ScreenMode(ScreenTarget target);         // "249#1", "249#2"
std::string UploadAnnounce(int slot, int64_t size);  // "250#1#" + slot + "#" + size
std::string UploadStart(int slot);                   // "250#3#" + slot
std::string SlotReset(int slot);                     // "250#10#" + slot
std::string Machine(MachineAction action);           // "255#1", "255#89"

// text followed by the controller's CR LF.
std::string Frame(std::string_view text);

}  // namespace message
