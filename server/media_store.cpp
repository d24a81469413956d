#include "server/media_store.h"

#include <glib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "base/atomic_file.h"
#include "protocol/replies.h"

namespace {

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

}  // namespace

// ---- UploadReceiver ----

std::string UploadReceiver::Announce(int64_t slot, int64_t size) {
  DropPending();
  if (size <= 0 || size > kMaxUploadBytes) return std::string(kUploadFailedReply);
  expected_ = static_cast<size_t>(size);
  slot_ = static_cast<uint8_t>(slot);
  return UploadReadyReply(size);
}

bool UploadReceiver::StartBytes(int64_t slot) {
  if (expected_ > 0 && !receiving_ && static_cast<uint8_t>(slot) == slot_) {
    receiving_ = true;
    received_ = 0;
    lastByteMs_ = clock_.NowMs();
  }
  return receiving_;
}

size_t UploadReceiver::Feed(std::span<const uint8_t> data) {
  if (!receiving_ || data.empty()) return 0;
  const size_t take = std::min(data.size(), expected_ - received_);
  if (buffer_.capacity() < received_ + take) {
    // Doubling keeps the copies few; the announced size caps it.
    buffer_.reserve(std::min(expected_, std::max(received_ + take, 2 * buffer_.capacity())));
  }
  buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
  received_ += take;
  const int64_t now = clock_.NowMs();
  lastByteMs_ = now;
  if (received_ == expected_) {
    // An earlier upload still waiting for its reply is answered at once, so no more than
    // this one waits.
    for (Finished& earlier : finished_) earlier.dueMs = now;
    finished_.push_back({now + kReplyDelayMs, {slot_, std::move(buffer_)}});
    buffer_ = {};
    DropPending();
  }
  return take;
}

std::vector<UploadEvent> UploadReceiver::Poll() {
  std::vector<UploadEvent> events;
  const int64_t now = clock_.NowMs();
  while (!finished_.empty() && finished_.front().dueMs <= now) {
    events.push_back({UploadEvent::Kind::Completed, std::move(finished_.front().upload)});
    finished_.pop_front();
  }
  if (receiving_ && now - lastByteMs_ >= kSilenceLimitMs) {
    DropPending();
    events.push_back({UploadEvent::Kind::Failed, {}});
  }
  return events;
}

std::optional<int64_t> UploadReceiver::NextDueMs() const {
  std::optional<int64_t> due;
  if (!finished_.empty()) due = finished_.front().dueMs;
  if (receiving_) {
    const int64_t silence = lastByteMs_ + kSilenceLimitMs;
    due = due ? std::min(*due, silence) : silence;
  }
  return due;
}

std::vector<CompletedUpload> UploadReceiver::Close() {
  DropPending();
  std::vector<CompletedUpload> done;
  for (Finished& f : finished_) done.push_back(std::move(f.upload));
  finished_.clear();
  return done;
}

void UploadReceiver::DropPending() {
  std::vector<uint8_t>().swap(buffer_);  // frees the memory, not just the contents
  expected_ = 0;
  slot_ = 0;
  received_ = 0;
  receiving_ = false;
}

// ---- JPEG and files ----

std::vector<uint8_t> ReencodeJpegHighestQuality(std::span<const uint8_t> jpeg) {
  if (jpeg.empty()) return {};
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return {};
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  auto* source = const_cast<unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(decoder.get(), source, static_cast<unsigned long>(jpeg.size()), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return {};
  }
  // A small file can claim an enormous picture; the display refuses such pictures anyway.
  if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return {};
  }

  std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  if (tjDecompress2(decoder.get(), source, static_cast<unsigned long>(jpeg.size()), pixels.data(),
                    width, 0, height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) {
    // A warning (for example a truncated file) still yields a picture; only errors fail.
    if (tjGetErrorCode(decoder.get()) != TJERR_WARNING) return {};
  }

  TjHandle encoder(tjInitCompress());
  if (!encoder) return {};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const int status = tjCompress2(encoder.get(), pixels.data(), width, 0, height, TJPF_RGB, &out,
                                 &outSize, TJSAMP_444, 100, TJFLAG_ACCURATEDCT);
  TjBuffer owned(out);
  if (status != 0 || !out || outSize == 0) return {};
  return std::vector<uint8_t>(out, out + outSize);
}

// ---- MediaStore ----

MediaStore::MediaStore(std::string dataDir, PictureSources sources, MediaStoreHooks hooks)
    : dataDir_(std::move(dataDir)), sources_(std::move(sources)), hooks_(std::move(hooks)) {}

void MediaStore::Reload() {
  if (!hooks_.loadPictures) return;
  const LoadPicturesResult result = hooks_.loadPictures(sources_);
  if (!hooks_.reportError) return;
  if (result.logoFailed) hooks_.reportError(kLogoLoadError);
  if (result.blankFailed) hooks_.reportError(kBlankLoadError);
}

bool MediaStore::SavePicture(const std::vector<uint8_t>& jpeg, const std::string& path) {
  g_mkdir_with_parents(dataDir_.c_str(), 0700);
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (WriteFileAtomically(path, bytes)) return true;
  if (hooks_.reportError) hooks_.reportError("ERROR: Can't save picture file " + path);
  return false;
}

std::string MediaStore::FinishUpload(const CompletedUpload& upload) {
  bool saveFailed = false;
  if (upload.slot == 1 || upload.slot == 2) {
    const std::vector<uint8_t> jpeg = ReencodeJpegHighestQuality(upload.bytes);
    if (!jpeg.empty()) {
      const std::string path = dataDir_ + "/" + (upload.slot == 1 ? "startup.jpg" : "blank.jpg");
      if (SavePicture(jpeg, path)) {
        (upload.slot == 1 ? sources_.defaultLogo : sources_.blankFile) = path;
        if (hooks_.settingsChanged) hooks_.settingsChanged(sources_);
      } else {
        saveFailed = true;
      }
    }
    Reload();
  }
  if (hooks_.writeConfig) hooks_.writeConfig();
  if (saveFailed) return std::string(kUploadFailedReply);
  return UploadDoneReply(static_cast<int64_t>(upload.bytes.size()), upload.slot);
}

void MediaStore::ResetSlot(int64_t slot) {
  const uint8_t which = static_cast<uint8_t>(slot);
  if (which == 1) sources_.defaultLogo.clear();
  if (which == 2) sources_.blankFile.clear();
  if ((which == 1 || which == 2) && hooks_.settingsChanged) hooks_.settingsChanged(sources_);
  Reload();
}
