/*
 * Implements the name and file checks that the update service applies before and after a download.
 * Names taken from a descriptor are tested before they are joined into paths. Downloaded files are
 * opened without following a link at their name and hashed from their first byte to lower-case
 * hex. The running program's path and its local modification time are also found here; the
 * environment uses them as the baseline that a release date must beat.
 */
#include "update/update_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

bool IsSha256Text(std::string_view text) {
  // Both letter cases are accepted as hex digits. The length must be exactly 64, so "xyz" fails on
  // its length before any digit is looked at.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isxdigit(static_cast<unsigned char>(c));
         });
}

bool IsUsableRemoteName(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, every control byte below it, and DEL are rejected; bytes of 0x80 and above pass.
    return byte <= 0x20 || byte == 0x7F;
  });
}

bool IsPlainFileName(std::string_view name) {
  // "." and ".." contain no slash, so they are rejected by name here; joining either one would
  // leave the directory.
  return IsUsableRemoteName(name) && name.find('/') == std::string_view::npos && name != "." &&
         name != "..";
}

std::string JoinPath(const std::string& directory, std::string_view name) {
  // An empty directory stands for ".", which also gives back() an element to look at. A slash is
  // added only when missing, so "run" and "run/" both join with "a" to "run/a".
  std::string path = directory.empty() ? std::string(".") : directory;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

std::optional<std::string> Sha256OfFd(int fd) {
  // The digest must cover the whole file, even when a write has left the offset at the end. lseek
  // returns the new offset, so any result other than 0 is a failure.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried, not treated as an error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // Only the `got` bytes that were actually read go into the checksum; a read of 0 bytes ends
    // the loop at end of file.
    g_checksum_update(checksum, buffer.data(), got);
  }
  return std::string(g_checksum_get_string(checksum));
}

UniqueFd OpenRegularFile(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, and O_NONBLOCK
  // keeps open from blocking on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The type is checked with fstat on the descriptor that was opened, not by name, so the check
  // and the later read concern the same file.
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return fd;
}

std::string OwnExecutablePath() {
  // readlink writes no terminating NUL. A result that fills the whole buffer may have been cut
  // off, so it is treated as a failure and yields "".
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
  // Example: an mtime of 1,717,679,652 in a zone two hours east of UTC reads as a local wall time
  // that timegm turns into 1,717,679,652 + 7200.
  if (localtime_r(&info.st_mtime, &local) == nullptr) return std::nullopt;
  // The wall-clock reading taken as if it were UTC: the scale release dates are given in.
  return static_cast<int64_t>(timegm(&local));
}

std::optional<std::string> FileSha256(const std::string& path) {
  // A missing file, a link, a non-regular file or a read error all give nothing, never a digest.
  const UniqueFd fd = OpenRegularFile(path);
  if (!fd.valid()) return std::nullopt;
  return Sha256OfFd(fd.get());
}

