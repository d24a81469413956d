#include "update/update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/log_file.h"
#include "app/message_box.h"
#include "base/atomic_file.h"
#include "base/number_text.h"
#include "base/platform.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace {

constexpr std::string_view kStartRecord = "!start:";
constexpr std::string_view kDateRecord = "!date:";
constexpr std::string_view kOldSuffix = ".old";
constexpr int kWaitBeforeStartMs = 1000;
constexpr int kWaitAfterStartMs = 100;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

void Log(const UpdateEnvironment& environment, const std::string& text) {
  if (environment.log) environment.log(text);
}

void Sleep(const UpdateEnvironment& environment, int ms) {
  if (environment.sleepMs) environment.sleepMs(ms);
}

std::string_view Field(std::string_view record, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    const size_t colon = record.find(':');
    if (colon == std::string_view::npos) return {};
    record.remove_prefix(colon + 1);
  }
  return record.substr(0, record.find(':'));
}

bool IsSha256Text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isxdigit(static_cast<unsigned char>(c));
         });
}

// A name that can travel in an address and name a file: no blanks, no control bytes.
bool IsUsableRemoteName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// A file name that stays inside the directory it is joined to.
bool IsPlainFileName(std::string_view name) {
  return IsUsableRemoteName(name) && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

std::string JoinPath(const std::string& directory, std::string_view name) {
  std::string path = directory.empty() ? std::string(".") : directory;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> Sha256OfFd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    g_checksum_update(checksum, buffer.data(), got);
  }
  return std::string(g_checksum_get_string(checksum));
}

// Opens a regular file for reading without following a symbolic link at its name (and
// without waiting on a pipe planted there).
UniqueFd OpenRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return fd;
}

// Carries out the records of one descriptor, one at a time, downloading file records.
class RecordProcessor {
 public:
  RecordProcessor(std::string_view baseUrl, const UpdateEnvironment& environment,
                  DescriptorOutcome& outcome)
      : baseUrl_(baseUrl), environment_(environment), outcome_(outcome) {}

  // Returns false when the processing stops here.
  bool Process(std::string_view record) {
    if (record.starts_with(kStartRecord)) {
      std::string_view value = Field(record, 1);
      while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      while (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      outcome_.start = std::string(value);
      return true;
    }
    if (record.starts_with(kDateRecord)) {
      const int64_t date = NumberFromText(Field(record, 1));
      if (environment_.programTime >= date) {
        outcome_.newer = false;
        Log(environment_, "Update: no newer build (release " + std::to_string(date) +
                              ", this program " + std::to_string(environment_.programTime) + ")");
        return false;
      }
      outcome_.announced = true;
      outcome_.newer = true;
      return true;
    }
    return ProcessFile(record);
  }

 private:
  bool ProcessFile(std::string_view record) {
    if (Trim(record).empty()) return true;
    const size_t colon = record.find(':');
    const std::string_view name = record.substr(0, colon);
    const std::string shownName = Escaped(name);
    if (colon == std::string_view::npos) {
      Log(environment_, "Update: record \"" + shownName + "\" has no size; skipped");
      return true;
    }
    const std::string_view localBase = name.substr(name.rfind('/') + 1);
    if (!IsUsableRemoteName(name) || !IsPlainFileName(localBase)) {
      Log(environment_, "Update: file name \"" + shownName + "\" is not usable; skipped");
      return true;
    }
    const std::string localName = std::string(localBase) + std::string(kUpdateMarker);
    const std::string localPath = JoinPath(environment_.directory, localName);

    const int64_t size = NumberFromText(Field(record, 1));
    if (size < 0 || size > kMaxUpdateFileBytes) {
      return BadFile(localPath, "announced size " + std::to_string(size) + " of " + shownName +
                                    " is impossible");
    }
    const std::string digest = Lower(Trim(Field(record, 2)));
    if (!digest.empty() && !IsSha256Text(digest)) {
      return BadFile(localPath, "SHA-256 of " + shownName + " is not 64 hexadecimal digits");
    }

    // The bytes go to a fresh file first: a half download never carries the final name, and
    // a link planted under the final name is replaced, never followed.
    std::string temporary = JoinPath(environment_.directory, ".qorupdate-XXXXXX");
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd.valid()) {
      Log(environment_, "Update: cannot create a file in " + environment_.directory + ": " +
                            std::strerror(errno));
      return true;
    }
    const std::string url = std::string(baseUrl_) + std::string(name);
    const FetchResult fetched = environment_.fetcher->FetchToFile(url, fd.get(), size);
    if (!fetched.ok) {
      ::unlink(temporary.c_str());
      if (fetched.tooLarge) {
        return BadFile(localPath, shownName + " is larger than the announced " +
                                      std::to_string(size) + " bytes");
      }
      ::unlink(localPath.c_str());
      Log(environment_, "Update: " + url + " not downloaded: " + fetched.error);
      return true;
    }
    struct stat info {};
    const bool sized = ::fstat(fd.get(), &info) == 0;
    if (!sized || info.st_size != size) {
      ::unlink(temporary.c_str());
      return BadFile(localPath, shownName + " has " + std::to_string(sized ? info.st_size : -1) +
                                    " bytes instead of " + std::to_string(size));
    }
    if (!digest.empty() && Sha256OfFd(fd.get()) != digest) {
      ::unlink(temporary.c_str());
      return BadFile(localPath, "SHA-256 of " + shownName + " does not match");
    }
    // mkstemp makes the file private; a download gets the mode of any other new file.
    ::fchmod(fd.get(), 0644);
    if (::rename(temporary.c_str(), localPath.c_str()) != 0) {
      ::unlink(temporary.c_str());
      Log(environment_, "Update: cannot store " + localPath + ": " + std::strerror(errno));
      return true;
    }
    // A later record may replace an earlier download of the same name.
    std::erase_if(outcome_.verified, [&](const auto& entry) { return entry.first == localBase; });
    if (!digest.empty()) outcome_.verified.emplace_back(std::string(localBase), digest);
    return true;
  }

