/*
 * Checks for, installs and cleans up after program updates. CheckForUpdate fetches the descriptor
 * and lets ProcessDescriptor download the files. When the start program came with a matching
 * SHA-256, it marks the settings ready with that program's name and digest. ApplyUpdate then asks
 * the user, renames the download into place, checks the digest again, makes the file executable
 * and spawns it. RunUpdate chains both in one synchronous pass, and CleanUpUpdate removes files
 * left over after an update.
 */
#include "update/update.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/platform.h"
#include "base/unique_fd.h"
#include "update/descriptor.h"
#include "update/fetcher.h"
#include "update/update_files.h"

namespace {

constexpr std::string_view kOldSuffix = ".old";
constexpr int kWaitBeforeStartMs = 1000;
constexpr int kWaitAfterStartMs = 100;

}  // namespace

bool UpdateProtocolIsHttp(std::string_view protocol) {
  // The comparison ignores ASCII case, so "HTTP" and "Http" also pass.
  return g_ascii_strcasecmp(std::string(protocol).c_str(), "http") == 0;
}

void CheckForUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  // An empty updateBaseUrl setting falls back to the default base for the host.
  const std::string baseUrl = settings.updateBaseUrl.empty()
                                  ? DefaultUpdateBase(environment.updatehost)
                                  : settings.updateBaseUrl;
  const std::string descriptorUrl = DescriptorUrl(environment.program, environment.updatehost);
  std::string descriptor;
  const FetchResult fetched =
      environment.fetcher->FetchToMemory(descriptorUrl, kMaxDescriptorBytes, descriptor);
  if (!fetched.ok) {
    LogUpdateReason(environment, "Update: " + descriptorUrl + " not fetched: " + fetched.error);
    return;
  }
  const DescriptorOutcome outcome = ProcessDescriptor(descriptor, baseUrl, environment);
  // Set before the later checks, so a newer release whose start program is not offered still
  // leaves the state announced.
  if (outcome.announced) settings.updateState = kUpdateAnnounced;
  if (outcome.badFile) {
    // The files of this check cannot be trusted, and one of them may have replaced the
    // program an earlier check offered.
    settings.updateState = kUpdateNone;
    settings.startFile.clear();
    settings.startFileDigest.clear();
    return;
  }
  // Example: a date newer than the program followed by a stale one gives announced but not newer,
  // so the state stays announced with no start file.
  if (!outcome.newer || outcome.start.empty()) return;
  if (!IsPlainFileName(outcome.start)) {
    LogUpdateReason(environment,
        "Update: start program \"" + outcome.start + "\" is not a plain file name; not offered");
    return;
  }
  // Only a start program listed in verified is offered, that is, one downloaded in this pass with
  // a matching digest.
  const auto verified =
      std::find_if(outcome.verified.begin(), outcome.verified.end(),
                   [&](const auto& entry) { return entry.first == outcome.start; });
  if (verified == outcome.verified.end()) {
    LogUpdateReason(environment, "Update: start program " + outcome.start +
                         " was not downloaded with a matching SHA-256; not offered");
    return;
  }
  settings.updateState = kUpdateReady;
  settings.startFile = outcome.start;
  settings.updateMarker = std::string(kUpdateMarker);
  settings.startFileDigest = verified->second;
  LogUpdateReason(environment, "Update: " + outcome.start + " is ready");
}

bool ApplyUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  // The user is asked first, before any file is checked; without a question handler the answer is
  // no.
  const bool yes = environment.askUpdateNow && environment.askUpdateNow();
  if (!IsPlainFileName(settings.startFile) || !IsSha256Text(settings.startFileDigest)) {
    LogUpdateReason(environment, "Update: no verified start program");
    return yes;
  }
  const std::string target = JoinPath(environment.directory, settings.startFile);
  const std::string downloaded = target + settings.updateMarker;
  // A failed rename is only logged; the digest check below decides whether the file under the
  // target name can be used.
  if (::rename(downloaded.c_str(), target.c_str()) != 0) {
    LogUpdateReason(environment, "Update: cannot rename " + downloaded + ": " + std::strerror(errno));
  }
  // Hash and permission change go through one descriptor, so the file made executable is
  // the file that was checked.
  bool verified = false;
  if (const UniqueFd fd = OpenRegularFile(target); fd.valid()) {
    struct stat info {};
    if (Sha256OfFd(fd.get()) == settings.startFileDigest && ::fstat(fd.get(), &info) == 0) {
      // Executable wherever it is readable, as "chmod +x" would make it.
      mode_t mode = info.st_mode & 07777;
      mode |= S_IXUSR;
      if (mode & S_IRGRP) mode |= S_IXGRP;
      if (mode & S_IROTH) mode |= S_IXOTH;
      verified = ::fchmod(fd.get(), mode) == 0;
      if (!verified) LogUpdateReason(environment, "Update: cannot make " + target + " executable");
    } else {
      LogUpdateReason(environment, "Update: " + target + " no longer matches its SHA-256; not started");
    }
  } else {
    LogUpdateReason(environment, "Update: " + target + " is missing");
  }
  // A true return tells the caller to end the program. A no keeps it running; after a yes it ends
  // even when nothing could be started.
  if (!yes) return false;
  if (!verified) return true;

  // The waits happen only when a sleep function was given.
  if (environment.sleepMs) environment.sleepMs(kWaitBeforeStartMs);
  const std::string program = "./" + settings.startFile;
  const std::string marker = settings.updateMarker;
  const std::string old(kOldSuffix);
  // The updater gets the marker and the ".old" suffix as its arguments.
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(marker.c_str()),
                   const_cast<gchar*>(old.c_str()), nullptr};
  g_autoptr(GError) error = nullptr;
  const std::string directory = environment.directory.empty() ? "." : environment.directory;
  // The updater outlives this program: its output goes nowhere rather than into pipes that
  // close when this program ends.
  if (!g_spawn_async(
          directory.c_str(), argv, nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, nullptr, &error)) {
    LogUpdateReason(environment, "Update: cannot start " + program + ": " + error->message);
  }
  if (environment.sleepMs) environment.sleepMs(kWaitAfterStartMs);
  return true;
}

bool RunUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  if (!UpdateHostIsSet(environment.updatehost)) {
    LogUpdateReason(environment, "Update: no update host is set; no check");
  } else if (UpdateProtocolIsHttp(settings.updateProtocol)) {
    CheckForUpdate(settings, environment);
  } else {
    LogUpdateReason(environment, "Update: protocol \"" + settings.updateProtocol + "\" is not supported");
  }
  // ApplyUpdate runs only when the check left the state ready.
  return settings.updateState == kUpdateReady && ApplyUpdate(settings, environment);
}

void CleanUpUpdate(const std::string& directory, const std::string& executablePath) {
  // The updater file is removed whether or not it exists.
  const std::string updater = JoinPath(directory, kUpdaterFile);
  ::unlink(updater.c_str());
  if (executablePath.empty()) return;
  const std::string old = executablePath + std::string(kOldSuffix);
  if (FileExistsAndNotEmpty(old)) {
    // g_usleep takes microseconds, so this waits one millisecond before removing the files.
    g_usleep(1000);
    ::unlink(old.c_str());
    ::unlink(updater.c_str());
  }
  const std::string marked = executablePath + std::string(kUpdateMarker);
  if (FileExistsAndNotEmpty(marked)) {
    g_usleep(1000);
    ::unlink(marked.c_str());
  }
}

