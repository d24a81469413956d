#pragma once
// The two HTTP GETs the update service needs, behind an interface so that tests can serve
// the answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What every fetch of the update service says it is.
inline constexpr std::string_view kUpdateUserAgent = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";

// Why a fetch failed, for the log; ok when the whole answer arrived with a success status.
struct FetchResult {
  bool ok = false;
  bool tooLarge = false;  // more bytes arrived than the caller allowed
  std::string error;
};

class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  // Fetches `url` into `body`; fails when more than `maxBytes` arrive.
  virtual FetchResult FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) = 0;
  // Fetches `url` into the open file `fd` (empty, positioned at 0); fails when more than
  // `maxBytes` arrive.
  virtual FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) = 0;
};
