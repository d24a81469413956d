#pragma once
// The update service: looks on the update host for a newer build of the running program,
// downloads the files its descriptor lists into the working directory under the marker
// suffix, and, when a newer build names a program to start, asks whether to update now and
// starts that program.
//
// The descriptor is text made of records separated by "#", processed in order:
//   "!start:NAME"        the program to start after the download
//   "!date:SECONDS"      release time (local wall-clock seconds since 1970); one that is not
//                        newer than the running program's file stops the processing
//   "PATH:SIZE[:SHA256]" a file fetched from the base address + PATH into the working
//                        directory as the last part of PATH + ".qorupdate"
// A downloaded program is only ever made executable and started when its record carried a
// SHA-256 that the downloaded bytes match, and it is started from an argument vector, never
// through a shell.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "app/update_settings.h"

class LogFile;
class MessageBoxes;

inline constexpr std::string_view kUpdaterFile = "updater.bin";
inline constexpr std::string_view kUpdateUserAgent = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";
inline constexpr std::string_view kUpdateQuestion = "Update this Software now?";

// A descriptor is a few hundred bytes; a larger answer is not a descriptor.
inline constexpr size_t kMaxDescriptorBytes = 64 * 1024;
// No file of this program comes near this size; a larger announced size is refused.
inline constexpr int64_t kMaxUpdateFileBytes = int64_t{256} * 1024 * 1024;

// Why a fetch failed, for the log; ok when the whole answer arrived with a success status.
struct FetchResult {
  bool ok = false;
  bool tooLarge = false;  // more bytes arrived than the caller allowed
  std::string error;
};

// The two HTTP GETs the service needs. Abstract so that tests can serve the answers.
class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  // Fetches `url` into `body`; fails when more than `maxBytes` arrive.
  virtual FetchResult FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) = 0;
  // Fetches `url` into the open file `fd` (empty, positioned at 0); fails when more than
  // `maxBytes` arrive.
  virtual FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) = 0;
};

// libcurl: User-Agent kUpdateUserAgent, connect time-out 10 s, whole transfer 120 s,
// certificate and host checks on for https, at most 5 redirects (only to http or https),
// HTTP error statuses count as failures. Safe to use on any thread; one object per thread.
class CurlFetcher final : public UpdateFetcher {
 public:
  explicit CurlFetcher(long connectTimeoutMs = 10'000, long transferTimeoutMs = 120'000);
  FetchResult FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) override;
  FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) override;

 private:
  long connectTimeoutMs_;
  long transferTimeoutMs_;
};

// Call once on the main thread before the first fetch from another thread.
void InitialiseUpdateFetching();

// Receives the reasons a check ended or refused something, one line each.
using UpdateLog = std::function<void(std::string_view)>;

// Everything a check and an update need besides the settings.
struct UpdateEnvironment {
  Program program = Program::kServer;
  std::string updatehost;  // the configuration's update host
  UpdateFetcher* fetcher = nullptr;
  std::string directory = ".";  // where files are downloaded and the updater is started
  // Modification time of the running program's file as local wall-clock seconds since 1970;
  // only a "!date:" later than this announces a newer build.
  int64_t programTime = 0;
  UpdateLog log;
  // The question kUpdateQuestion: true for Yes.
  std::function<bool()> askUpdateNow;
  std::function<void(int ms)> sleepMs;
};

// What one pass over a descriptor found.
struct DescriptorOutcome {
  bool announced = false;  // a "!date:" record newer than the program was reached
  bool newer = false;      // ...and no later "!date:" record stopped the processing
  bool badFile = false;    // a downloaded file had the wrong size or SHA-256
  std::string start;       // value of the last "!start:" record
  // Local names ("updater.bin") of the files downloaded in this pass whose record carried a
  // SHA-256 they matched, with that digest.
  std::vector<std::pair<std::string, std::string>> verified;
};

// Processes the records of `descriptor` in order, downloading file records from `baseUrl`.
DescriptorOutcome ProcessDescriptor(std::string_view descriptor, std::string_view baseUrl,
                                    const UpdateEnvironment& environment);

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

// Checks when the protocol is "http" (any letter case), then applies a ready update.
// Returns true when the program is to end now with exit code 0.
bool RunUpdate(UpdateSettings& settings, const UpdateEnvironment& environment);

// Removes what an applied update left behind: "updater.bin" in `directory`, and
// `executablePath` + ".old" and + ".qorupdate" when they exist with content. Failures are
// ignored. Runs at every start.
void CleanUpUpdate(const std::string& directory, const std::string& executablePath);

// The running program's own file ("" when it cannot be found).
std::string OwnExecutablePath();
// Modification time of `path` as local wall-clock seconds since 1970.
std::optional<int64_t> FileLocalTime(const std::string& path);
// SHA-256 of the file's bytes in lower-case hex; nothing when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);

// The environment of a real run: curl, the working directory, the program's own file time,
// the question in a box, real sleeps; reasons go to `log` (when given and open) or else to
// standard error.
UpdateEnvironment MakeUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher& fetcher, MessageBoxes& boxes, LogFile* log);

// Runs RunUpdate without holding the GTK main loop: the check runs on its own thread, and
// only the question and the steps after it come back to the main thread (through an idle
// callback). For the controller's update timer.
class BackgroundUpdate {
 public:
  // Called on the main thread when an update was confirmed: the program must end with exit
  // code 0.
  using EndProgram = std::function<void()>;

  BackgroundUpdate() = default;
  BackgroundUpdate(const BackgroundUpdate&) = delete;
  BackgroundUpdate& operator=(const BackgroundUpdate&) = delete;

  // Starts one run with the program's settings; does nothing while a run is under way or
  // when the protocol is not "http". `settings`, `boxes` and `log` are used on the main
  // thread only and must outlive the GLib main loop. Returns true when a run was started.
  bool Start(Program program, std::string updatehost, UpdateSettings& settings, MessageBoxes& boxes,
             LogFile& log, EndProgram endProgram);

  // For tests: the worker's fetcher and the directory it works in.
  std::function<std::unique_ptr<UpdateFetcher>()> makeFetcher;
  std::string directory = ".";
  std::function<void(int ms)> sleepMs;
  // Called on the main thread when a run is over (after the question, if one was asked).
  std::function<void()> onFinished;

  bool running() const { return running_; }

 private:
  friend struct BackgroundUpdateAccess;
  bool running_ = false;
};
