#pragma once
// Picture uploads from controllers and the stored logo and blank pictures.
//
// An upload belongs to the command connection that announced it: each connection has its own
// UploadReceiver, takes raw bytes only from that connection, and is read as the bytes arrive,
// so the display and the other controllers carry on meanwhile. The MediaStore keeps the
// pictures that outlive the server (slot 1 "startup.jpg", slot 2 "blank.jpg").
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "server/background_jobs.h"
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

// The memory all uploads of the server may hold at once while their bytes arrive. Main
// thread only.
class UploadBudget {
 public:
  explicit UploadBudget(size_t limitBytes) : limit_(limitBytes) {}
  // Takes `bytes` of the budget; false (and nothing taken) when they do not fit.
  bool Take(size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  void Give(size_t bytes) { used_ -= std::min(bytes, used_); }
  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

// The pending upload of one command connection.
//
// empty --Announce(size ok)--> announced --StartBytes(same slot)--> receiving
// receiving --all bytes--> completed (reported 50 ms later) and empty again
// receiving --2 s without a byte, or 60 s in all--> failed ("250#0") and empty
// StartBytes without room in the server's upload budget, or memory that cannot be had
// --> failed ("250#0") at once
// Announce with a bad size drops whatever is pending.
class UploadReceiver {
 public:
  static constexpr int64_t kMaxUploadBytes = 64 * 1024 * 1024;
  static constexpr int64_t kReplyDelayMs = 50;
  static constexpr int64_t kSilenceLimitMs = 2000;
  // A whole upload takes at most this long, however it trickles in.
  static constexpr int64_t kWholeUploadLimitMs = 60000;

  // `budget` (may be null: no limit) is shared by all uploads of the server and must
  // outlive the receiver.
  explicit UploadReceiver(const Clock& clock, UploadBudget* budget = nullptr)
      : clock_(clock), budget_(budget) {}
  ~UploadReceiver() { DropPending(); }
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // "250#1#" slot "#" size. A size from 1 byte to kMaxUploadBytes replaces whatever is
  // pending by an upload of exactly that size and answers "250#2#" + size; any other size
  // drops the pending upload and answers "250#0". Memory is taken as the bytes arrive, never
  // more than the announced size: an announcement alone holds nothing, so peers that only
  // announce cannot make the server hold their sizes.
  std::string Announce(int64_t slot, int64_t size);

  // "250#3#" slot. Starts taking raw bytes when the slot (cut to 8 bits) is the announced
  // one; otherwise nothing happens. Returns whether bytes are now awaited. The announced
  // size is taken from the budget here; without room the upload fails at once.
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
  UploadBudget* budget_;
  bool budgetTaken_ = false;
  bool failedNow_ = false;  // a failure to report at the next Poll
  int64_t startMs_ = 0;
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
  // Shows a picture as the logo (slot 1) or the blank picture (slot 2); null: the built-in
  // one of that slot.
  std::function<void(uint8_t slot, SurfacePtr picture)> showPicture;
  // The settings `defaultlogo` / `blankfile` changed; copy them into the configuration.
  std::function<void(const PictureSources&)> settingsChanged;
  // Saves the configuration as it is now, beside the loop; `done` learns whether it reached
  // the disk.
  std::function<void(std::function<void(bool saved)> done)> saveConfig;
  // Report a failure to the operator (log line and error box).
  std::function<void(std::string_view)> reportError;
};

// The stored pictures of slots 1 and 2 and their settings.
class MediaStore {
 public:
  // dataDir is where "startup.jpg" and "blank.jpg" are kept; sources are the settings read
  // from the configuration. Decoding and file writes run on `jobs`.
  MediaStore(std::string dataDir, PictureSources sources, MediaStoreHooks hooks,
             BackgroundJobs& jobs);
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  const PictureSources& sources() const { return sources_; }

  // Stores a completed upload and then calls `reply` (on the loop) with the reply for its
  // connection. Slots 1 and 2 are decoded beside the loop, reduced to the frame size and
  // saved as JPEG at the highest quality; the picture is answered "250#4", and shows, only
  // once it and the configuration naming it are both on disk. Bytes that are
  // no JPEG store nothing and are acknowledged; a picture refused by the decoding limits,
  // or a picture or configuration that cannot be saved, is answered "250#0" and leaves the
  // old picture and setting. Other slots store nothing; the configuration is saved all the
  // same and the reply follows it.
  void FinishUpload(CompletedUpload upload, std::function<void(std::string)> reply);

  // "250#10#" slot: slot 1 goes back to the built-in logo, slot 2 to the black blank picture;
  // other slots, and a slot already there, change nothing. The configuration is not written.
  void ResetSlot(int64_t slot);

  // A picture on its way to the disk (defined in the source file).
  struct Prepared;

 private:
  void OnPrepared(std::shared_ptr<Prepared> prepared, std::function<void(std::string)> reply);
  void Commit(std::shared_ptr<Prepared> prepared, std::function<void(std::string)> reply);
  void Abandon(const std::shared_ptr<Prepared>& prepared,
               const std::function<void(std::string)>& reply);

  std::string dataDir_;
  PictureSources sources_;
  MediaStoreHooks hooks_;
  BackgroundJobs& jobs_;
};
