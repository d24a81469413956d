#pragma once
// Every message the controller sends, as text without its line end. WithLineEnd() adds the CR LF;
// the link converts the result to one byte per character when it writes it.
#include <cstdint>
#include <string>
#include <string_view>

namespace message {

// The sub-codes in field 2 (field 3 for the countdown's actions) of the commands, and those
// the replies carry back in their field 2.
enum class InfoItem : int { Version = 1, BuildText = 2, MachineText = 4 };
enum class CountdownAction : int { Stop = 1, PauseResume = 2, Hide = 3, Show = 4, Query = 10 };
enum class ClockKind : int { Time = 0, TimeAndDate = 1, Date = 2 };
enum class Picture : int { Logo = 0, Blank = 1 };
enum class Effect : int { Blink = 1, FlashText = 3, FlashBackground = 4 };
enum class ScreenTarget : int { Window = 1, FullScreen = 2 };
// 88 ends the server like EndServer; the controller never sends it.
enum class MachineAction : int { EndServer = 1, EndServerToo = 88, ShutDownMachine = 89 };
enum class UploadStep : int { Failed = 0, Announce = 1, Ready = 2, Start = 3, Done = 4, ResetSlot = 10 };
enum class PreviewStep : int {
  None = 0,
  Ask = 1,
  Ready = 2,
  Fetch = 3,
  Unchanged = 4,
  NoImageConnection = 6
};

// The flag fields that mean "yes" when they hold 1 (any other value means no).
inline constexpr int64_t kStretchPicture = 1;  // "200#" picture "#1": fill the frame
inline constexpr int64_t kBlinkOn = 1;         // "201#1#1#" interval: blink; else stop
inline constexpr int64_t kForcePreview = 1;    // "254#1#1": offer even an unchanged preview
inline constexpr int64_t kShutdownAccepted = 1;  // "255#89#1"; "255#89#0" refused

// The blink step the controller asks for.
inline constexpr int64_t kControllerBlinkMs = 600;

template <typename Enum>
constexpr int64_t Code(Enum value) {
  return static_cast<int64_t>(value);
}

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
// A steady text: "2#0#" + color + "#" + quotation mark + text + quotation mark. color is six
// hexadecimal digits RRGGBB. The text must stay one line on the wire, so a line break in it
// is sent as the backslash-n escape the server shows as a line break, and a CR is left out.
// A "#" cannot be carried: the server ends the text there.
// style 0 is steady; the server blinks a text of style 1, 2 or 3.
std::string Text(std::string_view color, std::string_view text, int64_t style = 0);
std::string Clock(ClockKind kind);                   // "3#0", "3#1", "3#2"
// "200#0#1", "200#1#1" (stretched); any other stretch draws the picture at its own size.
std::string ShowPicture(Picture picture, int64_t stretch = kStretchPicture);
std::string BlinkOn(int64_t intervalMs = kControllerBlinkMs);  // "201#1#1#" + interval
std::string BlinkOff();                              // "201#1#0"
std::string FlashBackground();                       // "201#4"
std::string FlashText();                             // "201#3"
std::string ScreenMode(ScreenTarget target);         // "249#1", "249#2"
std::string UploadAnnounce(int64_t slot, int64_t size);  // "250#1#" + slot + "#" + size
std::string UploadStart(int64_t slot);  // "250#3#" + slot
std::string SlotReset(int64_t slot);    // "250#10#" + slot
std::string Machine(MachineAction action);           // "255#1", "255#89"
std::string Ping();                                  // "1"

// text followed by the controller's CR LF.
std::string WithLineEnd(std::string_view text);

}  // namespace message
