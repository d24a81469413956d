#pragma once
// The update service's fetcher over libcurl.
#include <string>

#include "update/fetcher.h"

// User-Agent kUpdateUserAgent, connect time-out 10 s, whole transfer 120 s, https only (the
// first address and every redirect; certificate and host checked), at most 5 redirects, HTTP
// error statuses count as failures. An update runs a downloaded program, so nothing may
// reach it over a connection that anyone on the way can change. Safe to use on any thread;
// one object per thread.
class CurlFetcher final : public UpdateFetcher {
 public:
  // `caFile`: certificates to trust instead of the system's (empty: the system's).
  explicit CurlFetcher(long connectTimeoutMs = 10'000, long transferTimeoutMs = 120'000,
                       std::string caFile = {});
  FetchResult FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) override;
  FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) override;

 private:
  long connectTimeoutMs_;
  long transferTimeoutMs_;
  std::string caFile_;
};

// Call once on the main thread before the first fetch from another thread.
void InitialiseUpdateFetching();
