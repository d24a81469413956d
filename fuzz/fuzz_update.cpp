// The update descriptor as an update host (or anyone between it and the program) could
// send it, processed by the update check with the downloads faked. Besides crashes it checks
// what keeps a bad descriptor harmless: every file lands in the download directory under
// the marker suffix and nowhere else, no half download is left behind, and a start program
// is offered only when it is a plain file name whose downloaded bytes match the SHA-256 its
// record carried.
#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tests/support/temp_dir.h"
#include "update/descriptor.h"
#include "update/fetcher.h"
#include "update/update.h"

namespace {

constexpr int64_t kProgramTime = 1'700'000'000;

// Serves the input as the descriptor. A file's answer depends on its address: "fail" in it
// fails the download, "short" sends one byte less than announced, "long" one byte more
// (too large); any other file is the announced number of "x" bytes (up to a small limit).
class FakeHost final : public UpdateFetcher {
 public:
  explicit FakeHost(std::string_view descriptor) : descriptor_(descriptor) {}

  FetchResult FetchToMemory(const std::string&, size_t maxBytes, std::string& body) override {
    if (descriptor_.size() > maxBytes) return {false, true, "too large"};
    body.assign(descriptor_);
    return {true, false, {}};
  }

  FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) override {
    FUZZ_CHECK(maxBytes >= 0 && maxBytes <= kMaxUpdateFileBytes);
    if (url.find("fail") != std::string::npos) return {false, false, "refused"};
    int64_t count = std::min<int64_t>(maxBytes, 4096);
    if (url.find("short") != std::string::npos && count > 0) --count;
    if (url.find("long") != std::string::npos) return {false, true, "too large"};
    const std::string bytes(static_cast<size_t>(count), 'x');
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    return {true, false, {}};
  }

 private:
  std::string_view descriptor_;
};

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  FUZZ_CHECK(dir != nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string Sha256OfFile(const std::string& path) {
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  FUZZ_CHECK(g_file_get_contents(path.c_str(), &contents, &length, nullptr));
  g_autofree gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(contents), length);
  return digest;
}

// A download directory inside a parent that nothing else writes to, so that a file landing
// beside the download directory shows.
struct Directories {
  TempDir parent;
  std::string downloads = parent.path() + "/downloads";
  Directories() { FUZZ_CHECK(::mkdir(downloads.c_str(), 0700) == 0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Directories dirs;
  const std::string_view descriptor(reinterpret_cast<const char*>(data), size);
  FakeHost host(descriptor);
  UpdateEnvironment environment;
  environment.program = Program::Controller;
  environment.updatehost = "updates.example";
  environment.fetcher = &host;
  environment.directory = dirs.downloads;
  environment.programTime = kProgramTime;
  environment.log = [](std::string_view line) { FUZZ_CHECK(!line.empty()); };
  environment.askUpdateNow = [] { return false; };
  environment.sleepMs = [](int) {};

  UpdateSettings settings;
  CheckForUpdate(settings, environment);

  FUZZ_CHECK(Entries(dirs.parent.path()) == std::vector<std::string>{"downloads"});
  for (const std::string& name : Entries(dirs.downloads)) {
    FUZZ_CHECK(name.size() > kUpdateMarker.size() && name.ends_with(kUpdateMarker));
  }
  if (settings.updateState == kUpdateReady) {
    FUZZ_CHECK(!settings.startFile.empty());
    FUZZ_CHECK(settings.startFile.find('/') == std::string::npos);
    FUZZ_CHECK(settings.startFile != "." && settings.startFile != "..");
    const std::string downloaded =
        dirs.downloads + "/" + settings.startFile + settings.updateMarker;
    FUZZ_CHECK(Sha256OfFile(downloaded) == settings.startFileDigest);
  } else {
    FUZZ_CHECK(settings.updateState == kUpdateNone || settings.updateState == kUpdateAnnounced);
  }

  // The next input starts with an empty directory.
  for (const std::string& name : Entries(dirs.downloads)) {
    FUZZ_CHECK(::unlink((dirs.downloads + "/" + name).c_str()) == 0);
  }
  return 0;
}