  bool BadFile(const std::string& localPath, const std::string& reason) {
    ::unlink(localPath.c_str());
    outcome_.badFile = true;
    Log(environment_, "Update: " + reason + "; update withdrawn");
    return false;
  }

  static std::string Escaped(std::string_view text) {
    g_autofree gchar* escaped = g_strescape(std::string(text).c_str(), nullptr);
    return escaped != nullptr ? std::string(escaped) : std::string();
  }

  std::string_view baseUrl_;
  const UpdateEnvironment& environment_;
  DescriptorOutcome& outcome_;
};

// --- libcurl ------------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Sink {
  std::string* body = nullptr;  // into memory...
  int fd = -1;                  // ...or into this file
  int64_t maxBytes = 0;
  int64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Returning less than the offered bytes makes curl abort the transfer.
size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink.received + static_cast<int64_t>(bytes) > sink.maxBytes) {
    sink.tooLarge = true;
    return 0;
  }
  if (sink.body != nullptr) {
    sink.body->append(data, bytes);
  } else if (!WriteAll(sink.fd, data, bytes)) {
    sink.writeFailed = true;
    return 0;
  }
  sink.received += static_cast<int64_t>(bytes);
  return bytes;
}

FetchResult Perform(const std::string& url, Sink& sink, long connectTimeoutMs,
                    long transferTimeoutMs) {
  InitialiseUpdateFetching();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {false, false, "curl could not be started"};
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUpdateUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, transferTimeoutMs);
  // Signals cannot carry time-outs on a thread that is not the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.maxBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteToSink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return {true, false, {}};
  FetchResult result;
  result.tooLarge = sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
  if (result.tooLarge) {
    result.error = "more than " + std::to_string(sink.maxBytes) + " bytes";
  } else if (sink.writeFailed) {
    result.error = std::string("cannot write the file: ") + std::strerror(errno);
  } else {
    result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace

void InitialiseUpdateFetching() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlFetcher::CurlFetcher(long connectTimeoutMs, long transferTimeoutMs)
    : connectTimeoutMs_(connectTimeoutMs), transferTimeoutMs_(transferTimeoutMs) {}

FetchResult CurlFetcher::FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) {
  body.clear();
  Sink sink;
  sink.body = &body;
  sink.maxBytes = static_cast<int64_t>(maxBytes);
  FetchResult result = Perform(url, sink, connectTimeoutMs_, transferTimeoutMs_);
  if (!result.ok) body.clear();
  return result;
}

FetchResult CurlFetcher::FetchToFile(const std::string& url, int fd, int64_t maxBytes) {
  Sink sink;
  sink.fd = fd;
  sink.maxBytes = maxBytes;
  return Perform(url, sink, connectTimeoutMs_, transferTimeoutMs_);
}

DescriptorOutcome ProcessDescriptor(std::string_view descriptor, std::string_view baseUrl,
                                    const UpdateEnvironment& environment) {
  DescriptorOutcome outcome;
  RecordProcessor processor(baseUrl, environment, outcome);
  while (true) {
    const size_t hash = descriptor.find('#');
    if (!processor.Process(descriptor.substr(0, hash))) break;
    if (hash == std::string_view::npos) break;
    descriptor.remove_prefix(hash + 1);
  }
  return outcome;
}

void CheckForUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  const std::string baseUrl = settings.updateBaseUrl.empty()
                                  ? DefaultUpdateBase(environment.updatehost)
                                  : settings.updateBaseUrl;
  const std::string descriptorUrl = DescriptorUrl(environment.program, environment.updatehost);
  std::string descriptor;
  const FetchResult fetched =
      environment.fetcher->FetchToMemory(descriptorUrl, kMaxDescriptorBytes, descriptor);
  if (!fetched.ok) {
    Log(environment, "Update: " + descriptorUrl + " not fetched: " + fetched.error);
    return;
  }
  const DescriptorOutcome outcome = ProcessDescriptor(descriptor, baseUrl, environment);
  if (outcome.announced) settings.updateState = kUpdateAnnounced;
  if (outcome.badFile) {
    // The files of this check cannot be trusted, and one of them may have replaced the
    // program an earlier check offered.
    settings.updateState = kUpdateNone;
    settings.startFile.clear();
    settings.startFileDigest.clear();
    return;
  }
  if (!outcome.newer || outcome.start.empty()) return;
  if (!IsPlainFileName(outcome.start)) {
    Log(environment,
        "Update: start program \"" + outcome.start + "\" is not a plain file name; not offered");
    return;
  }
  const auto verified =
      std::find_if(outcome.verified.begin(), outcome.verified.end(),
                   [&](const auto& entry) { return entry.first == outcome.start; });
  if (verified == outcome.verified.end()) {
    Log(environment, "Update: start program " + outcome.start +
                         " was not downloaded with a matching SHA-256; not offered");
    return;
  }
  settings.updateState = kUpdateReady;
  settings.startFile = outcome.start;
  settings.updateMarker = std::string(kUpdateMarker);
  settings.startFileDigest = verified->second;
  Log(environment, "Update: " + outcome.start + " is ready");
}

bool ApplyUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  const bool yes = environment.askUpdateNow && environment.askUpdateNow();
  if (!IsPlainFileName(settings.startFile) || !IsSha256Text(settings.startFileDigest)) {
    Log(environment, "Update: no verified start program");
    return yes;
  }
  const std::string target = JoinPath(environment.directory, settings.startFile);
  const std::string downloaded = target + settings.updateMarker;
  if (::rename(downloaded.c_str(), target.c_str()) != 0) {
    Log(environment, "Update: cannot rename " + downloaded + ": " + std::strerror(errno));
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
      if (!verified) Log(environment, "Update: cannot make " + target + " executable");
    } else {
      Log(environment, "Update: " + target + " no longer matches its SHA-256; not started");
    }
  } else {
    Log(environment, "Update: " + target + " is missing");
  }
  if (!yes) return false;
  if (!verified) return true;

  Sleep(environment, kWaitBeforeStartMs);
  const std::string program = "./" + settings.startFile;
  const std::string marker = settings.updateMarker;
  const std::string old(kOldSuffix);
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
    Log(environment, "Update: cannot start " + program + ": " + error->message);
  }
  Sleep(environment, kWaitAfterStartMs);
  return true;
}

bool RunUpdate(UpdateSettings& settings, const UpdateEnvironment& environment) {
  if (Lower(settings.updateProtocol) == "http") {
    CheckForUpdate(settings, environment);
  } else {
    Log(environment, "Update: protocol \"" + settings.updateProtocol + "\" is not supported");
  }
  return settings.updateState == kUpdateReady && ApplyUpdate(settings, environment);
}

void CleanUpUpdate(const std::string& directory, const std::string& executablePath) {
  const std::string updater = JoinPath(directory, kUpdaterFile);
  ::unlink(updater.c_str());
  if (executablePath.empty()) return;
  const std::string old = executablePath + std::string(kOldSuffix);
  if (FileExistsAndNotEmpty(old)) {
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

std::string OwnExecutablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
  path.resize(static_cast<size_t>(length));
  return path;
}

std::optional<int64_t> FileLocalTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::tm local{};
  if (localtime_r(&info.st_mtime, &local) == nullptr) return std::nullopt;
  // The wall-clock reading taken as if it were UTC: the scale release dates are given in.
  return static_cast<int64_t>(timegm(&local));
}

std::optional<std::string> FileSha256(const std::string& path) {
  const UniqueFd fd = OpenRegularFile(path);
  if (!fd.valid()) return std::nullopt;
  return Sha256OfFd(fd.get());
}

