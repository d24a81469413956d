#pragma once
// Picture uploads from controllers and the stored logo and blank pictures.
//
// An upload belongs to the command connection that announced it: each connection has its own
// UploadReceiver, takes raw bytes only from that connection, and is read as the bytes arrive,
// so the display and the other controllers carry on meanwhile. The MediaStore keeps the
// pictures that outlive the server (slot 1 "startup.jpg", slot 2 "blank.jpg").
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "server/pictures.h"

// A picture whose bytes have all arrived.
struct CompletedUpload {
  uint8_t slot = 0;
  std::vector<uint8_t> bytes;
};

// What an UploadReceiver has to report at the current time.
struct UploadEvent {
  enum class Kind { Failed, Completed };
  Kind kind = Kind::Failed;
  CompletedUpload upload;  // for Completed
};

// The pending upload of one command connection.
//
// empty --Announce(size ok)--> announced --StartBytes(same slot)--> receiving
// receiving --all bytes--> completed (reported 50 ms later) and empty again
// receiving --2 s without a byte--> failed ("250#0") and empty
// Announce with a bad size drops whatever is pending.
class UploadReceiver {
 public:
  static constexpr int64_t kMaxUploadBytes = 64 * 1024 * 1024;
  static constexpr int64_t kReplyDelayMs = 50;
  static constexpr int64_t kSilenceLimitMs = 2000;

  explicit UploadReceiver(const Clock& clock) : clock_(clock) {}
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // "250#1#" slot "#" size. A size from 1 byte to kMaxUploadBytes replaces whatever is
  // pending by an upload of exactly that size and answers "250#2#" + size; any other size
  // drops the pending upload and answers "250#0". Memory is taken as the bytes arrive, never
  // more than the announced size: an announcement alone holds nothing, so peers that only
  // announce cannot make the server hold their sizes.
  std::string Announce(int64_t slot, int64_t size);

  // "250#3#" slot. Starts taking raw bytes when the slot (cut to 8 bits) is the announced
  // one; otherwise nothing happens. Returns whether bytes are now awaited.
  bool StartBytes(int64_t slot);

  // True while the connection's data are the raw bytes of the upload.
  bool AwaitingBytes() const { return receiving_; }

  // Takes as many of the bytes as the upload still needs and returns how many it took; the
  // rest of the data are command lines again.
  size_t Feed(std::span<const uint8_t> data);

  // What has become due by now: uploads whose reply delay has passed, an upload that has
  // been silent for too long. Call after Feed and whenever NextDueMs passes.
  std::vector<UploadEvent> Poll();

  // The clock time at which Poll next has something to do, if any.
  std::optional<int64_t> NextDueMs() const;

  // The connection has closed: an unfinished upload is dropped and its buffer freed. Uploads
  // that were complete but not yet answered are handed back so they can still be stored.
  std::vector<CompletedUpload> Close();

  // Bytes of memory held for the pending upload's bytes.
  size_t HeldBytes() const { return buffer_.capacity(); }

 private:
  struct Finished {
    int64_t dueMs;
    CompletedUpload upload;
  };
  void DropPending();

  const Clock& clock_;
  uint8_t slot_ = 0;
  size_t expected_ = 0;          // announced size; 0 when nothing is pending
  std::vector<uint8_t> buffer_;  // the bytes received so far
  size_t received_ = 0;
  bool receiving_ = false;
  int64_t lastByteMs_ = 0;
  std::deque<Finished> finished_;
};

// What the media store needs from the rest of the server.
struct MediaStoreHooks {
  // (Re)builds the standing pictures from the sources; normally LoadPictures at frame size.
  std::function<LoadPicturesResult(const PictureSources&)> loadPictures;
  // The settings `defaultlogo` / `blankfile` changed; copy them into the configuration.
  std::function<void(const PictureSources&)> settingsChanged;
  // Write the configuration file (after every completed upload).
  std::function<void()> writeConfig;
  // Report a failure to the operator (log line and error box).
  std::function<void(std::string_view)> reportError;
};

// The stored pictures of slots 1 and 2 and their settings.
class MediaStore {
 public:
  // dataDir is where "startup.jpg" and "blank.jpg" are kept; sources are the settings read
  // from the configuration.
  MediaStore(std::string dataDir, PictureSources sources, MediaStoreHooks hooks);

  const PictureSources& sources() const { return sources_; }

  // Loads the standing pictures from the current settings and reports the ones that could
  // not be loaded.
  void Reload();

  // Stores a completed upload and returns the reply for its connection. Slots 1 and 2 are
  // decoded and saved as JPEG at the highest quality; the setting changes only once the file
  // is complete. Bytes that do not decode store nothing. Pictures are reloaded and the
  // configuration written whatever the slot. A save that fails is reported and answered
  // "250#0"; the old picture and setting stay.
  std::string FinishUpload(const CompletedUpload& upload);

  // "250#10#" slot: slot 1 goes back to the built-in logo, slot 2 to the black blank picture;
  // other slots change nothing. The pictures are reloaded; the configuration is not written.
  void ResetSlot(int64_t slot);

 private:
  bool SavePicture(const std::vector<uint8_t>& jpeg, const std::string& path);

  std::string dataDir_;
  PictureSources sources_;
  MediaStoreHooks hooks_;
};

// Decodes a JPEG and encodes it again at the highest quality. Empty when the bytes are not a
// JPEG that can be decoded (or would decode to an unreasonably large picture).
std::vector<uint8_t> ReencodeJpegHighestQuality(std::span<const uint8_t> jpeg);
