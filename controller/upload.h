#pragma once
// Image uploads into the server's picture slots, apart from any window: the slot list, the
// media upload window's behaviour, the dialog loop around that window, the picture checks
// and conversion, and the work of the three upload steps (when each runs after the
// announcement is the session's UploadFlow's part):
//
//   announce ("250#1#" slot "#" size)  --server: "250#2"-->  send the bytes ("250#3#" slot,
//   then the JPEG)  --server: "250#4"-->  complete ("Erfolgreich!")
//
// Everything runs on the main thread except the writer, which only writes the bytes and
// publishes how far it has got. The windows are reached through small view interfaces so that
// tests drive the flow without a screen.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "controller/link.h"
#include "controller/session.h"
#include "controller/upload_flow.h"

// ---------------------------------------------------------------------------------------
// Slots and texts

struct UploadSlot {
  std::string_view text;  // as the slot chooser shows it
  int number;             // as it goes on the wire
};

// "Default Logo" (1), "BLANK" (2), "Slot 1" to "Slot 8" (3 to 10), in the chooser's order.
std::span<const UploadSlot> UploadSlots();

inline constexpr int kMaxUploadWidth = 3840;
inline constexpr int kMaxUploadHeight = 2160;
// Encodings up to this size go out in one write, without the progress window.
inline constexpr size_t kSingleWriteLimit = 1000;
// The writer's pieces: large enough that a 4K picture needs few system calls, small enough
// that the percentage moves smoothly.
inline constexpr size_t kUploadPieceSize = 64 * 1024;

inline constexpr std::string_view kUploadFileFilter =
    "Image Files (*.png, *.jpg)|*.png;*.jpg;*.jpeg";
inline constexpr std::string_view kProposedUploadName = "logo.png";
inline constexpr std::string_view kNoUploadFileText = "Please open a upload file or close window!";
inline constexpr std::string_view kCantReadImageText = "ERROR: Can't read image!";
inline constexpr std::string_view kCantCreateUploadWindowText =
    "ERROR: Can't create media upload window!";
inline constexpr std::string_view kCantCreateProgressWindowText =
    "ERROR: Can't create  upload window!";
inline constexpr std::string_view kProgressErrorTitle = " ERROR";
inline constexpr std::string_view kProgressWindowTitle = TAVO_PRODUCT_NAME " Controller Upload...";
inline constexpr std::string_view kProgressStartText = "upload...";
inline constexpr std::string_view kUploadFailedText = "upload failed";

// A file dialog filter written as "name|pattern;pattern;...".
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};
FileFilter ParseFileFilter(std::string_view filter);

// `text` with every "%1" replaced by `value`.
std::string ReplacePlaceholder(std::string_view text, std::string_view value);

// "Upload Slot " + slot, the progress window's first line once the bytes go out.
std::string ProgressSlotText(int slot);
// The percentage line: the whole percent followed by "%".
std::string ProgressPercentText(double percent);

// ---------------------------------------------------------------------------------------
// Pictures

enum class PictureLoadStatus { Loaded, Unreadable, TooLarge };

struct LoadedPicture {
  PictureLoadStatus status = PictureLoadStatus::Unreadable;
  RgbImage image;  // when Loaded
};

// Loads a picture file of any format the image loader knows (PNG and JPEG among them). The
// size is read from the file's header first, so a picture above 3840 x 2160 is refused
// without being decoded. Transparent parts come out as black, the color behind every picture
// on the display.
LoadedPicture LoadUploadPicture(const std::string& path);

// The picture as a JPEG at the encoder's highest quality, colors at full resolution. Empty
// when it cannot be encoded.
std::vector<uint8_t> EncodeJpegHighestQuality(const RgbImage& image);

// True when path names a regular file with at least one byte.
bool FileHasContent(const std::string& path);

// ---------------------------------------------------------------------------------------
// The media upload window

struct UploadWindowResult {
  enum class Action { None, Reset, Upload };
  Action action = Action::None;
  int slot = 0;
  std::string path;  // for Upload
};

// What the media upload window does with its gadgets, apart from the widgets: the window
// forwards each event here and then shows Enabled states and whether it is Finished.
class UploadWindowModel {
 public:
  explicit UploadWindowModel(ControllerSession& session) : session_(session) {}

  // The slot chooser's selection, an index into UploadSlots().
  void SelectSlot(size_t index);
  // The file dialog's answer; empty when it was cancelled.
  void FileChosen(std::string path);
  // "Clean to default": asks, then ends with a reset of the selected slot.
  void ResetPressed();
  // "Image upload!": asks, then ends with the upload of the chosen file.
  void UploadPressed();
  // The window's close button.
  void Closed();

  size_t SelectedIndex() const { return selected_; }
  const std::string& File() const { return file_; }
  bool SelectEnabled() const { return selectEnabled_; }
  bool UploadEnabled() const { return uploadEnabled_; }
  bool Finished() const { return finished_; }
  const UploadWindowResult& Result() const { return result_; }

