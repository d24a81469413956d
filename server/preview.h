#pragma once
// The small JPEG preview of the displayed frame that controllers fetch: a smooth 490 x 276
// downscale encoded at quality 50, made off the main thread and handed to the senders
// through the preview store.
#include <cairo.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "protocol/command_code.h"  // the preview's size
#include "codec/jpeg.h"
#include "codec/scale.h"
#include "server/display_state.h"

inline constexpr int kPreviewQuality = 50;

// The pixels of an RGB24 image surface, flushed so that they hold everything drawn.
FrameView ViewOfSurface(cairo_surface_t* surface);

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
  JpegEncoder encoder_;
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
  // published, when given, is called on the worker's thread after each new preview is in
  // the store.
  explicit PreviewWorker(PreviewStore& store, std::function<void()> published = {});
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
  std::function<void()> published_;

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
