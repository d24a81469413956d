/*
 * Carries one connection's picture upload from announcement to complete bytes, and stores complete
 * uploads of slots 1 and 2 as pictures. UploadReceiver is a clock-driven state machine: Announce
 * records a size, StartBytes takes that size from the shared budget, Feed copies bytes into a
 * growing buffer and queues a full upload to be reported kReplyDelayMs later, and Poll reports due
 * completions, timeouts and failures. MediaStore hands a completed upload to background jobs that
 * decode, re-encode and write a temporary file. Back on the loop it commits the file, changes the
 * setting and saves the configuration, and undoes both when that save fails. Replies go through
 * the `reply` callback, some only once saveConfig has reported.
 */
#include "server/media_store.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "base/atomic_file.h"
#include "protocol/replies.h"


// ---- UploadReceiver ----

std::string UploadReceiver::Announce(int64_t slot, int64_t size) {
  // Whatever was pending, with its budget share, is let go before the size is checked, so a
  // refused size also leaves nothing pending.
  DropPending();
  // A refused size leaves expected_ at 0, so a following StartBytes does nothing. An accepted size
  // reserves no memory.
  if (size <= 0 || size > kMaxUploadBytes) return std::string(kUploadFailedReply);
  expected_ = static_cast<size_t>(size);
  // The slot is cut to 8 bits, so 257 is stored as 1 and StartBytes(1) matches it.
  slot_ = static_cast<uint8_t>(slot);
  return UploadReadyReply(size);
}

bool UploadReceiver::StartBytes(int64_t slot) {
  // A StartBytes while already receiving only returns true. expected_ of 0 means nothing is
  // announced: never announced, completed or dropped.
  if (expected_ > 0 && !receiving_ && static_cast<uint8_t>(slot) == slot_) {
    // The whole announced size is taken at the start, not as bytes arrive. With a budget of 3000
    // already holding 2000 + 1000, another 10 fails here and is reported at the next Poll.
    if (budget_ && !budget_->Take(expected_)) {
      DropPending();
      failedNow_ = true;
      return false;
    }
    // Lets DropPending give back exactly this share, and only once.
    budgetTaken_ = budget_ != nullptr;
    receiving_ = true;
    received_ = 0;
    // Both deadlines count from here, so the wait between Announce and StartBytes is free.
    startMs_ = lastByteMs_ = clock_.NowMs();
  }
  return receiving_;
}

size_t UploadReceiver::Feed(std::span<const uint8_t> data) {
  if (!receiving_ || data.empty()) return 0;
  // Never more than the announced size: announced 3 and offered 5 takes 3, and the caller reads
  // the other 2 as command lines.
  const size_t take = std::min(data.size(), expected_ - received_);
  try {
    // Fed byte by byte toward 1500, the requested capacity goes 1, 2, 4, … 1024, then min(1500,
    // 2048) = 1500.
    if (buffer_.capacity() < received_ + take) {
      // Doubling keeps the copies few; the announced size caps it.
      buffer_.reserve(std::min(expected_, std::max(received_ + take, 2 * buffer_.capacity())));
    }
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
  } catch (const std::bad_alloc&) {
    // The bytes this piece carried are dropped with the upload.
    DropPending();
    // Reported at the next Poll. The piece counts as taken, so its bytes are not read as command
    // lines.
    failedNow_ = true;
    return take;
  }
  // Counted only after the copy succeeded.
  received_ += take;
  const int64_t now = clock_.NowMs();
  // Each piece resets the silence timer but not startMs_, so a slow trickle still meets the
  // whole-upload limit.
  lastByteMs_ = now;
  if (received_ == expected_) {
    // An earlier upload still waiting for its reply is answered at once, so no more than
    // this one waits.
    for (Finished& earlier : finished_) earlier.dueMs = now;
    // Because earlier entries are moved to `now`, the queue stays ordered by due time and Poll can
    // stop at the first entry not yet due.
    finished_.push_back({now + kReplyDelayMs, {slot_, std::move(buffer_)}});
    // The moved-from buffer is reset to a known empty state. DropPending then gives back the
    // budget share, because completed bytes no longer count against the budget.
    buffer_ = {};
    DropPending();
  }
  return take;
}

