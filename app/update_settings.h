#pragma once
// The program's update settings and the addresses on the update host they lead to. The
// update service (update/update.h) acts on them; the service window's dialogue sets them.
#include <string>
#include <string_view>

#include "app/program.h"

inline constexpr std::string_view kUpdateMarker = ".qorupdate";

// Values of UpdateSettings::updateState.
inline constexpr int kUpdateNone = 0;
inline constexpr int kUpdateAnnounced = 3;  // a newer build was announced
inline constexpr int kUpdateReady = 4;      // ...and its start program was downloaded and verified

// The program's update settings. They live for the whole run: an offer found by one check
// stays until a later check withdraws it.
struct UpdateSettings {
  // Only "http", in any letter case, lets a check run. (The check itself may use https: the
  // addresses decide the scheme.)
  std::string updateProtocol = "http";
  // Base address the listed files are fetched from; empty means the default base address
  // of the update host.
  std::string updateBaseUrl;
  int updateState = kUpdateNone;
  std::string startFile;  // plain file name in the working directory
  std::string updateMarker = std::string(kUpdateMarker);
  // SHA-256 (lower-case hex) the start program was verified with when it was downloaded.
  std::string startFileDigest;
};

// Whether the configuration names an update host. With none, no program looks for updates:
// nothing is contacted that the operator did not name.
bool UpdateHostIsSet(std::string_view updatehost);
// "https://" + host for a plain host name (with an optional ":port"); a value that already
// names a scheme ("http://...", "https://...") is taken as written, without trailing "/".
std::string UpdateHostAddress(std::string_view updatehost);
// The host address + "/soft/tavo/upd/linux/" (macOS: ".../macos/").
std::string DefaultUpdateBase(std::string_view updatehost);
// The default base address + the program's descriptor name.
std::string DescriptorUrl(Program program, std::string_view updatehost);
