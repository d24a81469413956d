#include "server/preview.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

FrameView ViewOfSurface(cairo_surface_t* surface) {
  if (surface == nullptr || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return {};
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return {};
  cairo_surface_flush(surface);
  return FrameView{cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                   cairo_image_surface_get_height(surface),
                   cairo_image_surface_get_stride(surface)};
}

PreviewEncoder::PreviewEncoder() = default;

std::optional<std::vector<uint8_t>> PreviewEncoder::Encode(const FrameView& frame) {
  if (!Shrink(frame)) return std::nullopt;
  return EncodeShrunk();
}

bool PreviewEncoder::Shrink(const FrameView& frame) {
  small_.pixels.clear();
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0) return false;
  DownscaleFrame(frame, kPreviewWidth, kPreviewHeight, small_, scratch_);
  return true;
}

std::optional<std::vector<uint8_t>> PreviewEncoder::EncodeShrunk() {
  if (small_.pixels.empty()) return std::nullopt;
  return encoder_.Encode(reinterpret_cast<const uint8_t*>(small_.pixels.data()), small_.width,
                         small_.height, static_cast<size_t>(small_.width) * 4,
                         PixelFormat::Rgb24Words, kPreviewQuality, ChromaSampling::Half);
}

namespace {

// The store's side of MakePreview: the preview (or the failure to make one) replaces the
// last one.
PreviewOutcome PublishPreview(std::optional<std::vector<uint8_t>> jpeg, PreviewStore& store) {
  PreviewOutcome outcome;
  {
    const std::lock_guard<std::mutex> lock(store.lock);
    // The newest frame always replaces the preview: a controller that was offered the older
    // one keeps its own reference to those bytes until it has fetched them, so replacing it
    // here never changes what an offer promised. Published before `held` is set, so a
    // sender that sees `held` finds this preview.
    if (jpeg) {
      store.jpeg = std::make_shared<const std::vector<uint8_t>>(std::move(*jpeg));
      store.generation.fetch_add(1);
      outcome = PreviewOutcome::Made;
    } else {
      store.jpeg.reset();
      outcome = PreviewOutcome::Failed;
    }
    store.held.store(1);
  }
  store.sent.store(0);
  return outcome;
}

}  // namespace

PreviewOutcome MakePreview(const FrameView& frame, PreviewStore& store, PreviewEncoder& encoder) {
  if (frame.data == nullptr) {
    store.sent.store(0);
    return PreviewOutcome::NoFrame;
  }
  return PublishPreview(encoder.Encode(frame), store);
}

PreviewWorker::PreviewWorker(PreviewStore& store, std::function<void()> published)
    : store_(store), published_(std::move(published)), thread_([this] { Run(); }) {
  // Encoding is background work beside the main loop, which answers the network. Woken as
  // an ordinary thread, the encoder would take the core from the loop that has just handed
  // it a frame and keep every reply waiting for the whole encoding; a batch thread never
  // preempts on waking and still gets its fair share of the processor. Where the policy
  // cannot be set, the thread stays as it is.
  const sched_param normal{};
  pthread_setschedparam(thread_.native_handle(), SCHED_BATCH, &normal);
}

PreviewWorker::~PreviewWorker() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    hasPending_ = false;
  }
  wake_.notify_all();
  thread_.join();
}

void PreviewWorker::Submit(cairo_surface_t* frame) {
  const FrameView view = ViewOfSurface(frame);
  if (view.data == nullptr) {
    // Nothing to encode: the frame only marks the last preview as no longer the newest.
    store_.sent.store(0);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pendingView_ = view;
    hasPending_ = true;
  }
  wake_.notify_one();
}

void PreviewWorker::TakeBack() {
  std::unique_lock<std::mutex> lock(mutex_);
  hasPending_ = false;
  returned_.wait(lock, [this] { return !reading_; });
  if (!busy_) idle_.notify_all();
}

void PreviewWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !hasPending_ && !busy_; });
}

void PreviewWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || hasPending_; });
    if (stopping_) break;
    const FrameView view = pendingView_;
    hasPending_ = false;
    busy_ = true;
    reading_ = true;
    lock.unlock();
    // Only the shrinking reads the lent frame; the main loop may draw again once it is done.
    const bool shrunk = encoder_.Shrink(view);
    lock.lock();
    reading_ = false;
    returned_.notify_all();
    lock.unlock();
    PublishPreview(shrunk ? encoder_.EncodeShrunk() : std::nullopt, store_);
    if (published_) published_();
    lock.lock();
    busy_ = false;
    if (!hasPending_) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}