UpdateEnvironment MakeUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher& fetcher, MessageBoxes& boxes, LogFile* log) {
  UpdateEnvironment environment;
  environment.program = program;
  environment.updatehost = std::string(updatehost);
  environment.fetcher = &fetcher;
  environment.directory = ".";
  if (log != nullptr) {
    environment.log = [log](std::string_view text) { log->WriteLogLine(text); };
  } else {
    environment.log = [program](std::string_view text) {
      std::cerr << IdentityOf(program).name << " " << text << std::endl;
    };
  }
  // Without the program's own time no release can be shown to be newer.
  environment.programTime = FileLocalTime(OwnExecutablePath()).value_or(INT64_MAX);
  environment.askUpdateNow = [&boxes] {
    return boxes.Show("", kUpdateQuestion, kBoxYesNo) == kBoxAnswerYes;
  };
  environment.sleepMs = [](int ms) { g_usleep(static_cast<gulong>(ms) * 1000); };
  return environment;
}

// --- BackgroundUpdate -----------------------------------------------------------------------

namespace {

// One run of BackgroundUpdate. The worker thread touches only `result`, `fetcher`,
// `reasons` and the plain values; everything else is used on the main thread.
struct BackgroundJob {
  BackgroundUpdate* owner = nullptr;
  Program program = Program::kServer;
  std::string updatehost;
  std::string directory;
  int64_t programTime = 0;
  std::unique_ptr<UpdateFetcher> fetcher;
  UpdateSettings result;
  std::vector<std::string> reasons;
  UpdateSettings* settings = nullptr;
  MessageBoxes* boxes = nullptr;
  LogFile* log = nullptr;
  std::function<void(int)> sleepMs;
  BackgroundUpdate::EndProgram endProgram;
};

}  // namespace

struct BackgroundUpdateAccess {
  static void Finished(BackgroundUpdate& owner) { owner.running_ = false; }
};

namespace {

gboolean FinishBackgroundJob(gpointer data) {
  BackgroundJob& job = **static_cast<std::shared_ptr<BackgroundJob>*>(data);
  for (const std::string& reason : job.reasons) job.log->WriteLogLine(reason);
  *job.settings = job.result;
  bool end = false;
  if (job.settings->updateState == kUpdateReady) {
    UpdateEnvironment environment;
    environment.program = job.program;
    environment.updatehost = job.updatehost;
    environment.directory = job.directory;
    environment.log = [&job](std::string_view text) { job.log->WriteLogLine(text); };
    environment.askUpdateNow = [&job] {
      return job.boxes->Show("", kUpdateQuestion, kBoxYesNo) == kBoxAnswerYes;
    };
    environment.sleepMs = job.sleepMs;
    end = ApplyUpdate(*job.settings, environment);
  }
  BackgroundUpdate& owner = *job.owner;
  BackgroundUpdateAccess::Finished(owner);
  if (end && job.endProgram) job.endProgram();
  if (owner.onFinished) owner.onFinished();
  return G_SOURCE_REMOVE;
}

void DropBackgroundJob(gpointer data) {
  std::unique_ptr<std::shared_ptr<BackgroundJob>> owned(
      static_cast<std::shared_ptr<BackgroundJob>*>(data));
}

}  // namespace

bool BackgroundUpdate::Start(Program program, std::string updatehost, UpdateSettings& settings,
                             MessageBoxes& boxes, LogFile& log, EndProgram endProgram) {
  if (running_ || Lower(settings.updateProtocol) != "http") return false;
  InitialiseUpdateFetching();
  auto job = std::make_shared<BackgroundJob>();
  job->owner = this;
  job->program = program;
  job->updatehost = std::move(updatehost);
  job->directory = directory;
  job->programTime = FileLocalTime(OwnExecutablePath()).value_or(INT64_MAX);
  job->fetcher = makeFetcher ? makeFetcher() : std::make_unique<CurlFetcher>();
  job->result = settings;
  job->settings = &settings;
  job->boxes = &boxes;
  job->log = &log;
  job->sleepMs = sleepMs;
  if (!job->sleepMs) job->sleepMs = [](int ms) { g_usleep(static_cast<gulong>(ms) * 1000); };
  job->endProgram = std::move(endProgram);
  running_ = true;
  std::thread([job] {
    UpdateEnvironment environment;
    environment.program = job->program;
    environment.updatehost = job->updatehost;
    environment.fetcher = job->fetcher.get();
    environment.directory = job->directory;
    environment.programTime = job->programTime;
    environment.log = [&job](std::string_view text) { job->reasons.emplace_back(text); };
    CheckForUpdate(job->result, environment);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, FinishBackgroundJob,
                    std::make_unique<std::shared_ptr<BackgroundJob>>(job).release(),
                    DropBackgroundJob);
  }).detach();
  return true;
}
