#pragma once
// The update service: looks on the update host for a newer build of the running program,
// downloads the files its descriptor (update/descriptor.h) lists into the working directory
// under the marker suffix, and, when a newer build names a program to start, asks whether to
// update now and starts that program.
//
// A downloaded program is only ever made executable and started when its record carried a
// SHA-256 that the downloaded bytes match, it is fetched over https only, and it is started
// from an argument vector, never through a shell. With no update host set, nothing is
// fetched at all.
#include <string>
#include <string_view>

#include "app/update_settings.h"
#include "update/update_environment.h"

inline constexpr std::string_view kUpdaterFile = "updater.bin";

// Only "http", in any letter case, lets a check run (the addresses themselves are https).
bool UpdateProtocolIsHttp(std::string_view protocol);

// Fetches the descriptor and processes it; sets updateState, startFile, updateMarker. A
// descriptor that cannot be fetched changes nothing. A bad file withdraws any offer
// (updateState back to 0). A start program that is not a plain file name downloaded and
// verified in this check is not offered.
void CheckForUpdate(UpdateSettings& settings, const UpdateEnvironment& environment);

// Asks kUpdateQuestion. Whatever the answer, renames the downloaded start program to its
// name and, when its SHA-256 still matches, makes it executable. Yes: starts it as
// "./NAME .qorupdate .old" in the directory without waiting and returns true: the program
// is to end (exit code 0). No: returns false.
bool ApplyUpdate(UpdateSettings& settings, const UpdateEnvironment& environment);

// Checks when an update host is set and the protocol is "http" (any letter case), then
// applies a ready update. Returns true when the program is to end now with exit code 0.
bool RunUpdate(UpdateSettings& settings, const UpdateEnvironment& environment);

// Removes what an applied update left behind: "updater.bin" in `directory`, and
// `executablePath` + ".old" and + ".qorupdate" when they exist with content. Failures are
// ignored. Runs at every start.
void CleanUpUpdate(const std::string& directory, const std::string& executablePath);
