/*
 * Tests the update service through a FakeFetcher that answers from a table of addresses and
 * records every address it is asked for. Each case builds an UpdateRig with a fresh run directory,
 * then calls CheckForUpdate, ApplyUpdate, RunUpdate or CleanUpUpdate. It checks updateState,
 * startFile, the files left behind, the log lines and the order of requests. A background suite
 * checks that fetching runs on a worker thread and the question runs on the main loop. The
 * LocalHttp suite starts one HTTPS server with a throwaway certificate on the loopback interface
 * and runs CurlFetcher against it: errors, time-outs, size limits, schemes and the path of a real
 * start. The served updater script writes its arguments to started.txt, which is how a start is
 * observed.
 */
#include "update/update.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/log_file.h"
#include "update/background_update.h"
#include "update/curl_fetcher.h"
#include "update/descriptor.h"
#include "update/update_files.h"
#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "tests/support/recording_message_boxes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Release dates in descriptors are built relative to this value through Dated, so an offset above
// 0 announces a newer build.
constexpr int64_t kProgramTime = 1'000'000;
// For Program::Server, host "updates.example.net" and an empty updateBaseUrl, the address test
// shows the descriptor and file records resolve under this base; file names are appended to it as
// written.
constexpr char kBase[] = "https://updates.example.net/soft/tavo/upd/linux/";
constexpr char kServerDescriptor[] =
    "https://updates.example.net/soft/tavo/upd/linux/qor_tavo_serv.txt";
// A stand-in updater: it records the arguments it was started with.
constexpr char kUpdaterScript[] =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > started.tmp\nmv started.tmp started.txt\n";

// g_autofree frees the GLib string once it has been copied into the returned std::string. The
// result is lower-case hex.
std::string Sha256(std::string_view bytes) {
  g_autofree gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return digest;
}

// The string_view stops at the terminating NUL, so the size matches the bytes the fake serves.
// Sha256(kUpdaterScript) hashes the same bytes.
const std::string kUpdaterSize = std::to_string(std::string_view(kUpdaterScript).size());
const std::string kUpdaterSha = Sha256(kUpdaterScript);
// The updater's file record with its exact size and digest.
const std::string kUpdaterRecord = "bin/updater.bin:" + kUpdaterSize + ":" + kUpdaterSha;

// Used to show that a digest written in capitals still matches.
std::string Upper(const std::string& text) {
  g_autofree gchar* upper = g_ascii_strup(text.c_str(), -1);
  return upper;
}

std::string Contents(const std::string& path) {
  // Anything unreadable reads as "<missing>", so a failed comparison shows it plainly. The 1 << 20
  // argument caps the read at 1 MiB.
  return ReadWholeFile(path, 1 << 20).value_or("<missing>");
}

