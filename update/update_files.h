#pragma once
// File and name rules of the update service: which names a descriptor may use, where the
// downloads go, and how a file is checked against its SHA-256.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

// 64 hexadecimal digits.
bool IsSha256Text(std::string_view text);
// A name that can travel in an address and name a file: no blanks, no control bytes.
bool IsUsableRemoteName(std::string_view name);
// A file name that stays inside the directory it is joined to.
bool IsPlainFileName(std::string_view name);
std::string JoinPath(const std::string& directory, std::string_view name);

// SHA-256 of everything in `fd` from its start, in lower-case hex.
std::optional<std::string> Sha256OfFd(int fd);
// Opens a regular file for reading without following a symbolic link at its name (and
// without waiting on a pipe planted there).
UniqueFd OpenRegularFile(const std::string& path);

// The running program's own file ("" when it cannot be found).
std::string OwnExecutablePath();
// Modification time of `path` as local wall-clock seconds since 1970.
std::optional<int64_t> FileLocalTime(const std::string& path);
// SHA-256 of the file's bytes in lower-case hex; nothing when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);
