/*
 * Implements image uploads into server slots. It holds the slot table and helpers for file
 * filters, "%1" placeholders and progress text, and it loads pictures through gdk-pixbuf, checking
 * the size from the header before decoding and blending transparency onto black. It also encodes
 * pictures as quality-100 JPEG. UploadWindowModel turns the upload window's gadget events into a
 * result. RunMediaUpload reopens the window until that result is to close, to upload, or the
 * window fails to open; on an upload it asks Uploader::Announce to load, encode and announce the
 * picture. Uploader keeps that single pending upload until the server's replies drive SendData,
 * then Complete or Fail, each of which releases it through Drop.
 */
#include "controller/upload.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "app/message_box.h"
#include "codec/jpeg.h"
#include "protocol/messages.h"

namespace {

// The index into this table is the chooser's selection index; number is the value sent on the
// wire.
constexpr UploadSlot kSlots[] = {
    {"Default Logo", 1}, {"BLANK", 2},  {"Slot 1", 3}, {"Slot 2", 4}, {"Slot 3", 5},
    {"Slot 4", 6},       {"Slot 5", 7}, {"Slot 6", 8}, {"Slot 7", 9}, {"Slot 8", 10},
};

// The pauses around "250#3#": they keep the line and the picture bytes in separate receives
// of the server.
constexpr auto kUploadStartPause = std::chrono::milliseconds(1);

std::string ProgramTitle(std::string_view suffix) {
  return ProgramBoxTitle(Program::Controller, suffix);
}

}  // namespace

std::span<const UploadSlot> UploadSlots() { return kSlots; }

// Example: "Image Files (*.png, *.jpg)|*.png;*.jpg;*.jpeg" gives that name and three patterns.
// Without a "|" the whole text is the name and there are no patterns. Empty pieces, as in
// "a|;*.png;", are skipped.
FileFilter ParseFileFilter(std::string_view filter) {
  FileFilter result;
  const size_t bar = filter.find('|');
  result.name = std::string(filter.substr(0, bar));
  if (bar == std::string_view::npos) return result;
  std::string_view patterns = filter.substr(bar + 1);
  while (!patterns.empty()) {
    const size_t semicolon = patterns.find(';');
    const std::string_view pattern = patterns.substr(0, semicolon);
    if (!pattern.empty()) result.patterns.emplace_back(pattern);
    if (semicolon == std::string_view::npos) break;
    patterns.remove_prefix(semicolon + 1);
  }
  return result;
}

// When no "%1" remains, found is npos and substr clamps to the end, so the tail is appended and
// the loop ends. The search resumes past the inserted value, so a "%1" inside value is never
// replaced.
std::string ReplacePlaceholder(std::string_view text, std::string_view value) {
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t found = text.find("%1", start);
    result += text.substr(start, found - start);
    if (found == std::string_view::npos) break;
    result += value;
    start = found + 2;
  }
  return result;
}

std::string ProgressSlotText(int slot) { return "Upload Slot " + std::to_string(slot); }

// Clamps, then truncates: 99.9 gives "99%", 150 gives "100%", and -5 gives "0%".
std::string ProgressPercentText(double percent) {
  const int whole = static_cast<int>(std::clamp(percent, 0.0, 100.0));
  return std::to_string(whole) + "%";
}

// ---------------------------------------------------------------------------------------
// Pictures

LoadedPicture LoadUploadPicture(const std::string& path) {
  LoadedPicture result;
  int width = 0;
  int height = 0;
  // Only the header is read here: a file that claims a huge picture is refused before
  // anything is decoded or reserved.
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) == nullptr) return result;
  // The header's size is checked before any decoding, so an oversized file costs no decode or
  // allocation.
  if (width > kMaxUploadWidth || height > kMaxUploadHeight) {
    result.status = PictureLoadStatus::TooLarge;
    return result;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  // Only 8-bit RGB pixbufs are accepted; anything else counts as Unreadable.
  if (pixbuf == nullptr || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return result;
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  // Some formats tell their size only while decoding.
  if (width > kMaxUploadWidth || height > kMaxUploadHeight) {
    result.status = PictureLoadStatus::TooLarge;
    return result;
  }
  if (width < 1 || height < 1) return result;

  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Guards the per-pixel reads below, which use in[0..2] and in[3] when there is alpha.
  if (channels < (alpha ? 4 : 3)) return result;
  // Rows can be padded, so each row starts at y times the rowstride, not at y times width times
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);

  RgbImage& image = result.image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 3);
  uint8_t* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    const guchar* in = rows + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, in += channels, out += 3) {
      // Each channel is blended onto black as c*a/255, rounded to nearest. Example: c = 255 and a
      // = 128 gives (32640 + 127) / 255 = 128; with a = 255 the channel is left exactly unchanged.
      const unsigned a = alpha ? in[3] : 255u;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((in[c] * a + 127u) / 255u);
    }
  }
  result.status = PictureLoadStatus::Loaded;
  return result;
}

