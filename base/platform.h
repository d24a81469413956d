#pragma once
// Everything that differs between the Linux and the macOS builds lives here: platform code,
// build numbers and times, the per-user data directory, the document opener, update paths.
// Only the Linux side is built and tested; the macOS values are kept for the wire texts and
// the program information that peers and technicians see.
#include <cstdint>
#include <string>
#include <string_view>

#include "build_info.h"

namespace platform {

#if defined(__APPLE__)
inline constexpr bool kIsMac = true;
#else
inline constexpr bool kIsMac = false;
#endif

inline constexpr std::string_view kProductName = TAVO_PRODUCT_NAME;
inline constexpr std::string_view kVersion = TAVO_VERSION;
// The server's protocol version reported as "253#1#23".
inline constexpr int kServerProtocolVersion = 23;

// Identity of one of the two programs.
struct ProgramIdentity {
  std::string_view name;          // "Qor TAVO Server" / "Qor TAVO Controller"
  std::string_view configFile;    // file name in the data directory
  int platformCode;               // first number of the version line and of the build text
  int buildNumber;                // second number
  int64_t compileTime;            // seconds since 1970, shown without time-zone conversion
  std::string_view versionTag;    // follows the compile time in the service window
  std::string_view updateDescriptor;  // descriptor file name on the update host
};

#if defined(__APPLE__)
inline constexpr ProgramIdentity kServer{TAVO_PRODUCT_NAME " Server", "server.cfg", 5, 44,
                                         1719234294, "UTC - v611", "qor_tavo_serv.txt"};
inline constexpr ProgramIdentity kController{TAVO_PRODUCT_NAME " Controller", "config.cfg", 55, 671,
                                             1719234338, "UTC - v611", "qor_tavo.txt"};
inline constexpr std::string_view kUpdatePath = "/soft/tavo/upd/macos/";
inline constexpr std::string_view kDocumentOpener = "open";
#else
inline constexpr ProgramIdentity kServer{TAVO_PRODUCT_NAME " Server", "server.cfg", 2, 34,
                                         1717679652, "UTC - v602", "qor_tavo_serv.txt"};
inline constexpr ProgramIdentity kController{TAVO_PRODUCT_NAME " Controller", "config.cfg", 52, 657,
                                             1717679950, "UTC - v602", "qor_tavo.txt"};
inline constexpr std::string_view kUpdatePath = "/soft/tavo/upd/linux/";
inline constexpr std::string_view kDocumentOpener = "xdg-open";
#endif

// The product's web page, opened by the controller's About item and shown in the service
// window.
inline constexpr std::string_view kProductUrl = "https://qor-tavo.example.org/";
// The update service's host until an operator sets one (key `updatehost`): none, so no
// update check runs.
inline constexpr std::string_view kDefaultUpdateHost = "";

inline constexpr std::string_view kDataDirName = "qor-tavo";

// The per-user data directory: "$HOME/.qor-tavo", or the relative "qor-tavo" when HOME is
// unset.
std::string DataDirectory();

}  // namespace platform
