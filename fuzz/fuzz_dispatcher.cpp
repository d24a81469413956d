// One controller's command connection against a headless display: the input is the byte
// stream the controller sends, cut into receives after every LF (each message is one write).
// The bytes go through the framer, the dispatcher, the upload receiver and the media store
// the way the network side drives them, on a fake clock that moves 60 ms per receive, with
// a program runner that starts nothing. At the end the display is rendered on a small frame,
// so that whatever a peer put into the display state is drawn once. (The preview made of a
// frame does not depend on what the frame shows, so it is left out.)
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/latin1.h"
#include "fuzz/fuzz_check.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/replies.h"
#include "server/dispatcher.h"
#include "server/fonts.h"
#include "server/pictures.h"
#include "server/preview.h"
#include "server/renderer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kFrameWidth = 192;
constexpr int kFrameHeight = 108;
constexpr int64_t kReceiveStepMs = 60;

// Answers like a machine whose shutdown is refused on every other call; starts nothing.
class NoPrograms final : public ProgramRunner {
 public:
  ProgramOutput Run(const std::vector<std::string>& argv) override {
    FUZZ_CHECK(!argv.empty());
    ++calls_;
    if (argv[0] == "uname") return {true, "x86_64\nsecond line\n", ""};
    if (calls_ % 2 == 0) return {true, "", "Failed to set wall message\n"};
    return {true, "", "Shutdown scheduled for Mon 2024-06-10 12:01:00 UTC\n"};
  }

 private:
  int calls_ = 0;
};

// Shared by all inputs: made once, read only.
struct World {
  TempDir dir;
  Fonts fonts = LoadFonts();
  RendererFonts rendererFonts{fonts.small.get(), fonts.large.get(), fonts.huge.get()};
  Pictures pictures;
  std::vector<uint8_t> firstPreview;

  World() {
    LoadPictures(pictures, {}, kFrameWidth, kFrameHeight);
    // A preview as the server has one after its first frame.
    const SurfacePtr frame = BlackPicture(kFrameWidth, kFrameHeight);
    PreviewEncoder encoder;
    firstPreview = encoder.Encode(ViewOfSurface(frame.get())).value_or(std::vector<uint8_t>{1});
  }
};

class Session {
 public:
  explicit Session(World& world)
      : world_(world),
        display_(clock_),
        media_(world.dir.path(), {}, Hooks(), jobs_),
        services_{media_, programs_,
                  [](int32_t sessionId, KeyProof) -> std::optional<uint64_t> {
                    // Odd session ids have an image connection, even ones have none.
                    if (sessionId % 2 == 0) return std::nullopt;
                    return 1000 + static_cast<uint64_t>(static_cast<uint32_t>(sessionId));
                  }},
        client_(1, clock_) {
    display_.localTime = [] {
      std::tm t{};
      t.tm_year = 124;
      t.tm_mon = 5;
      t.tm_mday = 10;
      t.tm_hour = 12;
      return t;
    };
    {
      std::lock_guard<std::mutex> guard(display_.preview.lock);
      display_.preview.jpeg = std::make_shared<const std::vector<uint8_t>>(world.firstPreview);
      display_.preview.generation = 1;
    }
    display_.preview.held = 1;
    ShowStartupPicture(display_);
  }

  // One receive. False once the server would have ended.
  bool Receive(std::span<const uint8_t> data) {
    while (!data.empty() && !ended_) {
      if (client_.upload.AwaitingBytes()) {
        if (skipLf_ && data.front() == '\n') {
          skipLf_ = false;
          data = data.subspan(1);
          continue;
        }
        skipLf_ = false;
        const size_t taken = client_.upload.Feed(data);
        FUZZ_CHECK(taken > 0 && taken <= data.size());
        data = data.subspan(taken);
        ServiceUpload();
        continue;
      }
      size_t length = 0;
      while (length < data.size() && data[length] != '\r') ++length;
      if (length < data.size()) {
        ++length;
        if (length < data.size() && data[length] == '\n') ++length;
      }
      skipLf_ = data[length - 1] == '\r';
      const std::string_view piece(reinterpret_cast<const char*>(data.data()), length);
      data = data.subspan(length);
      for (const FramedLine& line : framer_.Feed(piece)) {
        if (ended_) break;
        HandleLine(line);
      }
    }
    clock_.Advance(kReceiveStepMs);
    TickTimers(display_);
    ServiceUpload();
    MaybeNewFrame();
    return !ended_;
  }

