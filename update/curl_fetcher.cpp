/*
 * Implements both update fetches with one libcurl easy handle per call, streaming the answer
 * through a write callback into either a string or an open file. The Sink carries the byte limit
 * and records why the callback stopped. Perform uses that to turn a curl error into a reason for
 * the log: the answer was too large, a file write failed, or curl's own message.
 */
#include "update/curl_fetcher.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Only one target is used: the string when body is not null, otherwise the file descriptor.
struct Sink {
  std::string* body = nullptr;  // into memory...
  int fd = -1;                  // ...or into this file
  int64_t maxBytes = 0;
  int64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
};

// Retries on EINTR and keeps writing after short writes; any other zero or negative return fails.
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
  // Example: with maxBytes 100, received 90 and a 20-byte chunk the sum is 110, so the whole chunk
  // is refused and the transfer stops with tooLarge set.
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
                    long transferTimeoutMs, const std::string& caFile) {
  // Later calls do nothing because of the once flag, so a worker thread only repeats what the main
  // thread already did.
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
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  // HTTP statuses of 400 and above make curl_easy_perform fail instead of delivering an error page
  // as the body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Lets curl refuse an answer whose announced length is already above the limit before any body
  // arrives; the callback still guards answers that give no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.maxBytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteToSink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) return {true, false, {}};
  FetchResult result;
  // CURLE_FILESIZE_EXCEEDED is that early refusal; both ways of being too large give the same
  // message.
  result.tooLarge = sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
  if (result.tooLarge) {
    result.error = "more than " + std::to_string(sink.maxBytes) + " bytes";
  } else if (sink.writeFailed) {
    result.error = std::string("cannot write the file: ") + std::strerror(errno);
  } else {
    // The error buffer holds curl's more detailed text when curl filled it.
    result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace

void InitialiseUpdateFetching() {
  static std::once_flag once;
  // call_once runs curl's global setup a single time, however many threads get here.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlFetcher::CurlFetcher(long connectTimeoutMs, long transferTimeoutMs, std::string caFile)
    : connectTimeoutMs_(connectTimeoutMs),
      transferTimeoutMs_(transferTimeoutMs),
      caFile_(std::move(caFile)) {}

FetchResult CurlFetcher::FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) {
  body.clear();
  Sink sink;
  sink.body = &body;
  sink.maxBytes = static_cast<int64_t>(maxBytes);
  FetchResult result = Perform(url, sink, connectTimeoutMs_, transferTimeoutMs_, caFile_);
  // A failed fetch never leaves part of an answer in the caller's string.
  if (!result.ok) body.clear();
  return result;
}

FetchResult CurlFetcher::FetchToFile(const std::string& url, int fd, int64_t maxBytes) {
  Sink sink;
  sink.fd = fd;
  sink.maxBytes = maxBytes;
  // Bytes written before a failure stay in the file; the caller handles the file.
  return Perform(url, sink, connectTimeoutMs_, transferTimeoutMs_, caFile_);
}