 private:
  const UploadSlot& Selected() const;
  void Finish(UploadWindowResult result);

  ControllerSession& session_;
  size_t selected_ = 0;
  std::string file_;
  bool selectEnabled_ = true;
  bool uploadEnabled_ = false;
  bool finished_ = false;
  UploadWindowResult result_;
};

class UploadWindowView {
 public:
  virtual ~UploadWindowView() = default;
  // Opens the media upload window, runs it modally until it ends and returns its result;
  // nothing when the window cannot be opened.
  virtual std::optional<UploadWindowResult> Run(ControllerSession& session) = 0;
};

// ---------------------------------------------------------------------------------------
// Progress of the bytes going out

// Shared between the writer thread (writes) and the progress window (reads).
struct UploadProgress {
  std::atomic<double> percent{0.0};
  std::atomic<bool> finished{false};  // the writer has ended
  std::atomic<bool> failed{false};    // a write failed; meaningful once finished
  std::atomic<size_t> bytesSent{0};
};

class UploadProgressView {
 public:
  virtual ~UploadProgressView() = default;
  // Opens the progress window for `slot` and runs it while the bytes go out. When a write
  // failed, the window says so and Run returns once the user has closed it. When every byte
  // went out, Run returns with the window still open and closable: the server's answer is yet
  // to come (ShowOutcome). False when the window cannot be opened; then it returns at once.
  virtual bool Run(int slot, const UploadProgress& progress) = 0;
  // The server's answer to the bytes. Confirmed: the window closes. Not confirmed (refused, or
  // no answer in time): the window says that the upload failed and stays until closed. False
  // when the window was no longer open, so that the caller says it another way.
  virtual bool ShowOutcome(bool confirmed) = 0;
};

// Writes `bytes` with `write` in pieces of at most kUploadPieceSize and records in `progress`
// how far it got after each piece. A failed write (the server went away or stopped reading)
// ends it. Returns the number of bytes written; `progress` is finished when it returns.
template <typename Write>
size_t WriteUploadBytes(std::span<const uint8_t> bytes, UploadProgress& progress, Write write) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const size_t piece = std::min(kUploadPieceSize, bytes.size() - sent);
    const ssize_t written = write(bytes.subspan(sent, piece));
    if (written <= 0) {
      progress.failed.store(true);
      break;
    }
    sent += static_cast<size_t>(written);
    progress.bytesSent.store(sent);
    progress.percent.store(static_cast<double>(sent) * 100.0 / static_cast<double>(bytes.size()));
  }
  progress.finished.store(true);
  return sent;
}

// ---------------------------------------------------------------------------------------
// The upload steps

enum class AnnounceResult { Failed, Announced, TooLarge };

// Holds the one pending upload between its steps. Main thread only.
class Uploader final : public UploadSteps {
 public:
  explicit Uploader(UploadProgressView& progressView) : progressView_(progressView) {}
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Step 1: loads and encodes the picture and announces it. TooLarge for a picture above
  // 3840 x 2160; Failed (after "ERROR: Can't read image!") for a file that is no readable
  // picture, or when the announcement could not be sent. A new announcement replaces a
  // pending one.
  AnnounceResult Announce(ControllerSession& session, int slot, const std::string& path);

  // Step 2, when the server is ready ("250#2"): "250#3#" + slot, then the bytes; more than
  // kSingleWriteLimit go out through the progress window. True when every byte went out.
  bool SendData(ControllerSession& session) override;

  // Step 3, when the server has stored the picture ("250#4"): true when every byte had been
  // sent; the progress window, if still open, closes. The pending upload is released either
  // way.
  bool Complete() override;

  // The server refused the upload or never confirmed it: the pending upload is released. An
  // upload of ours ends with the failure said, in the progress window when it is still open,
  // otherwise in a box.
  void Fail(ControllerSession& session) override;

  // The upload ended quietly (a new announcement, or bytes that did not all go out, which
  // the progress window has said): the pending upload is released.
  void Drop() override {
    pending_.reset();
    progressShown_ = false;
  }

  bool Pending() const { return pending_.has_value(); }

 private:
  struct PendingUpload {
    int slot = 0;
    std::string path;
    std::vector<uint8_t> jpeg;
    size_t sent = 0;
  };

  UploadProgressView& progressView_;
  std::optional<PendingUpload> pending_;
  bool progressShown_ = false;  // the progress window of the pending upload may still be open
};

// The menu item Media_Upload (only when connected): runs the media upload window, resets
// slots, announces an upload, and opens the window again after a reset, a picture that is too
// large, or a file that is gone or empty. The timers run again when it ends.
void RunMediaUpload(ControllerSession& session, UploadWindowView& window, Uploader& uploader);