  // The connection closes: pictures that arrived whole are still stored.
  void Close() {
    for (CompletedUpload& upload : client_.upload.Close()) Store(std::move(upload));
  }

  void RenderOnce() {
    Renderer renderer(kFrameWidth, kFrameHeight, world_.pictures, world_.rendererFonts,
                      "192.168.0.10");
    TakeSnapshot(display_);
    const RenderResult result = renderer.RenderFrame(display_.snapshot, display_.countdown);
    FUZZ_CHECK(result.frame != nullptr);
    FUZZ_CHECK(cairo_image_surface_get_width(result.frame) == kFrameWidth);
    FrameShown(display_);
  }

 private:
  MediaStoreHooks Hooks() {
    MediaStoreHooks hooks;
    hooks.saveConfig = [](std::function<void(bool)> done) { done(true); };
    hooks.reportError = [](std::string_view text) { FUZZ_CHECK(!text.empty()); };
    return hooks;
  }

  void HandleLine(const FramedLine& line) {
    if (line.overLong || line.text.empty()) return;
    const DispatchResult result =
        DispatchCommand(ParseCommand(Latin1ToUtf8(line.text)), client_, display_, services_);
    for (const std::string& reply : result.replies) CheckReply(reply);
    FUZZ_CHECK(result.code >= -1 && result.code <= 1);
    if (result.previewSend) {
      FUZZ_CHECK(result.previewSend->jpeg && !result.previewSend->jpeg->empty());
      // Written at once: the preview maker may go on.
      display_.preview.held = 0;
      display_.preview.sent = 1;
    }
    if (result.code < 0) ended_ = true;
    CheckDisplay();
  }

  // The store works beside the loop; here the loop runs until it has answered.
  void Store(CompletedUpload upload) {
    bool replied = false;
    media_.FinishUpload(std::move(upload), [&replied](const std::string& reply) {
      CheckReply(reply);
      replied = true;
    });
    while (!replied) g_main_context_iteration(nullptr, TRUE);
  }

  void ServiceUpload() {
    for (UploadEvent& event : client_.upload.Poll()) {
      if (event.kind == UploadEvent::Kind::Completed) Store(std::move(event.upload));
    }
    if (const std::optional<int64_t> due = client_.upload.NextDueMs()) {
      // Nothing is ever due further ahead than the silence limit.
      FUZZ_CHECK(*due - clock_.NowMs() <= UploadReceiver::kSilenceLimitMs);
    }
  }

  // What the main loop does after commands: a redraw request gives a frame, and every frame
  // a new preview (drawn only once, at the end; here only the hand-over is played).
  void MaybeNewFrame() {
    if (!display_.live.redrawRequested) return;
    TakeSnapshot(display_);
    FrameShown(display_);
    std::lock_guard<std::mutex> guard(display_.preview.lock);
    display_.preview.jpeg = std::make_shared<const std::vector<uint8_t>>(world_.firstPreview);
    display_.preview.generation = display_.preview.generation + 1;
    display_.preview.held = 1;
    display_.preview.sent = 0;
  }

  static void CheckReply(std::string_view reply) {
    FUZZ_CHECK(!reply.empty());
    FUZZ_CHECK(reply.find('\r') == std::string_view::npos);
    FUZZ_CHECK(IsValidUtf8(reply));
  }

  void CheckDisplay() const {
    const DisplayState& live = display_.live;
    FUZZ_CHECK(IsValidUtf8(live.text.View()));
    FUZZ_CHECK(IsValidUtf8(live.foreColor.View()));
    FUZZ_CHECK(IsValidUtf8(live.backColor.View()));
    FUZZ_CHECK(g_utf8_strlen(live.text.bytes, -1) <= 255);
  }

  World& world_;
  FakeClock clock_;
  DisplayContext display_;
  NoPrograms programs_;
  BackgroundJobs jobs_;
  MediaStore media_;
  DispatchServices services_;
  CommandClient client_;
  LineFramer framer_;
  bool skipLf_ = false;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;  // lives for the whole run, like the server's fonts and pictures
  Session session(world);
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    size_t length = 0;
    while (length < rest.size() && rest[length] != '\n') ++length;
    length = std::min(rest.size(), length + 1);
    if (!session.Receive(rest.first(length))) break;
    rest = rest.subspan(length);
  }
  session.Close();
  session.RenderOnce();
  return 0;
}
