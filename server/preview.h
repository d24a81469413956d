#pragma once
// The small JPEG preview of the displayed frame that controllers fetch: a smooth 490 x 276
// downscale encoded at quality 50, made off the main thread and handed to the senders
// through the preview store.
#include <cairo.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/command_code.h"  // the preview's size
#include "server/display_state.h"

inline constexpr int kPreviewQuality = 50;

// Pixels of a frame in cairo's RGB24 layout (one native-endian 32-bit word per pixel,
// 0x00RRGGBB). Borrowed: the owner keeps them unchanged while the view is in use.
struct FrameView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// The pixels of an RGB24 image surface, flushed so that they hold everything drawn.
FrameView ViewOfSurface(cairo_surface_t* surface);

// A picture in the same RGB24 layout, rows packed without padding.
struct SmallPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// Resizes the frame to width x height with smoothing: halves it with 2 x 2 box averages
// while it is at least twice the target size, then samples bilinearly. `scratch` keeps the
// halved pictures between calls, so repeated calls allocate nothing.
void DownscaleFrame(const FrameView& frame, int width, int height, SmallPicture& out,
                    std::vector<uint32_t>& scratch);

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandlePtr = std::unique_ptr<void, TjDeleter>;

// Turns frames into preview JPEGs. Holds a compressor and scratch buffers, so one encoder
// serves one thread at a time.
class PreviewEncoder {
 public:
  PreviewEncoder();
  // The frame as a 490 x 276 JPEG of quality 50; nothing when the frame is empty or the
  // encoder failed.
  std::optional<std::vector<uint8_t>> Encode(const FrameView& frame);
  // Encode in its two steps: Shrink is the only one that reads the frame (false when there
  // is nothing to read); EncodeShrunk turns what the last Shrink made into the JPEG.
  bool Shrink(const FrameView& frame);
  std::optional<std::vector<uint8_t>> EncodeShrunk();

 private:
  TjHandlePtr compressor_;
  SmallPicture small_;
  std::vector<uint32_t> scratch_;
};

enum class PreviewOutcome {
  Made,     // a new preview is in the store and held for the senders
  Failed,   // the preview could not be made; the store holds none, marked held
  NoFrame,  // there was no frame
};

// Makes the preview of one rendered frame and hands it over: the new preview replaces the
// old one and is held until a sender clears `held`; `sent` is cleared after every frame,
// whatever happened. Offers already made keep the bytes they offered. Safe beside senders reading the
// store on other threads.
PreviewOutcome MakePreview(const FrameView& frame, PreviewStore& store, PreviewEncoder& encoder);

// One thread that makes previews of the frames handed to it. The main loop lends it the
// frame just rendered, without a copy and without waiting for the encoding; before it
// draws into that frame again it takes the frame back. A frame lent while an older one
// still waits replaces it (the newest frame wins).
class PreviewWorker {
 public:
  explicit PreviewWorker(PreviewStore& store);
  // Lets the frame being encoded finish, drops one still waiting, and joins the thread.
  ~PreviewWorker();
  PreviewWorker(const PreviewWorker&) = delete;
  PreviewWorker& operator=(const PreviewWorker&) = delete;

  // Main thread: lends the frame just rendered. Its pixels must stay as they are, and the
  // surface alive, until TakeBack or the destructor has returned. Null counts as a frame
  // without pixels (only `sent` is cleared).
  void Submit(cairo_surface_t* frame);
  // Main thread: ends the loan of the last frame submitted. A frame the thread has not
  // started on is withdrawn (a newer one is about to come); one it is reading is waited
  // for, which takes at most one Shrink.
  void TakeBack();
  // Waits until every frame handed over so far has been dealt with.
  void WaitIdle();

 private:
  void Run();

  PreviewStore& store_;
  PreviewEncoder encoder_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable returned_;  // the thread has stopped reading a lent frame
  FrameView pendingView_;             // guarded by mutex_; the pixels of the lent frame
  bool hasPending_ = false;           // guarded by mutex_
  bool reading_ = false;              // guarded by mutex_: the thread reads a lent frame
  bool busy_ = false;                 // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_

  std::thread thread_;  // last: starts after everything above exists
};
