/*
 * Files are written by putting the bytes into a mkostemp temporary file beside the target,
 * flushing it, renaming it over the target, then flushing the directory. WriteFileAtomically runs
 * WriteTemporaryFile and then CommitTemporaryFile; a caller that runs them separately must give
 * both the same path. Every function that takes a path first resolves a symbolic link through
 * ReplacementTarget, so the temporary names, the rename and the leftover sweep all happen beside
 * the link's target. Reading goes through ReadWholeFile, which accepts only regular files and caps
 * the size.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unique_fd.h"

namespace {

// Loops because write may accept fewer bytes than asked; a call interrupted by a signal (EINTR) is
// retried, and any other error ends with false.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// "a.conf" gives ".", "/a.conf" gives "/", and "/etc/q/a.conf" gives "/etc/q".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` should replace: the target of a symbolic link, so that the
// link survives the rename.
std::string ReplacementTarget(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char resolved[PATH_MAX];
  // realpath resolves the whole chain of links; when that fails, as for a dangling link, the
  // link's own path is returned.
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

std::optional<std::string> WriteTemporaryFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return std::nullopt;
  const std::string target = ReplacementTarget(path);
  // mkostemp replaces the trailing XXXXXX with six characters and creates the file exclusively, so
  // concurrent writers get different names; RemoveLeftoverTemporaryFiles matches exactly this
  // shape.
  std::string temporary = target + std::string(kTemporarySuffix) + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;

  mode_t mode = 0644;
  struct stat old {};
  // Only a regular file's mode is copied, and a missing target keeps 0644; the mask keeps the
  // permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  // The steps short-circuit in order, so the name is handed out only once the bytes are synced to
  // the disk and the descriptor has closed; a failed close counts as a failed write.
  const bool written = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) &&
                       ::fsync(fd.get()) == 0 && fd.Close();
  if (!written) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return temporary;
}

bool CommitTemporaryFile(const std::string& temporary, const std::string& path) {
  const std::string target = ReplacementTarget(path);
  // A failed rename removes the temporary file, so nothing is left behind.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable; the new file is complete either way, so a failure here
  // is not reported.
  UniqueFd directory(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
  const std::optional<std::string> temporary = WriteTemporaryFile(path, bytes);
  return temporary && CommitTemporaryFile(*temporary, path);
}

int RemoveLeftoverTemporaryFiles(const std::string& path) {
  const std::string target = ReplacementTarget(path);
  const std::string directory = DirectoryOf(target);
  const size_t slash = target.rfind('/');
  // The target /etc/q/a.conf gives the prefix "a.conf.tmp-" (11 characters), so only 17-character
  // names such as "a.conf.tmp-Ab12Cd" are removed.
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + std::string(kTemporarySuffix);
  int removed = 0;
  DIR* listing = ::opendir(directory.c_str());
  // An unreadable directory counts as nothing to remove.
  if (listing == nullptr) return 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    // mkostemp puts exactly six characters behind the suffix.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // unlinkat works relative to the open listing, so each name is removed from the directory that
    // was read.
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK so that opening a pipe without a writer cannot hang the program.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  // The type is checked on the opened descriptor, so the file checked is the file read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char buffer[16384];
  // Reads until end of file or until maxBytes is reached; the last read can overshoot by up to one
  // buffer, and the resize below cuts that off. For example, with maxBytes 20000, two reads give
  // 32768 bytes, cut to 20000. With maxBytes 0, nothing is read.
  while (content.size() < maxBytes) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  if (content.size() > maxBytes) content.resize(maxBytes);
  return content;
}

bool FileExistsAndNotEmpty(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link counts by its target's size; a missing path gives false.
  return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}