// Lists names only, one level deep, so nested folders show up as single entries.
std::set<std::string> FilesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool IsExecutable(const std::string& path) {
  struct stat info {};
  // Only the owner's execute bit is tested.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// Waits until the file exists with content, up to a deadline.
bool WaitForFile(const std::string& path, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (FileExistsAndNotEmpty(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a file that arrived during the final sleep still counts.
  return FileExistsAndNotEmpty(path);
}

// Serves answers from a table; everything else fails like a 404.
class FakeFetcher final : public UpdateFetcher {
 public:
  // Keyed by the full address, so a name differs from its base-joined form only through the
  // address.
  std::map<std::string, std::string> answers;
  // Every address in request order, failed ones included.
  std::vector<std::string> requested;

  FetchResult FetchToMemory(const std::string& url, size_t maxBytes, std::string& body) override {
    requested.push_back(url);
    const auto found = answers.find(url);
    // In this fake, the second field is true only when a body exceeds its limit.
    if (found == answers.end()) return {false, false, "404"};
    if (found->second.size() > maxBytes) return {false, true, "too large"};
    body = found->second;
    return {true, false, {}};
  }

  FetchResult FetchToFile(const std::string& url, int fd, int64_t maxBytes) override {
    requested.push_back(url);
    const auto found = answers.find(url);
    if (found == answers.end()) return {false, false, "404"};
    const std::string& bytes = found->second;
    // A negative limit counts as 0. Example: "0123456789" with maxBytes 4 writes "0123" and then
    // reports "too large", like a transfer stopped at its limit.
    const size_t kept = std::min(bytes.size(), static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
    if (::write(fd, bytes.data(), kept) != static_cast<ssize_t>(kept)) return {false, false, "io"};
    if (bytes.size() > kept) return {false, true, "too large"};
    return {true, false, {}};
  }
};

// One check or update in a fresh working directory with a fake fetcher.
struct UpdateRig {
  UpdateRig() {
    // The script is served both under bin/ and at the top level, so records can name either one;
    // other.dat has exactly 10 bytes and abc.txt 3.
    fetcher.answers[kBase + "bin/updater.bin"s] = kUpdaterScript;
    fetcher.answers[kBase + "updater.bin"s] = kUpdaterScript;
    fetcher.answers[kBase + "abc.txt"s] = "abc";
    fetcher.answers[kBase + "other.dat"s] = "0123456789";
    environment.program = Program::Server;
    environment.updatehost = "updates.example.net";
    environment.fetcher = &fetcher;
    // Downloads go into a "run" subfolder, so a test can show that nothing lands beside it in
    // `work`.
    environment.directory = work.path() + "/run";
    fs::create_directory(environment.directory);
    environment.programTime = kProgramTime;
    environment.log = [this](std::string_view line) { log.emplace_back(line); };
    // Counts questions and gives the preset answer, so a test can tell whether a check reached the
    // point of asking.
    environment.askUpdateNow = [this] {
      ++questions;
      return answerYes;
    };
    // Sleeps are recorded instead of taken, which keeps the tests fast and lets a test check their
    // lengths.
    environment.sleepMs = [this](int ms) { sleeps.push_back(ms); };
  }

  // kServerDescriptor is the descriptor address for Program::Server on the rig's host, so Serve
  // suits only the default program.
  void Serve(const std::string& descriptor) { fetcher.answers[kServerDescriptor] = descriptor; }
  const std::string& dir() const { return environment.directory; }
  std::string In(std::string_view name) const { return dir() + "/" + std::string(name); }

  // The names requested after the descriptor, relative to the base address.
  std::vector<std::string> FilesRequested() const {
    std::vector<std::string> names;
    for (const std::string& url : fetcher.requested) {
      // The descriptor request is skipped, so only file downloads are listed.
      if (url == kServerDescriptor) continue;
      // Addresses outside the base stay whole, so an unexpected host shows up in a failure.
      names.push_back(url.starts_with(kBase) ? url.substr(std::string_view(kBase).size()) : url);
    }
    return names;
  }

  std::string AllLog() const {
    std::string all;
    for (const std::string& line : log) all += line + "\n";
    return all;
  }

  // `work` owns the temporary tree that holds the run directory.
  TempDir work;
  FakeFetcher fetcher;
  UpdateEnvironment environment;
  UpdateSettings settings;
  std::vector<std::string> log;
  std::vector<int> sleeps;
  int questions = 0;
  // Yes by default; tests of the No path set this to false.
  bool answerYes = true;
};

// Example: Dated(1000) gives "!date:1001000", which is newer than kProgramTime; Dated(0) gives an
// equal date, which is not newer.
std::string Dated(int64_t offset) { return "!date:" + std::to_string(kProgramTime + offset); }

TEST(UpdateCheck, ProcessesTheDescriptorRecordsInOrder) {
  // The start record names the bare file, while the file record downloads bin/updater.bin. The
  // download is stored under its last name part plus the marker, as `updater` shows.
  const std::string start = "!start:updater.bin#";
  const std::string newer = Dated(1000) + "#";
  const std::string updater = "updater.bin.qorupdate";
  // `state` is the updateState after one check. In these cases 4 comes with a start file, 3 with a
  // newer date but no start offer, and 0 with no newer build or a withdrawn offer. `requested`
  // lists the names asked for after the descriptor, relative to kBase.
  struct Case {
    const char* name;
    std::string descriptor;
    int state;
    std::string startFile;
    std::set<std::string> files;
    std::vector<std::string> requested;
  } cases[] = {
      {"a date that is not newer stops before the files",
       start + Dated(0) + "#" + kUpdaterRecord,
       0,
       "",
       {},
       {}},
      {"start, newer date and a verified file are offered",
       start + newer + kUpdaterRecord,
       4,
       "updater.bin",
       {updater},
       {"bin/updater.bin"}},
      {"without a start record the file is only downloaded",
       newer + kUpdaterRecord,
       3,
       "",
       {updater},
       {"bin/updater.bin"}},
      {"a start program without a digest is not offered",
       start + newer + "bin/updater.bin:" + kUpdaterSize,
       3,
       "",
       {updater},
       {"bin/updater.bin"}},
      {"a wrong digest withdraws and stops",
       start + newer + "bin/updater.bin:" + kUpdaterSize + ":" + Sha256("abc") + "#abc.txt:3",
       0,
       "",
       {},
       {"bin/updater.bin"}},
      {"a digest that is not 64 hex digits withdraws",
       start + newer + "bin/updater.bin:" + kUpdaterSize + ":xyz",
       0,
       "",
       {},
       {}},
      {"a digest in capitals matches",
       start + newer + "bin/updater.bin:" + kUpdaterSize + ":" + Upper(kUpdaterSha),
       4,
       "updater.bin",
       {updater},
       {"bin/updater.bin"}},
      {"a start program with a slash is not offered",
       "!start:bin/updater.bin#" + newer + kUpdaterRecord,
       3,
       "",
       {updater},
       {"bin/updater.bin"}},
      {"a start program of '..' is not offered",
       "!start:..#" + newer + kUpdaterRecord,
       3,
       "",
       {updater},
       {"bin/updater.bin"}},
      {"a start program that was not downloaded is not offered",
       "!start:other.dat#" + newer + kUpdaterRecord + "#other.dat:10",
       3,
       "",
       {updater, "other.dat.qorupdate"},
       {"bin/updater.bin", "other.dat"}},
      {"a size mismatch withdraws and stops",
       start + newer + kUpdaterRecord + "#other.dat:11#abc.txt:3",
       0,
       "",
       {updater},
       {"bin/updater.bin", "other.dat"}},
      {"a later date that is not newer stops without an offer",
       start + newer + kUpdaterRecord + "#" + Dated(-10) + "#abc.txt:3",
       3,
       "",
       {updater},
       {"bin/updater.bin"}},
      {"line ends after the start name and the digest are dropped",
       "!start:updater.bin\r\n#" + newer + kUpdaterRecord + "\r\n",
       4,
       "updater.bin",
       {updater},
       {"bin/updater.bin"}},
      {"a verified file replaced by an unverified one of the same name is not offered",
       start + newer + kUpdaterRecord + "#updater.bin:" + kUpdaterSize,
       3,
       "",
       {updater},
       {"bin/updater.bin", "updater.bin"}},
      {"a negative size withdraws without a download",
       newer + "other.dat:-10#abc.txt:3",
       0,
       "",
       {},
       {}},
      {"an absurd size withdraws without a download",
       newer + "other.dat:99999999999999",
       0,
       "",
       {},
       {}},
      {"a file larger than announced withdraws",
       newer + "other.dat:4#abc.txt:3",
       0,
       "",
       {},
       {"other.dat"}},
      {"records of one field are skipped",
       newer + "garbage#abc.txt:3",
       3,
       "",
       {"abc.txt.qorupdate"},
       {"abc.txt"}},
      {"names with nothing after the slash or with blanks are skipped",
       newer + "bin/:3#my file.txt:3#bin/..:3#abc.txt:3",
       3,
       "",
       {"abc.txt.qorupdate"},
       {"abc.txt"}},
      {"a download that fails is skipped",
       newer + "missing.bin:5#abc.txt:3",
       3,
       "",
       {"abc.txt.qorupdate"},
       {"missing.bin", "abc.txt"}},
      {"an empty descriptor does nothing", "", 0, "", {}, {}},
      {"a binary descriptor does nothing", "\x01\xff\x00\x7f:\x02"s, 0, "", {}, {}},
      {"a descriptor without '#' is one record", Dated(5), 3, "", {}, {}},
  };
  // Each case gets a new rig, so no files, state or requests carry over from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.Serve(c.descriptor);
    CheckForUpdate(rig.settings, rig.environment);
    EXPECT_EQ(rig.settings.updateState, c.state) << rig.AllLog();
    EXPECT_EQ(rig.settings.startFile, c.startFile);
    EXPECT_EQ(FilesIn(rig.dir()), c.files);
    EXPECT_EQ(rig.FilesRequested(), c.requested);
    // An offered update also sets the marker and keeps the downloaded bytes intact.
    if (c.state == 4) {
      EXPECT_EQ(rig.settings.updateMarker, ".qorupdate");
      EXPECT_EQ(Contents(rig.In(updater)), kUpdaterScript);
    }
    // A check must never set an execute bit; only ApplyUpdate does that, after its own digest
    // check.
    for (const std::string& file : FilesIn(rig.dir())) {
      EXPECT_FALSE(IsExecutable(rig.In(file))) << file << " was made executable by a check";
    }
    // Applies to cases that announce a newer build with a start record and still end without an
    // offer.
    if (c.state != 4 && c.descriptor.find("!start:") != std::string::npos &&
        c.descriptor.find(Dated(1000)) != std::string::npos) {
      EXPECT_FALSE(rig.log.empty()) << "a refused offer gives its reason";
    }
  }
}

TEST(UpdateCheck, NamesWithParentsAndAbsolutePathsLandInTheWorkingDirectory) {
  UpdateRig rig;
  rig.fetcher.answers[kBase + "../../abc.txt"s] = "abc";
  rig.fetcher.answers[kBase + "/etc/other.dat"s] = "0123456789";
  // The fake serves these addresses exactly as the names are written, with the parent references
  // kept. Locally, each file is stored under its last name part only, and "..:1" and "../:1" yield
  // no file at all.
  rig.Serve(Dated(1) + "#../../abc.txt:3#/etc/other.dat:10#..:1#../:1");
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(FilesIn(rig.dir()),
            (std::set<std::string>{"abc.txt.qorupdate", "other.dat.qorupdate"}));
  // The folder that holds "run" gains nothing beside it.
  EXPECT_EQ(FilesIn(rig.work.path()), std::set<std::string>{"run"}) << "nothing beside it";
  EXPECT_EQ(rig.settings.updateState, 3);
}

TEST(UpdateCheck, ALinkUnderTheDownloadNameIsReplacedNotFollowed) {
  UpdateRig rig;
  const std::string outside = rig.work.path() + "/outside.txt";
  std::ofstream(outside) << "keep";
  // A link planted at the exact name the download will use points at a file outside the run
  // folder.
  fs::create_symlink(outside, rig.In("abc.txt.qorupdate"));
  rig.Serve(Dated(1) + "#abc.txt:3");
  CheckForUpdate(rig.settings, rig.environment);
  // The file the link pointed at keeps its bytes, so the download did not write through the link.
  EXPECT_EQ(Contents(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(rig.In("abc.txt.qorupdate")));
  EXPECT_EQ(Contents(rig.In("abc.txt.qorupdate")), "abc");
}

TEST(UpdateCheck, AnOfferStaysUntilACheckWithdrawsIt) {
  UpdateRig rig;
  rig.Serve("!start:updater.bin#" + Dated(5) + "#" + kUpdaterRecord);
  CheckForUpdate(rig.settings, rig.environment);
  ASSERT_EQ(rig.settings.updateState, 4);

  // Without the descriptor, the fetch fails with "404" and is logged, but the earlier offer
  // stands.
  rig.fetcher.answers.erase(kServerDescriptor);
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 4) << "descriptor not reachable";
  EXPECT_NE(rig.AllLog().find("qor_tavo_serv.txt not fetched: 404"), std::string::npos)
      << rig.AllLog();

  // A date that is not newer ends the check early, again without touching the offer.
  rig.Serve(Dated(0));
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 4) << "no newer build this time";
  EXPECT_EQ(rig.settings.startFile, "updater.bin");

  // The size recorded for the updater is 1 byte while it has more, so the mismatch withdraws the
  // offer and removes the earlier download.
  rig.Serve(Dated(5) + "#bin/updater.bin:1");
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 0) << "a bad file withdraws the earlier offer";
  EXPECT_EQ(rig.settings.startFile, "");
  EXPECT_FALSE(fs::exists(rig.In("updater.bin.qorupdate")));
}

TEST(UpdateCheck, ADescriptorNamingMoreFilesOrBytesThanAReleaseIsRefused) {
  std::string manyFiles = Dated(1);
  // 40 records all name the same 3-byte file.
  for (int i = 0; i < 40; ++i) manyFiles += "#abc.txt:3";
  const struct {
    const char* what;
    std::string descriptor;
    size_t downloads;  // requests after the descriptor
  } cases[] = {
      {"40 file records", manyFiles, 32},
      {"bytes in all", Dated(1) + "#abc.txt:3#a.bin:268435456#b.bin:268435456", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRig rig;
    // A prior offer is set so the test can show that the refusal withdraws it.
    rig.settings.updateState = 4;
    rig.settings.startFile = "updater.bin";
    rig.Serve(c.descriptor);
    CheckForUpdate(rig.settings, rig.environment);
    EXPECT_EQ(rig.settings.updateState, 0) << "the earlier offer is withdrawn";
    EXPECT_EQ(rig.FilesRequested().size(), c.downloads);
    EXPECT_NE(rig.AllLog().find("the descriptor names more than"), std::string::npos)
        << rig.AllLog();
  }
}

TEST(UpdateRun, WithoutAnUpdateHostNothingIsFetched) {
  // The last one is the placeholder earlier builds stored before a host was configured.
  for (const char* host : {"", "   ", "updates.qor-tavo.example.org"}) {
    SCOPED_TRACE(host);
    UpdateRig rig;
    rig.environment.updatehost = host;
    rig.Serve("!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
    EXPECT_FALSE(RunUpdate(rig.settings, rig.environment));
    // With no host usable, not even the descriptor is requested, and no question is asked.
    EXPECT_TRUE(rig.fetcher.requested.empty());
    EXPECT_EQ(rig.questions, 0);
    EXPECT_NE(rig.AllLog().find("no update host"), std::string::npos) << rig.AllLog();
  }
}

TEST(UpdateCheck, AddressesFollowTheUpdateHostAndTheBaseSetting) {
  struct Case {
    Program program;
    std::string host;
    std::string base;
    std::string descriptorUrl;
    std::string fileUrl;
  } cases[] = {
      {Program::Server, "updates.example.net", "", kServerDescriptor, kBase + "abc.txt"s},
      {Program::Controller, "stage.example.net:8443", "",
       "https://stage.example.net:8443/soft/tavo/upd/linux/qor_tavo.txt",
       "https://stage.example.net:8443/soft/tavo/upd/linux/abc.txt"},
      {Program::Server, "http://10.0.0.7:8080/", "http://mirror.example.net/x/",
       "http://10.0.0.7:8080/soft/tavo/upd/linux/qor_tavo_serv.txt",
       "http://mirror.example.net/x/abc.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DescriptorUrl(c.program, c.host), c.descriptorUrl);
    UpdateRig rig;
    rig.environment.program = c.program;
    rig.environment.updatehost = c.host;
    rig.settings.updateBaseUrl = c.base;
    rig.fetcher.answers[c.descriptorUrl] = Dated(1) + "#abc.txt:3";
    rig.fetcher.answers[c.fileUrl] = "abc";
    CheckForUpdate(rig.settings, rig.environment);
    // Exactly two requests, in order: the descriptor first, then the single file.
    EXPECT_EQ(rig.fetcher.requested, (std::vector<std::string>{c.descriptorUrl, c.fileUrl}));
    EXPECT_EQ(FilesIn(rig.dir()), std::set<std::string>{"abc.txt.qorupdate"});
  }
}

TEST(UpdateRun, OnlyTheHttpProtocolInAnyLetterCaseRunsTheCheck) {
  const struct {
    const char* protocol;
    bool checks;
  } cases[] = {{"http", true}, {"HTTP", true}, {"Http", true},
               {"ftp", false}, {"ssh", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    UpdateRig rig;
    // The answer is No, so RunUpdate returns false either way; whether a question was asked shows
    // whether the check ran.
    rig.answerYes = false;
    rig.settings.updateProtocol = c.protocol;
    rig.Serve("!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
    EXPECT_FALSE(RunUpdate(rig.settings, rig.environment));
    EXPECT_EQ(rig.fetcher.requested.empty(), !c.checks);
    EXPECT_EQ(rig.questions, c.checks ? 1 : 0);
  }
}

TEST(UpdateRun, YesMakesTheUpdaterExecutableAndStartsItWithTheTwoArguments) {
  UpdateRig rig;
  rig.Serve("!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
  EXPECT_TRUE(RunUpdate(rig.settings, rig.environment)) << rig.AllLog();
  EXPECT_EQ(rig.questions, 1);
  EXPECT_TRUE(IsExecutable(rig.In("updater.bin")));
  // Mode 0755: read and execute for everyone, write for the owner only.
  EXPECT_EQ(fs::status(rig.In("updater.bin")).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec)
      << "executable wherever it is readable";
  // The marked download was renamed to the start name, not copied.
  EXPECT_FALSE(fs::exists(rig.In("updater.bin.qorupdate")));
  ASSERT_TRUE(WaitForFile(rig.In("started.txt"), std::chrono::seconds(10)));
  // The script prints one argument per line, so the two lines are the two arguments in their
  // order.
  EXPECT_EQ(Contents(rig.In("started.txt")), ".qorupdate\n.old\n");
  // One sleep of 1000 ms and then one of 100 ms, in that order, only on the path that starts the
  // updater.
  EXPECT_EQ(rig.sleeps, (std::vector<int>{1000, 100}));
}

TEST(UpdateRun, NoLeavesTheRenamedExecutableUpdaterAndGoesOn) {
  UpdateRig rig;
  rig.answerYes = false;
  rig.Serve("!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
  EXPECT_FALSE(RunUpdate(rig.settings, rig.environment));
  EXPECT_EQ(rig.questions, 1);
  EXPECT_TRUE(IsExecutable(rig.In("updater.bin")));
  EXPECT_TRUE(rig.sleeps.empty()) << "nothing is started";

  // An empty executable path still lets CleanUpUpdate remove updater.bin from the directory.
  CleanUpUpdate(rig.dir(), "");
  EXPECT_FALSE(fs::exists(rig.In("updater.bin"))) << "the next start removes it";
}

TEST(UpdateRun, AnUpdaterChangedAfterTheCheckIsNeitherMadeExecutableNorStarted) {
  UpdateRig rig;
  rig.Serve("!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
  CheckForUpdate(rig.settings, rig.environment);
  ASSERT_EQ(rig.settings.updateState, 4);
  // Overwriting the download after the check changes its digest, so the recorded SHA-256 no longer
  // matches.
  std::ofstream(rig.In("updater.bin.qorupdate")) << "#!/bin/sh\ntouch started.txt\n";
  // The Yes answer still reports that the program is to end, even though nothing is started.
  EXPECT_TRUE(ApplyUpdate(rig.settings, rig.environment)) << "Yes still ends the program";
  EXPECT_FALSE(IsExecutable(rig.In("updater.bin")));
  EXPECT_TRUE(rig.sleeps.empty()) << "nothing is started";
  EXPECT_NE(rig.AllLog().find("no longer matches its SHA-256"), std::string::npos);
}

TEST(UpdateCleanUp, RemovesTheUpdaterAndTheProgramsOldAndMarkedCopies) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative to the directory
    std::set<std::string> left;
  } cases[] = {
      {"all three",
       {{"updater.bin", "u"}, {"prog.old", "o"}, {"prog.qorupdate", "q"}, {"prog", "p"}},
       {"prog"}},
      {"empty copies stay",
       {{"prog.old", ""}, {"prog.qorupdate", ""}, {"prog", "p"}},
       {"prog", "prog.old", "prog.qorupdate"}},
      {"other files stay",
       {{"updater.bin.qorupdate", "x"}, {"notes.txt", "n"}},
       {"updater.bin.qorupdate", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, bytes] : c.files) std::ofstream(dir.path() + "/" + name) << bytes;
    // The executable path is "prog" inside the directory, so its ".old" and ".qorupdate" copies
    // are the targets.
    CleanUpUpdate(dir.path(), dir.path() + "/prog");
    EXPECT_EQ(FilesIn(dir.path()), c.left);
  }
}

TEST(UpdateFiles, Sha256AndLocalFileTime) {
  TempDir dir;
  const std::string path = dir.path() + "/abc";
  std::ofstream(path) << "abc";
  EXPECT_EQ(FileSha256(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256(dir.path() + "/missing"), std::nullopt);

  // Access and modification times are pinned to one known second.
  const struct timeval times[2] = {{1'717'679'652, 0}, {1'717'679'652, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  // The previous TZ is saved, so it can be restored after the zone is forced.
  const std::string oldTz = g_getenv("TZ") != nullptr ? g_getenv("TZ") : "";
  const bool hadTz = g_getenv("TZ") != nullptr;
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  // Worked number: the file's UTC seconds plus the two hours, 7200 s, that the zone lies east of
  // UTC.
  EXPECT_EQ(FileLocalTime(path), 1'717'679'652 + 7200);
  // The zone is restored, with tzset, so later tests see the original local time.
  if (hadTz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(FileLocalTime(dir.path() + "/missing"), std::nullopt);
}

TEST(BackgroundUpdateRun, ChecksOffTheMainThreadAndAsksOnIt) {
  UpdateRig rig;
  // The worker's check compares against the test program's own file time.
  const int64_t ownTime = FileLocalTime(OwnExecutablePath()).value();
  // Ten seconds past the test binary's own file time counts as newer for a worker that uses the
  // real program time.
  rig.fetcher.answers[kServerDescriptor] =
      "!start:updater.bin#!date:" + std::to_string(ownTime + 10) + "#" + kUpdaterRecord;

  // Records on which thread, and with what title and text, the box was shown, and always answers
  // Yes.
  class ThreadRecordingBoxes final : public MessageBoxes {
   public:
    int Show(std::string_view title, std::string_view text, int) override {
      shownOn = std::this_thread::get_id();
      titles.emplace_back(title);
      texts.emplace_back(text);
      return kBoxAnswerYes;
    }
    std::thread::id shownOn;
    std::vector<std::string> titles;
    std::vector<std::string> texts;
  } boxes;

  std::thread::id fetchedOn;
  BackgroundUpdate update;
  update.directory = rig.dir();
  // Real sleeps are skipped on the worker.
  update.sleepMs = [](int) {};
  // Each fetcher made for the run forwards to the rig's fake and records on which thread the
  // descriptor was fetched.
  update.makeFetcher = [&] {
    struct Forwarding final : UpdateFetcher {
      explicit Forwarding(FakeFetcher& fake, std::thread::id& on) : fake(fake), on(on) {}
      FetchResult FetchToMemory(const std::string& url, size_t max, std::string& body) override {
        on = std::this_thread::get_id();
        return fake.FetchToMemory(url, max, body);
      }
      FetchResult FetchToFile(const std::string& url, int fd, int64_t max) override {
        return fake.FetchToFile(url, fd, max);
      }
      FakeFetcher& fake;
      std::thread::id& on;
    };
    return std::make_unique<Forwarding>(rig.fetcher, fetchedOn);
  };
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  // The main loop runs until the run reports it is done; the box can only be shown while the loop
  // is running.
  update.onFinished = [&] { g_main_loop_quit(loop); };
  bool ended = false;
  LogFile log;
  UpdateSettings settings;
  ASSERT_TRUE(update.Start(Program::Server, "updates.example.net", settings, boxes, log,
                           [&] { ended = true; }));
  // A second Start while the first run is active is refused and starts nothing.
  EXPECT_FALSE(
      update.Start(Program::Server, "updates.example.net", settings, boxes, log, [] {}))
      << "one run at a time";
  g_main_loop_run(loop);

  EXPECT_NE(fetchedOn, std::this_thread::get_id());
  // The fetch ran off the main thread, while the question was asked on it.
  EXPECT_EQ(boxes.shownOn, std::this_thread::get_id());
  EXPECT_EQ(boxes.titles, std::vector<std::string>{""});
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Update this Software now?"});
  EXPECT_EQ(settings.updateState, 4);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(update.running());
  EXPECT_TRUE(IsExecutable(rig.In("updater.bin")));
  EXPECT_TRUE(WaitForFile(rig.In("started.txt"), std::chrono::seconds(10)));
}

TEST(BackgroundUpdateRun, AnotherProtocolStartsNothing) {
  BackgroundUpdate update;
  UpdateSettings settings;
  settings.updateProtocol = "ftp";
  RecordingMessageBoxes boxes;
  LogFile log;
  // A protocol other than "http" refuses before any run begins.
  EXPECT_FALSE(update.Start(Program::Controller, "h", settings, boxes, log, [] {}));
  EXPECT_FALSE(update.running());
}

TEST(BackgroundUpdateRun, WithoutAnUpdateHostStartsNothing) {
  BackgroundUpdate update;
  // Fails the test if the run ever tries to make a fetcher, so the assertion proves no host means
  // no fetcher.
  update.makeFetcher = []() -> std::unique_ptr<UpdateFetcher> {
    ADD_FAILURE() << "no fetcher may be made";
    return nullptr;
  };
  UpdateSettings settings;
  RecordingMessageBoxes boxes;
  LogFile log;
  EXPECT_FALSE(update.Start(Program::Controller, "", settings, boxes, log, [] {}));
  EXPECT_FALSE(update.running());
}

// --- against a real HTTPS server on the loopback interface ----------------------------------

// Runs a program to its end; true when it exited with 0.
bool RunToEnd(std::vector<std::string> args) {
  // The pointers point into `args`' own strings; `args` is taken by value, so they stay valid
  // during the call.
  std::vector<gchar*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  // The program is looked up on PATH and its output is discarded. g_spawn_check_wait_status is
  // true only for a normal exit with 0.
  return g_spawn_sync(nullptr, argv.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, &error) &&
         g_spawn_check_wait_status(status, nullptr);
}

class LocalHttp : public ::testing::Test {
 public:
  static std::string CertFile() { return root_->path() + "/cert.pem"; }
  static std::string KeyFile() { return root_->path() + "/key.pem"; }

 protected:
  static void SetUpTestSuite() {
    // Created once and shared by every test of the suite; each test works in its own Site folder.
    root_ = std::make_unique<TempDir>();  // one server for the whole suite
    std::string www = Www();
    std::string portFile = root_->path() + "/port";
    fs::create_directory(www);
    // A certificate for 127.0.0.1 that only these tests trust.
    ASSERT_TRUE(RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-keyout", KeyFile(), "-out", CertFile()}))
        << "openssl could not make the test certificate";
    std::string python = "python3";
    // The server script gets, in order, the served directory, a file for its port, the certificate
    // and the key.
    std::string script = HTTPS_TEST_SERVER_SCRIPT;
    std::string cert = CertFile();
    std::string key = KeyFile();
    gchar* argv[] = {python.data(), script.data(), www.data(), portFile.data(),
                     cert.data(),   key.data(),    nullptr};
    g_autoptr(GError) error = nullptr;
    GPid pid = 0;
    ASSERT_TRUE(
        g_spawn_async(nullptr, argv, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                      nullptr, nullptr, &pid, &error))
        << error->message;
    pid_ = pid;
    // The port file appearing is the sign that the server is ready. Its content is the port the
    // server listens on.
    ASSERT_TRUE(WaitForFile(portFile, std::chrono::seconds(20))) << "the HTTPS server did not start";
    port_ = std::stoi(Contents(portFile));
  }

  static std::string Local() { return "https://127.0.0.1:" + std::to_string(port_); }

  static void TearDownTestSuite() {
    // Stops the server and waits for it, so no process outlives the suite; pid_ is reset so a
    // second teardown does nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    root_.reset();
  }

  // A host address whose update path lies in a fresh folder of the served directory.
  std::string Site(const std::string& folder) {
    fs::create_directories(Www() + "/" + folder + "/soft/tavo/upd/linux");
    return Local() + "/" + folder;
  }
  static std::string Www() { return root_->path() + "/www"; }
  static void Put(const std::string& path, std::string_view bytes) {
    std::ofstream(Www() + "/" + path, std::ios::binary) << bytes;
  }

  static std::unique_ptr<TempDir> root_;
  static GPid pid_;
  static int port_;
};

std::unique_ptr<TempDir> LocalHttp::root_;
GPid LocalHttp::pid_ = 0;
int LocalHttp::port_ = 0;

// A rig whose downloads go through curl to the local server.
struct CurlRig : UpdateRig {
  // `curl` is a member initialised before this body runs, so its address is already valid here.
  explicit CurlRig(const std::string& host) {
    environment.updatehost = host;
    environment.fetcher = &curl;
  }
  CurlFetcher curl{2000, 5000, LocalHttp::CertFile()};
};

TEST_F(LocalHttp, AVerifiedUpdateIsDownloadedOfferedAndStarted) {
  const std::string host = Site("offer");
  const std::string upd = "offer/soft/tavo/upd/linux/";
  fs::create_directory(Www() + "/" + upd + "bin");
  Put(upd + "bin/updater.bin", kUpdaterScript);
  Put(upd + "qor_tavo_serv.txt", "!start:updater.bin#" + Dated(1) + "#" + kUpdaterRecord);
  CurlRig rig(host);
  // Capitals still count as "http".
  rig.settings.updateProtocol = "HTTP";
  EXPECT_TRUE(RunUpdate(rig.settings, rig.environment)) << rig.AllLog();
  EXPECT_EQ(rig.questions, 1);
  EXPECT_TRUE(IsExecutable(rig.In("updater.bin")));
  ASSERT_TRUE(WaitForFile(rig.In("started.txt"), std::chrono::seconds(10)));
  EXPECT_EQ(Contents(rig.In("started.txt")), ".qorupdate\n.old\n");

  // The server writes one line per request, holding the path and the user agent the fetcher sent;
  // the test requires both requests with that agent.
  const std::string requests = Contents(Www() + "/requests.log");
  EXPECT_NE(requests.find("/offer/soft/tavo/upd/linux/qor_tavo_serv.txt "
                          "Mozilla/5.0 Gecko/41.0 Firefox/41.0\n"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("/offer/soft/tavo/upd/linux/bin/updater.bin "
                          "Mozilla/5.0 Gecko/41.0 Firefox/41.0\n"),
            std::string::npos)
      << requests;
}

TEST_F(LocalHttp, ADateThatIsNotNewerDownloadsNothingAfterIt) {
  const std::string host = Site("old");
  Put("old/soft/tavo/upd/linux/abc.txt", "abc");
  // The file before the date is downloaded. The date is older than the program, so the check
  // stops, the second abc.txt is never requested, and the state stays 0.
  Put("old/soft/tavo/upd/linux/qor_tavo_serv.txt", "abc.txt:3#" + Dated(-1) + "#abc.txt:3");
  CurlRig rig(host);
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 0);
  EXPECT_EQ(FilesIn(rig.dir()), std::set<std::string>{"abc.txt.qorupdate"});
  const std::string requests = Contents(Www() + "/requests.log");
  size_t count = 0;
  // Counts requests for abc.txt in this test's own folder; there must be exactly one.
  for (size_t at = requests.find("/old/soft/tavo/upd/linux/abc.txt"); at != std::string::npos;
       at = requests.find("/old/soft/tavo/upd/linux/abc.txt", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << requests;
}

TEST_F(LocalHttp, FailingDescriptorsEndTheCheckQuietlyWithTheReasonLogged) {
  // A port that was free a moment ago: nothing listens there.
  int closedPort = 0;
  {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel pick a free port. The probe closes at the end of the
    // block, so nothing listens on it afterwards.
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    closedPort = ntohs(address.sin_port);
  }
  Site("big");
  // A 70 KiB descriptor, above the 65536 bytes named in the expected reason.
  Put("big/soft/tavo/upd/linux/qor_tavo_serv.txt", std::string(70 * 1024, '#'));
  const std::string local = Local();
  const struct {
    std::string host;
    std::string reason;
  } cases[] = {
      {local + "/missing", "404"},
      {local + "/status-500", "500"},
      {local + "/loop", "redirect"},
      {local + "/big", "more than 65536 bytes"},
      {"https://127.0.0.1:" + std::to_string(closedPort), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    CurlRig rig(c.host);
    // A prior offer is set so the test can show that a failed descriptor leaves it as it was.
    rig.settings.updateState = 4;
    rig.settings.startFile = "updater.bin";
    CheckForUpdate(rig.settings, rig.environment);
    EXPECT_EQ(rig.settings.updateState, 4) << "an unreachable descriptor changes nothing";
    EXPECT_TRUE(FilesIn(rig.dir()).empty());
    // Exactly one reason line for a descriptor that could not be fetched.
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_NE(rig.log[0].find("not fetched"), std::string::npos) << rig.log[0];
    EXPECT_NE(rig.log[0].find(c.reason), std::string::npos) << rig.log[0];
  }
}

TEST_F(LocalHttp, ASlowHostRunsIntoTheTransferTimeOut) {
  CurlRig rig(Local() + "/stall");
  // Same first value and certificate as the rig's fetcher, but 300 in place of 5000 as the second
  // value; the "/stall" host makes the check run into it.
  CurlFetcher impatient(2000, 300, CertFile());
  rig.environment.fetcher = &impatient;
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 0);
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_NE(rig.log[0].find("timed out"), std::string::npos) << rig.log[0];
}

TEST_F(LocalHttp, FailedAndCutShortDownloadsAreSkippedAndNeverOffered) {
  const std::string host = Site("broken");
  const std::string upd = "broken/soft/tavo/upd/linux/";
  Put(upd + "abc.txt", "abc");
  // short-10 announces 110 bytes and the digest of ten 'x' bytes, and is also the start program.
  // status-500 fails outright. Only abc.txt arrives, so the state is 3 and the start program is
  // not offered.
  Put(upd + "qor_tavo_serv.txt", "!start:short-10#" + Dated(1) + "#short-10:110:" +
                                     Sha256(std::string(10, 'x')) + "#status-500:3#abc.txt:3");
  CurlRig rig(host);
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 3) << rig.AllLog();
  EXPECT_EQ(FilesIn(rig.dir()), std::set<std::string>{"abc.txt.qorupdate"});
  EXPECT_NE(rig.AllLog().find("short-10 not downloaded"), std::string::npos) << rig.AllLog();
  EXPECT_NE(rig.AllLog().find("status-500 not downloaded"), std::string::npos) << rig.AllLog();
  EXPECT_NE(rig.AllLog().find("not offered"), std::string::npos) << rig.AllLog();
}

TEST_F(LocalHttp, ADownloadLargerThanAnnouncedIsStoppedAndWithdrawsTheOffer) {
  const std::string host = Site("large");
  const std::string upd = "large/soft/tavo/upd/linux/";
  Put(upd + "big.bin", std::string(100'000, 'b'));
  Put(upd + "abc.txt", "abc");
  // 100,000 bytes are served where 1000 were announced; the download is stopped and the offer
  // withdrawn.
  Put(upd + "qor_tavo_serv.txt", Dated(1) + "#big.bin:1000#abc.txt:3");
  CurlRig rig(host);
  CheckForUpdate(rig.settings, rig.environment);
  EXPECT_EQ(rig.settings.updateState, 0);
  // No file stays behind, not the partial big.bin and not abc.txt.
  EXPECT_TRUE(FilesIn(rig.dir()).empty());
}

TEST_F(LocalHttp, OnlyHttpsIsFetchedNeitherPlainHttpNorFilesNorRedirectsToHttp) {
  Site("plain");
  Put("plain/soft/tavo/upd/linux/qor_tavo_serv.txt", Dated(1));
  const std::string plain = "http://127.0.0.1:" + std::to_string(port_) + "/plain";
  // A plain http host, a file address, and an https host that redirects to plain http are all
  // refused with the same curl reason.
  const std::string hosts[] = {plain, "file:///etc", Local() + "/to-http"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    CurlRig rig(host);
    CheckForUpdate(rig.settings, rig.environment);
    EXPECT_EQ(rig.settings.updateState, 0);
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_NE(rig.log[0].find("not fetched"), std::string::npos) << rig.log[0];
    EXPECT_NE(rig.log[0].find("not supported or disabled"), std::string::npos) << rig.log[0];
  }
  EXPECT_EQ(Contents(Www() + "/requests.log").find("/x/soft/"), std::string::npos)
      << "the redirect to plain http was followed";
}

}  // namespace
