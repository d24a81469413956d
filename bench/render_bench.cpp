// Frame rendering and preview making, each beside the floor measured in the same run: one
// plain full-frame fill plus one full-frame copy, the least any frame costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "server/fonts.h"
#include "server/preview.h"
#include "server/renderer.h"
#include "server/text_layout.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

// A picture with some structure in it, so that scaling and encoding do real work.
SurfacePtr Gradient(int width, int height) {
  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  const ContextPtr cr(cairo_create(picture.get()));
  cairo_pattern_t* pattern = cairo_pattern_create_linear(0, 0, width, height);
  cairo_pattern_add_color_stop_rgb(pattern, 0, 0.2, 0.4, 0.8);
  cairo_pattern_add_color_stop_rgb(pattern, 1, 0.9, 0.5, 0.1);
  cairo_set_source(cr.get(), pattern);
  cairo_paint(cr.get());
  cairo_pattern_destroy(pattern);
  return picture;
}

struct Setup {
  Fonts fonts = LoadFonts();
  Pictures pictures;
  DisplayState state{};
  CountdownState countdown;

  Setup() {
    pictures.logo = Gradient(1500, 844);
    pictures.blank = Gradient(kW, kH);
    pictures.black.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH));
    countdown.remainMinutes = 5;
  }
  RendererFonts RendererFontSet() const {
    return RendererFonts{fonts.small.get(), fonts.large.get(), fonts.huge.get()};
  }
};

void BM_Floor_FillAndCopy(benchmark::State& state) {
  const SurfacePtr frame(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH));
  const SurfacePtr copy(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH));
  const size_t bytes = static_cast<size_t>(cairo_image_surface_get_stride(frame.get())) * kH;
  int shade = 0;
  for (auto _ : state) {
    {
      const ContextPtr cr(cairo_create(frame.get()));
      cairo_set_source_rgb(cr.get(), (shade++ & 1) / 2.0, 0, 0);
      cairo_paint(cr.get());
    }
    cairo_surface_flush(frame.get());
    std::memcpy(cairo_image_surface_get_data(copy.get()),
                cairo_image_surface_get_data(frame.get()), bytes);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(copy.get()));
  }
}

enum Case {
  Text,
  ClockTime,
  ClockTimeDate,
  ClockOnBlank,
  Countdown,
  ImageStretched,
  ImageFrameSize,
  BlinkBlack,
  BlinkLastFrame,
  StartupPicture,
};

void BM_RenderFrame(benchmark::State& state) {
  Setup setup;
  Renderer renderer(kW, kH, setup.pictures, setup.RendererFontSet(), "192.168.10.20");
  DisplayState& s = setup.state;
  s.foreColor.Set("FFFFFF");
  s.backColor.Set("000033");
  switch (state.range(0)) {
    case Text:
      s.mode = DisplayMode::Text;
      s.text.Set("Welcome to the meeting room\nThe session starts at 10:30");
      state.SetLabel("Text, two lines");
      break;
    case ClockTime:
      s.mode = DisplayMode::Clock;
      s.text.Set("12:34:56");
      state.SetLabel("Clock, time");
      break;
    case ClockTimeDate:
      s.mode = DisplayMode::Clock;
      s.modeArg = 1;
      s.text.Set("12:34:56|01.02.2024");
      state.SetLabel("Clock, time and date");
      break;
    case ClockOnBlank:
      s.mode = DisplayMode::Clock;
      s.backColor.Set("");
      s.text.Set("12:34:56");
      state.SetLabel("Clock on the blank picture");
      break;
    case Countdown:
      s.mode = DisplayMode::Countdown;
      state.SetLabel("Countdown");
      break;
    case ImageStretched:
      s.mode = DisplayMode::Image;
      s.modeArg = 1;
      s.image = PictureId::Logo;
      state.SetLabel("Image, 1500x844 stretched");
      break;
    case ImageFrameSize:
      s.mode = DisplayMode::Image;
      s.modeArg = 1;
      s.image = PictureId::Blank;
      state.SetLabel("Image, frame size");
      break;
    case BlinkBlack:
      s.mode = DisplayMode::BlinkImage;
      s.modeArg = 1;
      s.image = PictureId::Black;
      state.SetLabel("BlinkImage, black");
      break;
    case BlinkLastFrame:
      renderer.RenderFrame(s, setup.countdown);  // something to blink back to
      s.mode = DisplayMode::BlinkImage;
      s.modeArg = 1;
      s.image = PictureId::LastFrame;
      state.SetLabel("BlinkImage, last frame");
      break;
    case StartupPicture:
      s.mode = DisplayMode::StartupPicture;
      state.SetLabel("Start-up picture, 1500x844 logo");
      break;
  }
  for (auto _ : state) {
    const RenderResult result = renderer.RenderFrame(s, setup.countdown);
    benchmark::DoNotOptimize(result.frame);
  }
}