// Rejects an image whose buffer does not hold exactly width times height RGB triples before
// handing it to the encoder.
std::vector<uint8_t> EncodeJpegHighestQuality(const RgbImage& image) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return {};
  }
  JpegEncoder encoder;
  // The row stride is width*3 because the pixels are packed without padding. An encoder failure
  // becomes an empty vector, which callers treat as "can't read".
  return encoder
      .Encode(image.pixels.data(), image.width, image.height, static_cast<size_t>(image.width) * 3,
              PixelFormat::Rgb, 100, ChromaSampling::Full, DctMethod::Accurate)
      .value_or(std::vector<uint8_t>{});
}

bool FileHasContent(const std::string& path) {
  struct stat info {};
  // A missing path, a directory or a zero-byte file all give false.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// ---------------------------------------------------------------------------------------
// The media upload window

const UploadSlot& UploadWindowModel::Selected() const { return kSlots[selected_]; }

void UploadWindowModel::SelectSlot(size_t index) {
  // An out-of-range index is ignored and the previous selection kept.
  if (index < std::size(kSlots)) selected_ = index;
}

void UploadWindowModel::FileChosen(std::string path) {
  file_ = std::move(path);
  // An empty path (the dialog was cancelled) disables the upload button.
  uploadEnabled_ = !file_.empty();
}

// Both gadgets are disabled while the question is open. Yes ends the window with a reset; anything
// else re-enables only the slot chooser, so uploading needs a file chosen again.
void UploadWindowModel::ResetPressed() {
  selectEnabled_ = false;
  uploadEnabled_ = false;
  const int answer = session_.Ui().ShowMessageBox(
      ProgramTitle(session_.Text(TextSection::Text, "MU_Window_Clean")),
      ReplacePlaceholder(session_.Text(TextSection::Message, "MU_Clear_Really"), Selected().text),
      kBoxYesNo | kBoxWarning);
  if (answer == kBoxAnswerYes) {
    Finish({UploadWindowResult::Action::Reset, Selected().number, {}});
    return;
  }
  selectEnabled_ = true;
}

// Without a file a warning is shown and the window stays open. Answering No forgets the file and
// ends the window with an empty (None) result.
void UploadWindowModel::UploadPressed() {
  if (file_.empty()) {
    session_.ErrorBox(kNoUploadFileText, kBoxWarning);
    return;
  }
  const int answer = session_.Ui().ShowMessageBox(
      ProgramTitle(session_.Text(TextSection::Text, "MU_Window")),
      ReplacePlaceholder(session_.Text(TextSection::Message, "MU_Upload_Really"), Selected().text),
      kBoxYesNo | kBoxWarning);
  if (answer == kBoxAnswerYes) {
    Finish({UploadWindowResult::Action::Upload, Selected().number, file_});
    return;
  }
  file_.clear();
  Finish({});
}

void UploadWindowModel::Closed() { Finish({}); }

void UploadWindowModel::Finish(UploadWindowResult result) {
  result_ = std::move(result);
  finished_ = true;
}

// ---------------------------------------------------------------------------------------
// The upload steps

AnnounceResult Uploader::Announce(ControllerSession& session, int slot, const std::string& path) {
  // Dropping first means that a failed announcement leaves nothing pending.
  Drop();
  LoadedPicture picture = LoadUploadPicture(path);
  // A picture that is too large gets no box here; RunMediaUpload shows the over-4K message.
  if (picture.status == PictureLoadStatus::TooLarge) return AnnounceResult::TooLarge;
  std::vector<uint8_t> jpeg;
  // An unreadable file leaves jpeg empty, which leads to the same error as an encoding failure.
  if (picture.status == PictureLoadStatus::Loaded) jpeg = EncodeJpegHighestQuality(picture.image);
  if (jpeg.empty()) {
    session.ErrorBox(kCantReadImageText, kBoxError);
    return AnnounceResult::Failed;
  }
  // The announced size is that of the encoded JPEG, not of the file.
  const int64_t size = static_cast<int64_t>(jpeg.size());
  // The upload is stored before sending, and a failed send drops it again.
  pending_ = PendingUpload{slot, path, std::move(jpeg), 0};
  if (!session.Send(message::UploadAnnounce(slot, size))) {
    Drop();
    return AnnounceResult::Failed;
  }
  return AnnounceResult::Announced;
}

bool Uploader::SendData(ControllerSession& session) {
  // Returns false without sending anything, so the start line and bytes go out only for an upload
  // this object announced.
  if (!pending_) return false;  // nothing of ours is waiting for these bytes
  std::this_thread::sleep_for(kUploadStartPause);
  session.Send(message::UploadStart(pending_->slot));
  std::this_thread::sleep_for(kUploadStartPause);

  const std::span<const uint8_t> bytes = pending_->jpeg;
  size_t sent = 0;
  // Up to 1000 bytes go out in one write; a negative result counts as 0 bytes sent.
  if (bytes.size() <= kSingleWriteLimit) {
    const ssize_t written = session.SendBytes(bytes);
    sent = written > 0 ? static_cast<size_t>(written) : 0;
  } else {
    UploadProgress progress;
    // The writer thread sends the pieces while Run blocks the main thread showing the progress.
    // The thread holds session and progress by reference, and join keeps both alive until it has
    // ended.
    std::thread writer([&session, &progress, bytes] {
      WriteUploadBytes(bytes, progress, [&session](std::span<const uint8_t> piece) {
        return session.SendBytes(piece);
      });
    });
    const bool shown = progressView_.Run(pending_->slot, progress);
    // If the window cannot open, an error is shown but the writer keeps going; join still waits
    // for it.
    if (!shown) {
      session.Ui().ShowMessageBox(kProgressErrorTitle, kCantCreateProgressWindowText, kBoxError);
    }
    writer.join();
    sent = progress.bytesSent.load();
    // With every byte out the window stays open for the server's answer.
    progressShown_ = shown && sent == bytes.size();
  }
  // The count is stored so that Complete can tell whether every byte went out.
  pending_->sent = sent;
  return sent == bytes.size();
}

// Success needs a non-empty encoding that was fully sent. The exchange closes the window at most
// once, and the pending upload is released either way.
bool Uploader::Complete() {
  const bool everyByte =
      pending_ && !pending_->jpeg.empty() && pending_->sent == pending_->jpeg.size();
  if (everyByte && std::exchange(progressShown_, false)) progressView_.ShowOutcome(true);
  Drop();
  return everyByte;
}

void Uploader::Fail(ControllerSession& session) {
  // A refusal when nothing of ours is pending (a time-out has already said it) says nothing
  // more.
  if (!pending_) return;
  // The exchange clears the flag before Drop, which would reset it anyway, so the flag's value is
  // read first.
  const bool inWindow = std::exchange(progressShown_, false);
  Drop();
  // If the progress window could show the failure, no box is added; otherwise a box says it.
  if (inWindow && progressView_.ShowOutcome(false)) return;
  session.ErrorBox(kUploadFailedText, kBoxError);
}

// ---------------------------------------------------------------------------------------
// The dialog loop

void RunMediaUpload(ControllerSession& session, UploadWindowView& window, Uploader& uploader) {
  while (true) {
    const std::optional<UploadWindowResult> result = window.Run(session);
    // A window that cannot open shows an error and ends the loop.
    if (!result) {
      session.ErrorBox(kCantCreateUploadWindowText, kBoxError);
      break;
    }
    if (result->action == UploadWindowResult::Action::None) break;
    if (result->action == UploadWindowResult::Action::Reset) {
      // After a reset the window opens again for further work.
      session.Send(message::SlotReset(result->slot));
      continue;
    }
    if (!FileHasContent(result->path)) {
      // Gone or empty since it was chosen: say so, and let the operator choose again.
      session.ErrorBox(kCantReadImageText, kBoxError);
      continue;
    }
    // A picture that is too large shows the message, marks the dialog as ended and reopens the
    // window. A Failed or Announced result leaves the loop.
    if (uploader.Announce(session, result->slot, result->path) == AnnounceResult::TooLarge) {
      session.ErrorBox(session.Text(TextSection::Message, "MU_Error_over4k"), kBoxError);
      session.Upload().DialogEnded();
      continue;
    }
    break;
  }
  // Every way out of the loop reaches this call, so the timers run again when it ends.
  session.Upload().DialogEnded();
}
