// An image upload from the controller to a real headless server: a photo-like 3840 x 2160 PNG
// from "Image upload!" (load, encode, announce) to "Erfolgreich!" (the server's confirmation
// handled), beside what it cannot be faster than, measured in the same run: a raw loopback
// copy of the same number of bytes and the JPEG encode of the picture.
//
// Usage: upload_bench --server=PATH/TO/server [benchmark flags]
// (or TAVO_SERVER_BINARY in the environment). Without a server only the baselines run.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/actions.h"
#include "controller/sub_windows.h"
#include "tests/support/fake_sub_window_views.h"
#include "tests/support/real_server.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// Smooth light with fine grain, like a photograph: a JPEG of it at the highest quality is a
// few megabytes.
std::string MakePhotoLikePng(const std::string& directory) {
  const std::string path = directory + "/photo.png";
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  uint32_t seed = 7;
  for (int y = 0; y < kHeight; ++y) {
    guchar* p = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < kWidth; ++x, p += 3) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>((seed >> 24) % 25) - 12;
      p[0] = static_cast<guchar>(std::clamp(60 + x * 150 / kWidth + grain, 0, 255));
      p[1] = static_cast<guchar>(std::clamp(90 + y * 120 / kHeight + grain, 0, 255));
      p[2] =
          static_cast<guchar>(std::clamp(200 - (x + y) * 120 / (kWidth + kHeight) + grain, 0, 255));
    }
  }
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, "compression", "1", nullptr)) return {};
  return path;
}

struct Fixture {
  TempDir dir;
  std::string png = MakePhotoLikePng(dir.path());
  std::vector<uint8_t> jpeg = EncodeJpegHighestQuality(LoadUploadPicture(png).image);
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// ---------------------------------------------------------------------------------------
// Baselines

void BM_Baseline_JpegEncode(benchmark::State& state) {
  const LoadedPicture picture = LoadUploadPicture(Shared().png);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeJpegHighestQuality(picture.image));
  }
  state.counters["jpeg_bytes"] = static_cast<double>(Shared().jpeg.size());
}
BENCHMARK(BM_Baseline_JpegEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Baseline_LoadAndEncode(benchmark::State& state) {
  for (auto _ : state) {
    const LoadedPicture picture = LoadUploadPicture(Shared().png);
    benchmark::DoNotOptimize(EncodeJpegHighestQuality(picture.image));
  }
}
BENCHMARK(BM_Baseline_LoadAndEncode)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same bytes over a loopback TCP connection, written in one go and read by a thread.
void BM_Baseline_RawLoopbackCopy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Shared().jpeg;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  for (auto _ : state) {
    std::thread reader([listener, size = bytes.size()] {
      const int peer = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> buffer(256 * 1024);
      size_t got = 0;
      while (got < size) {
        const ssize_t n = recv(peer, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      send(peer, "k", 1, MSG_NOSIGNAL);  // the reader's "got it all"
      close(peer);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char done = 0;
    recv(fd, &done, 1, 0);
    close(fd);
    reader.join();
  }
  close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Baseline_RawLoopbackCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---------------------------------------------------------------------------------------
// The upload

// The controller's logic, as the program wires it, on a fake window; time passes for real.
class UploadRun {
 public:
  explicit UploadRun(uint16_t port) {
    session_ = std::make_unique<ControllerSession>(ui_, KeyText, scheduler_, config_,
                                                   SessionOptions{port, 2000, {}});
    actions_ = std::make_unique<Actions>(*session_, subs_, clock_);
    connected_ = session_->Connect("127.0.0.1");
  }
  ~UploadRun() {
    actions_.reset();
    session_.reset();
  }
  bool Connected() const { return connected_; }

  // "Image upload!" answered Yes for `slot`: the picture is loaded, encoded and announced.
  void Announce(int slot, const std::string& path) {
    confirmed_ = ui_.CountBoxes("Erfolgreich!");
    uploadView_.results = {ScriptedUploadView::Upload(slot, path)};
    actions_->OnMenu(menu_item::kMediaUpload);
  }

  // Runs the upload on until "Erfolgreich!". False on any failure.
  bool Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ui_.CountBoxes("Erfolgreich!") == confirmed_) {
      if (std::chrono::steady_clock::now() > deadline || !session_->Connected()) return false;
      // Scheduled work (the data step 20 ms after "250#2") runs when its time has come.
      const int64_t now = SystemClock().NowMs();
      if (now > clock_.NowMs()) scheduler_.Advance(now - clock_.NowMs());
      if (actions_->PumpOneReply() == PumpResult::Handled) continue;
      pollfd entry{session_->CommandConnection().WatchFd(), POLLIN, 0};
      poll(&entry, 1, 1);
    }
    return true;
  }

 private:
  FakeClock clock_{SystemClock().NowMs()};
  ManualScheduler scheduler_{clock_};
  FakeControllerUi ui_;
  ProgramConfig config_ = StartupConfig(Program::Controller);
  ScriptedCountdownView countdownView_;
  ScriptedTextView textView_;
  ScriptedUploadView uploadView_;
  FinishingProgressView progressView_;
  size_t confirmed_ = 0;
  ControllerSubWindows subs_{{countdownView_, textView_, uploadView_, progressView_},
                             clock_,
                             [](std::string_view) { return true; }};
  std::unique_ptr<ControllerSession> session_;
  std::unique_ptr<Actions> actions_;
  bool connected_ = false;
};

// fromAnnounced: the clock runs only from the announcement on (the server's "250#2", the data
// step and the confirmation), not for loading and encoding the picture.
void UploadInto(benchmark::State& state, int slot, bool fromAnnounced) {
  if (RealServer::Binary().empty()) {
    state.SkipWithError("no server: pass --server=PATH");
    return;
  }
  RealServer server;
  const std::string started = server.Start(RealServer::FreePort());
  if (!started.empty()) {
    state.SkipWithError(started.c_str());
    return;
  }
  UploadRun run(server.Port());
  if (!run.Connected()) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (fromAnnounced) state.PauseTiming();
    run.Announce(slot, Shared().png);
    if (fromAnnounced) state.ResumeTiming();
    if (!run.Finish()) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.counters["jpeg_bytes"] = static_cast<double>(Shared().jpeg.size());
}

// Slot 3 is acknowledged without being stored: the transfer alone.
void BM_Upload_ImageToConfirmed_Slot3(benchmark::State& state) { UploadInto(state, 3, false); }
BENCHMARK(BM_Upload_ImageToConfirmed_Slot3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The same without loading and encoding: what the wire and the protocol's pauses (20 ms in
// the controller, 50 ms in the server) cost beside the raw copy.
void BM_Upload_AnnouncedToConfirmed_Slot3(benchmark::State& state) { UploadInto(state, 3, true); }
BENCHMARK(BM_Upload_AnnouncedToConfirmed_Slot3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Slot 1 is decoded, re-encoded and stored by the server before it confirms.
void BM_Upload_ImageToConfirmed_Slot1(benchmark::State& state) { UploadInto(state, 1, false); }
BENCHMARK(BM_Upload_ImageToConfirmed_Slot1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--server=", 0) == 0) setenv("TAVO_SERVER_BINARY", argument.c_str() + 9, 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