std::vector<UploadEvent> UploadReceiver::Poll() {
  std::vector<UploadEvent> events;
  const int64_t now = clock_.NowMs();
  // Only due entries from the front are taken. A completion that has not waited kReplyDelayMs
  // stays queued.
  while (!finished_.empty() && finished_.front().dueMs <= now) {
    events.push_back({UploadEvent::Kind::Completed, std::move(finished_.front().upload)});
    finished_.pop_front();
  }
  // The limits count as reached at equality: exactly 2000 ms without a byte fails.
  if (receiving_ &&
      (now - lastByteMs_ >= kSilenceLimitMs || now - startMs_ >= kWholeUploadLimitMs)) {
    DropPending();
    failedNow_ = true;
  }
  // The exchange clears the flag, so one failure gives one Failed event, placed after any
  // completions.
  if (std::exchange(failedNow_, false)) events.push_back({UploadEvent::Kind::Failed, {}});
  return events;
}

std::optional<int64_t> UploadReceiver::NextDueMs() const {
  std::optional<int64_t> due;
  if (!finished_.empty()) due = finished_.front().dueMs;
  if (receiving_) {
    // Example: last byte at 1000 and start at 0 gives min(3000, 60000) = 3000.
    const int64_t limit =
        std::min(lastByteMs_ + kSilenceLimitMs, startMs_ + kWholeUploadLimitMs);
    due = due ? std::min(*due, limit) : limit;
  }
  // A pending failure is due at once, ahead of any later deadline.
  if (failedNow_) due = clock_.NowMs();
  return due;
}

// Completed uploads are handed back even when their reply delay has not passed. Clearing the queue
// leaves NextDueMs empty.
std::vector<CompletedUpload> UploadReceiver::Close() {
  DropPending();
  std::vector<CompletedUpload> done;
  for (Finished& f : finished_) done.push_back(std::move(f.upload));
  finished_.clear();
  return done;
}

void UploadReceiver::DropPending() {
  // Gives back expected_ before it is zeroed below, so this order must stay.
  if (budgetTaken_) budget_->Give(expected_);
  budgetTaken_ = false;
  // Swapping with an empty vector drops the capacity too, so HeldBytes goes to 0.
  std::vector<uint8_t>().swap(buffer_);  // frees the memory, not just the contents
  expected_ = 0;
  slot_ = 0;
  received_ = 0;
  receiving_ = false;
}

// ---- MediaStore ----

struct MediaStore::Prepared {
  // NotPicture: the bytes are no JPEG. Refused: outside the decoding limits, or encoding failed.
  // SaveFailed: no temporary file could be written. Ready: the temporary file holds the picture.
  enum class Kind { NotPicture, Refused, SaveFailed, Ready };
  // A Prepared that nothing sets is answered as failed.
  Kind kind = Kind::Refused;
  uint8_t slot = 0;
  int64_t size = 0;
  std::string path;
  std::string temporary;
  std::string backup;  // the picture it replaces, while the configuration is saved
  SurfacePtr picture;
  // The setting before Commit changed it, so that Abandon can restore it.
  std::string oldSetting;
};

