#pragma once
// Whole-file reading and writing for the files the programs keep (configuration, stored
// pictures, language file).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Replaces the file at `path` with `bytes` so that a reader, a crash or a power cut sees
// either the old file or the complete new one, never a mix: the bytes go to a temporary file
// in the same directory, are flushed to the disk, and the temporary file is renamed over the
// old one. A symbolic link at `path` is followed, so the file it points to is replaced and
// the link stays. An existing file keeps its permission bits; a new one gets 0644. Returns
// false, and leaves the old file untouched, when any step fails.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);

// The two halves of WriteFileAtomically, for a caller that must do something between them
// (save the settings that name the file): the complete bytes in a new temporary file beside
// `path`, flushed to the disk (its name, or nothing on failure, when nothing is left behind);
// then the rename over `path` (false on failure, when the temporary file is removed).
std::optional<std::string> WriteTemporaryFile(const std::string& path, std::string_view bytes);
bool CommitTemporaryFile(const std::string& temporary, const std::string& path);

// Temporary files are named after their file: `path` + kTemporarySuffix + six characters.
inline constexpr std::string_view kTemporarySuffix = ".tmp-";

// Removes the temporary files that writes of `path` left behind when the program was killed
// in the middle of one. Only for a file that no other running program writes. Returns how
// many were removed.
int RemoveLeftoverTemporaryFiles(const std::string& path);

// Reads a regular file whole, up to `maxBytes` (the rest is ignored). Returns nothing when
// the path cannot be opened, is not a regular file (a directory, a pipe: such a path must
// not block or fail the caller later) or a read fails.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

// True when `path` names an existing file of at least one byte.
bool FileExistsAndNotEmpty(const std::string& path);