void BM_DownscaleFrame(benchmark::State& state) {
  const SurfacePtr frame = Gradient(kW, kH);
  SmallPicture small;
  std::vector<uint32_t> scratch;
  for (auto _ : state) {
    DownscaleFrame(ViewOfSurface(frame.get()), kPreviewWidth, kPreviewHeight, small, scratch);
    benchmark::DoNotOptimize(small.pixels.data());
  }
}

void BM_MakePreview(benchmark::State& state) {
  Setup setup;
  Renderer renderer(kW, kH, setup.pictures, setup.RendererFontSet(), "192.168.10.20");
  setup.state.mode = DisplayMode::StartupPicture;
  renderer.RenderFrame(setup.state, setup.countdown);
  PreviewStore store;
  PreviewEncoder encoder;
  size_t bytes = 0;
  for (auto _ : state) {
    store.held = 0;  // as if the last preview was sent, so that every frame makes one
    MakePreview(ViewOfSurface(renderer.FrameImage()), store, encoder);
    const std::lock_guard<std::mutex> lock(store.lock);
    bytes = store.jpeg ? store.jpeg->size() : 0;
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// What the main loop pays to hand a frame to the preview thread (it lends the pixels) and
// take it back once the thread is done with it.
void BM_PreviewWorkerSubmit(benchmark::State& state) {
  const SurfacePtr frame = Gradient(kW, kH);
  PreviewStore store;
  PreviewWorker worker(store);
  for (auto _ : state) {
    worker.Submit(frame.get());
    state.PauseTiming();
    worker.WaitIdle();
    store.held = 0;
    state.ResumeTiming();
    worker.TakeBack();
  }
}

// The longest free text a display shows: 255 characters of words, laid out the way the
// free-text picture lays them out (centred, wrapped to the frame in the text font).
void BM_LayoutTextImage(benchmark::State& state) {
  const Fonts fonts = LoadFonts();
  std::string text;
  for (int word = 0; text.size() < 255; ++word) {
    text += word % 3 == 0 ? "Meeting " : word % 3 == 1 ? "room " : "schedule ";
  }
  text.resize(255);
  size_t lines = 0;
  for (auto _ : state) {
    TextLayoutParams params;
    params.text = text;
    params.color = kOpaqueWhite;
    params.font = fonts.large.get();
    params.align = kAlignCentre;
    params.width = 1845;
    params.wrap = 1;
    const TextImage image = LayoutTextImage(params);
    lines = image.lines.size();
    benchmark::DoNotOptimize(image.picture.get());
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Floor_FillAndCopy)->Apply(Configure);
BENCHMARK(BM_RenderFrame)->DenseRange(Text, StartupPicture)->Apply(Configure);
BENCHMARK(BM_DownscaleFrame)->Apply(Configure);
BENCHMARK(BM_MakePreview)->Apply(Configure);
// The thread's own work is paused out of the measured time, so a minimum time would take
// tens of thousands of encodings to fill: a fixed count instead.
BENCHMARK(BM_PreviewWorkerSubmit)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayoutTextImage)->Apply(Configure);

}  // namespace

BENCHMARK_MAIN();
