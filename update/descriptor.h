#pragma once
// The update descriptor: text made of records separated by "#", processed in order:
//   "!start:NAME"        the program to start after the download
//   "!date:SECONDS"      release time (local wall-clock seconds since 1970); one that is not
//                        newer than the running program's file stops the processing
//   "PATH:SIZE[:SHA256]" a file fetched from the base address + PATH into the working
//                        directory as the last part of PATH + ".qorupdate"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/update_environment.h"

// A descriptor is a few hundred bytes; a larger answer is not a descriptor.
inline constexpr size_t kMaxDescriptorBytes = 64 * 1024;
// No file of this program comes near this size; a larger announced size is refused.
inline constexpr int64_t kMaxUpdateFileBytes = int64_t{256} * 1024 * 1024;
// A release is a handful of files. A descriptor that names more, or more bytes in all, is not
// a release: it would only fill the working directory.
inline constexpr int kMaxDescriptorFiles = 32;
inline constexpr int64_t kMaxDescriptorTotalBytes = int64_t{512} * 1024 * 1024;

// What one pass over a descriptor found.
struct DescriptorOutcome {
  bool announced = false;  // a "!date:" record newer than the program was reached
  bool newer = false;      // ...and no later "!date:" record stopped the processing
  bool badFile = false;    // a downloaded file had the wrong size or SHA-256, or the
                           // descriptor named more files or bytes than a release has
  std::string start;       // value of the last "!start:" record
  // Local names ("updater.bin") of the files downloaded in this pass whose record carried a
  // SHA-256 they matched, with that digest.
  std::vector<std::pair<std::string, std::string>> verified;
};

// Processes the records of `descriptor` in order, downloading file records from `baseUrl`.
DescriptorOutcome ProcessDescriptor(std::string_view descriptor, std::string_view baseUrl,
                                    const UpdateEnvironment& environment);