namespace {

// Worker thread: the upload decoded within the limits, reduced to the frame, encoded and
// written to a temporary file beside its place.
void PreparePicture(const std::shared_ptr<const std::vector<uint8_t>>& bytes,
                    const std::string& dataDir, MediaStore::Prepared& out);

// A second name for the file at `path`, under the temporary files' naming, so that a leftover
// is removed at the next start. Empty when there is no file or no second name could be made.
std::string KeepBackup(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A name that already exists leads to another random try. Any other link error, such as no file
  // at `path`, gives up with an empty name.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string name = path + std::string(kTemporarySuffix);
    // The "- 1" leaves out the closing NUL, and the upper bound is exclusive, so the index runs
    // over the 62 letters.
    for (int i = 0; i < 6; ++i) name += kLetters[g_random_int_range(0, sizeof kLetters - 1)];
    // A hard link keeps the old contents reachable under the second name after the new picture
    // replaces `path`.
    if (::link(path.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace

MediaStore::MediaStore(std::string dataDir, PictureSources sources, MediaStoreHooks hooks,
                       BackgroundJobs& jobs)
    : dataDir_(std::move(dataDir)),
      sources_(std::move(sources)),
      hooks_(std::move(hooks)),
      jobs_(jobs) {}

void MediaStore::FinishUpload(CompletedUpload upload, std::function<void(std::string)> reply) {
  const int64_t size = static_cast<int64_t>(upload.bytes.size());
  const uint8_t slot = upload.slot;
  // Other slots store nothing. Their reply waits for the configuration save: "250#4#" with size
  // and slot when it is saved, "250#0" when not.
  if (slot != 1 && slot != 2) {
    hooks_.saveConfig([reply, size, slot](bool saved) {
      reply(saved ? UploadDoneReply(size, slot) : std::string(kUploadFailedReply));
    });
    return;
  }
  // The worker fills `prepared`, and the Done closure it returns passes the filled object to
  // OnPrepared.
  auto prepared = std::make_shared<Prepared>();
  prepared->slot = slot;
  prepared->size = size;
  // Slot 1 is kept as startup.jpg and slot 2 as blank.jpg.
  prepared->path = dataDir_ + "/" + (slot == 1 ? "startup.jpg" : "blank.jpg");
  // The bytes are moved into a shared const vector, so the worker reads them without another copy.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(upload.bytes));
  // dataDir is copied into the closure, so the worker reads no member.
  jobs_.Post([this, prepared, bytes, dataDir = dataDir_, reply]() -> BackgroundJobs::Done {
    PreparePicture(bytes, dataDir, *prepared);
    return [this, prepared, reply] { OnPrepared(prepared, reply); };
  });
}

void MediaStore::OnPrepared(std::shared_ptr<Prepared> prepared,
                          std::function<void(std::string)> reply) {
  using Kind = Prepared::Kind;
  switch (prepared->kind) {
    case Kind::NotPicture: {
      // Acknowledged and nothing stored; the configuration is saved as after every upload.
      const int64_t size = prepared->size;
      const uint8_t slot = prepared->slot;
      hooks_.saveConfig([reply, size, slot](bool saved) {
        reply(saved ? UploadDoneReply(size, slot) : std::string(kUploadFailedReply));
      });
      return;
    }
    // No error is reported and no configuration is saved. The old picture and setting stay.
    case Kind::Refused:
      reply(std::string(kUploadFailedReply));
      return;
    // The path is named in the report. Nothing was committed, so nothing has to be undone.
    case Kind::SaveFailed:
      if (hooks_.reportError) hooks_.reportError("ERROR: Can't save picture file " + prepared->path);
      reply(std::string(kUploadFailedReply));
      return;
    case Kind::Ready:
      break;
  }
  Commit(prepared, reply);
}

// The picture goes into place first and the configuration naming it follows, so that
// whenever the program stops, the configuration names a complete picture. The picture it
// replaces is kept under a temporary name until the configuration is saved, and put back
// when that fails.
void MediaStore::Commit(std::shared_ptr<Prepared> prepared,
                        std::function<void(std::string)> reply) {
  jobs_.Post([this, prepared, reply]() -> BackgroundJobs::Done {
    // The backup is taken before the rename. Otherwise the old picture would be lost once the new
    // one replaces it.
    prepared->backup = KeepBackup(prepared->path);
    const bool committed = CommitTemporaryFile(prepared->temporary, prepared->path);
    // When nothing was committed, the backup link goes, so the old picture stays under its own
    // name only.
    if (!committed && !prepared->backup.empty()) ::unlink(prepared->backup.c_str());
    return [this, prepared, reply, committed] {
      if (!committed) {
        if (hooks_.reportError) {
          hooks_.reportError("ERROR: Can't save picture file " + prepared->path);
        }
        reply(std::string(kUploadFailedReply));
        return;
      }
      std::string& setting = prepared->slot == 1 ? sources_.defaultLogo : sources_.blankFile;
      // Keeps the old value for Abandon in case the save below fails.
      prepared->oldSetting = setting;
      // The setting names the new file before the save, so the saved configuration carries it.
      setting = prepared->path;
      // settingsChanged copies the new setting into the configuration before saveConfig writes it.
      if (hooks_.settingsChanged) hooks_.settingsChanged(sources_);
      hooks_.saveConfig([this, prepared, reply](bool saved) {
        if (!saved) {
          Abandon(prepared, reply);
          return;
        }
        // The old picture is dropped only after the configuration naming the new one is saved.
        if (!prepared->backup.empty()) {
          jobs_.Post([backup = prepared->backup]() -> BackgroundJobs::Done {
            ::unlink(backup.c_str());
            return {};
          });
        }
        // Shown only now, after the file and the configuration are both on disk. The surface is
        // moved out.
        if (hooks_.showPicture) hooks_.showPicture(prepared->slot, std::move(prepared->picture));
        reply(UploadDoneReply(prepared->size, prepared->slot));
      });
    };
  });
}

void MediaStore::Abandon(const std::shared_ptr<Prepared>& prepared,
                         const std::function<void(std::string)>& reply) {
  std::string& setting = prepared->slot == 1 ? sources_.defaultLogo : sources_.blankFile;
  // Puts back the setting from before Commit, and settingsChanged copies it into the configuration
  // again.
  setting = prepared->oldSetting;
  if (hooks_.settingsChanged) hooks_.settingsChanged(sources_);
  jobs_.Post([path = prepared->path, backup = prepared->backup]() -> BackgroundJobs::Done {
    // No backup means there was no old picture, so the new file is removed. Otherwise the backup
    // is renamed back over the new file.
    if (backup.empty()) {
      ::unlink(path.c_str());
    } else {
      ::rename(backup.c_str(), path.c_str());
    }
    return {};
  });
  // The reply comes before the file job has run, so a caller that checks the files must wait for
  // the jobs to end.
  reply(std::string(kUploadFailedReply));
}

void MediaStore::ResetSlot(int64_t slot) {
  // The slot is cut to 8 bits, so 258 resets slot 2.
  const uint8_t which = static_cast<uint8_t>(slot);
  if (which != 1 && which != 2) return;
  std::string& setting = which == 1 ? sources_.defaultLogo : sources_.blankFile;
  if (setting.empty()) return;  // already the built-in picture
  setting.clear();
  if (hooks_.settingsChanged) hooks_.settingsChanged(sources_);
  // A null picture asks for the built-in picture of that slot. The configuration is not saved
  // here.
  if (hooks_.showPicture) hooks_.showPicture(which, nullptr);
}

namespace {

void PreparePicture(const std::shared_ptr<const std::vector<uint8_t>>& bytes,
                    const std::string& dataDir, MediaStore::Prepared& out) {
  using Kind = MediaStore::Prepared::Kind;
  // Decoding is held to the picture limits and to kDecodeBudgetMs.
  const DecodeResult decoded = DecodeJpegWithin(bytes, PictureDecodeLimits(),
                                                PixelFormat::Rgb24Words, kDecodeBudgetMs);
  if (decoded.status == DecodeStatus::NotJpeg) {
    out.kind = Kind::NotPicture;
    return;
  }
  // Any status other than Decoded, such as truncated data or a size beyond the limits, is refused.
  if (decoded.status != DecodeStatus::Decoded) {
    out.kind = Kind::Refused;
    return;
  }
  // The picture is re-encoded at quality 100 with full chroma, which the tests read back as 4:4:4.
  const std::vector<uint8_t> jpeg = EncodeJpeg(decoded.image, 100, ChromaSampling::Full, DctMethod::Accurate);
  // The surface comes from the same decoded image and is shown once the commit is done.
  out.picture = SurfaceFromImage(decoded.image);
  if (jpeg.empty() || !out.picture) {
    out.kind = Kind::Refused;
    return;
  }
  // Its result is not checked. A directory that cannot be made shows up as a failed write below.
  g_mkdir_with_parents(dataDir.c_str(), 0700);
  // The temporary file is written beside `out.path`, so Commit can later move it into place.
  const std::optional<std::string> temporary = WriteTemporaryFile(
      out.path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  if (!temporary) {
    out.kind = Kind::SaveFailed;
    return;
  }
  out.temporary = *temporary;
  out.kind = Kind::Ready;
}

}  // namespace
