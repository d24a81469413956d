/*
 * Walks an update descriptor record by record and downloads the files it names into the working
 * directory. ProcessDescriptor cuts the text at each '#' and hands every piece to one
 * RecordProcessor. The processor keeps a running file count and byte total and writes its findings
 * into the caller's DescriptorOutcome. Start and date records only set fields; every other record
 * is a file that is checked, fetched into a temporary file, verified and renamed into place. A
 * false return stops the walk and leaves the outcome as it was at that point.
 */
#include "update/descriptor.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/update_settings.h"
#include "base/number_text.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "update/fetcher.h"
#include "update/update_files.h"

namespace {

constexpr std::string_view kStartRecord = "!start:";
constexpr std::string_view kDateRecord = "!date:";

// Returns the colon-separated field at index, or an empty view when there are fewer fields.
// Example: for "bin/up:10:ab", index 1 gives "10"; for "bin/up", index 1 gives an empty view.
std::string_view Field(std::string_view record, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    const size_t colon = record.find(':');
    if (colon == std::string_view::npos) return {};
    record.remove_prefix(colon + 1);
  }
  return record.substr(0, record.find(':'));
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
      // Equal times also count as not newer. announced keeps a true value from an earlier date
      // record, so a later stale date leaves announced true and newer false.
      if (environment_.programTime >= date) {
        outcome_.newer = false;
        LogUpdateReason(environment_, "Update: no newer build (release " + std::to_string(date) +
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
    // Blank records, such as the text after a trailing '#', are skipped.
    if (Trim(record, kWhitespace).empty()) return true;
    const size_t colon = record.find(':');
    const std::string_view name = record.substr(0, colon);
    const std::string shownName = Escaped(name);
    if (colon == std::string_view::npos) {
      LogUpdateReason(environment_, "Update: record \"" + shownName + "\" has no size; skipped");
      return true;
    }
    // With no '/' in the name, rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept; "bin/up" gives "up".
    const std::string_view localBase = name.substr(name.rfind('/') + 1);
    if (!IsUsableRemoteName(name) || !IsPlainFileName(localBase)) {
      LogUpdateReason(environment_, "Update: file name \"" + shownName + "\" is not usable; skipped");
      return true;
    }
    const std::string localName = std::string(localBase) + std::string(kUpdateMarker);
    const std::string localPath = JoinPath(environment_.directory, localName);

    const int64_t size = NumberFromText(Field(record, 1));
    if (size < 0 || size > kMaxUpdateFileBytes) {
      return BadFile(localPath, "announced size " + std::to_string(size) + " of " + shownName +
                                    " is impossible");
    }
    // The count goes up before the check, so the 33rd file record that gets this far is refused.
    if (++files_ > kMaxDescriptorFiles) {
      return BadFile(localPath, "the descriptor names more than " +
                                    std::to_string(kMaxDescriptorFiles) + " files");
    }
    // Written as a subtraction so that totalBytes_ + size cannot overflow.
    if (size > kMaxDescriptorTotalBytes - totalBytes_) {
      return BadFile(localPath, "the descriptor names more than " +
                                    std::to_string(kMaxDescriptorTotalBytes) + " bytes in all");
    }
    totalBytes_ += size;
    // The digest is optional; when present it is lowercased before the 64-digit check and before
    // the later comparison.
    const std::string digest = AsciiLowercase(Trim(Field(record, 2), kWhitespace));
    if (!digest.empty() && !IsSha256Text(digest)) {
      return BadFile(localPath, "SHA-256 of " + shownName + " is not 64 hexadecimal digits");
    }

    // The bytes go to a fresh file first: a half download never carries the final name, and
    // a link planted under the final name is replaced, never followed.
    std::string temporary = JoinPath(environment_.directory, ".qorupdate-XXXXXX");
    // The file is created in the target directory, so the final rename happens within one
    // directory.
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd.valid()) {
      LogUpdateReason(environment_, "Update: cannot create a file in " + environment_.directory + ": " +
                            std::strerror(errno));
      return true;
    }
    const std::string url = std::string(baseUrl_) + std::string(name);
    const FetchResult fetched = environment_.fetcher->FetchToFile(url, fd.get(), size);
    if (!fetched.ok) {
      ::unlink(temporary.c_str());
      // The temporary file is removed either way. Exceeding the announced size withdraws the whole
      // update; any other failure removes a file already under the final name and goes on with the
      // next record.
      if (fetched.tooLarge) {
        return BadFile(localPath, shownName + " is larger than the announced " +
                                      std::to_string(size) + " bytes");
      }
      ::unlink(localPath.c_str());
      LogUpdateReason(environment_, "Update: " + url + " not downloaded: " + fetched.error);
      return true;
    }
    struct stat info {};
    const bool sized = ::fstat(fd.get(), &info) == 0;
    // The fetch limits the size only from above, so a short answer is caught here. Example:
    // announced 10 and received 8 gives "has 8 bytes instead of 10".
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
    // On failure the download is dropped and processing goes on with the next record.
    if (::rename(temporary.c_str(), localPath.c_str()) != 0) {
      ::unlink(temporary.c_str());
      LogUpdateReason(environment_, "Update: cannot store " + localPath + ": " + std::strerror(errno));
      return true;
    }
    // A later record may replace an earlier download of the same name.
    std::erase_if(outcome_.verified, [&](const auto& entry) { return entry.first == localBase; });
    // A file without a digest is stored but not listed, so CheckForUpdate never offers it as the
    // start program.
    if (!digest.empty()) outcome_.verified.emplace_back(std::string(localBase), digest);
    return true;
  }

  // Removes any file under the final name, marks the outcome bad and stops the walk by returning
  // false.
  bool BadFile(const std::string& localPath, const std::string& reason) {
    ::unlink(localPath.c_str());
    outcome_.badFile = true;
    LogUpdateReason(environment_, "Update: " + reason + "; update withdrawn");
    return false;
  }

  // g_strescape turns control and non-ASCII bytes into escape sequences, so the log shows odd
  // names readably.
  static std::string Escaped(std::string_view text) {
    g_autofree gchar* escaped = g_strescape(std::string(text).c_str(), nullptr);
    return escaped != nullptr ? std::string(escaped) : std::string();
  }

  std::string_view baseUrl_;
  const UpdateEnvironment& environment_;
  DescriptorOutcome& outcome_;
  int files_ = 0;
  int64_t totalBytes_ = 0;
};

}  // namespace

DescriptorOutcome ProcessDescriptor(std::string_view descriptor, std::string_view baseUrl,
                                    const UpdateEnvironment& environment) {
  DescriptorOutcome outcome;
  RecordProcessor processor(baseUrl, environment, outcome);
  while (true) {
    const size_t hash = descriptor.find('#');
    // When there is no '#', substr takes the rest of the text, so the last record is processed
    // before the loop ends.
    if (!processor.Process(descriptor.substr(0, hash))) break;
    if (hash == std::string_view::npos) break;
    descriptor.remove_prefix(hash + 1);
  }
  return outcome;
}

