// The wallpaper on a 4K screen at 200 % (logical 1920 x 1080, ratio 2: 3840 x 2160 pixels):
// rasterising it once, drawing the cached image per frame and pre-blurring it for the glass
// panels, each next to filling the same pixels with one colour. Wall time for those: the
// painter spreads large fills over worker threads, which CPU time of this thread misses.
// The window's view at a new size is timed by this thread's CPU instead: its first frame must
// not wait on other threads, so what it costs is what the window's thread pays.
#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "bench/ratio_main.h"
#include "ui/wallpaper.h"

namespace {

using kiv::messenger::GlassBackground;
using kiv::messenger::GlassPalette;
using kiv::messenger::WallpaperCache;

QSizeF logicalSize() {
  return qv::bench::smokeFlag() ? QSizeF(192, 108) : QSizeF(1920, 1080);
}
constexpr double kRatio = 2.0;

QSize pixelSize() {
  return (logicalSize() * kRatio).toSize();
}

// Floor: every pixel written once with the base colour; a wallpaper covers every pixel, so no
// way of drawing it writes less.
void BM_PlainFill(benchmark::State& state) {
  QImage image(pixelSize(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    image.fill(QColor::fromRgba(0xFF2A1428));
    benchmark::DoNotOptimize(image.constBits());
  }
}

// A new image per palette, flat flag, size or ratio: what a resize or theme switch costs.
void BM_WallpaperRaster(benchmark::State& state) {
  int palette = 0;
  for (auto _ : state) {
    WallpaperCache cache;
    // Alternate the palettes so nothing is reused between iterations.
    const auto* image = cache.ensure(palette++ % 2 ? GlassPalette::sunset : GlassPalette::aurora, false,
                                     logicalSize(), kRatio);
    benchmark::DoNotOptimize(image->constBits());
  }
}

// Every other frame: the cached image drawn into the window's backing store.
void BM_WallpaperDrawCached(benchmark::State& state) {
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::sunset, false, logicalSize(), kRatio);
  QImage target(pixelSize(), QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(kRatio);
  for (auto _ : state) {
    QPainter p(&target);
    p.drawImage(QRectF(QPointF(0, 0), logicalSize()), *image);
    p.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}

// The glass panels' backdrop: the wallpaper blurred once per sigma.
void BM_WallpaperBlurSigma24(benchmark::State& state) {
  WallpaperCache cache;
  const QImage* image = cache.ensure(GlassPalette::sunset, false, logicalSize(), kRatio);
  for (auto _ : state) {
    QImage blurred = kiv::messenger::gaussianBlurred(*image, 24 * kRatio);
    benchmark::DoNotOptimize(blurred.constBits());
  }
}

// The window's view, as many logical pixels as the images above (the ratio is 1 here), painted
// as a window paints it.
QImage windowImage() {
  return QImage(pixelSize(), QImage::Format_ARGB32_Premultiplied);
}

std::size_t windowBytes() {
  return static_cast<std::size_t>(pixelSize().width()) * static_cast<std::size_t>(pixelSize().height()) * 4;
}

// A new window's memory: on Linux a mapping of its own, whose pages a frame touches for the
// first time as it does those of a new window's shared memory (the heap would hand back pages
// an earlier image touched); elsewhere a plain image.
QImage newWindowImage() {
#if defined(__linux__)
  void* memory = mmap(nullptr, windowBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) {
    return QImage(static_cast<uchar*>(memory), pixelSize().width(), pixelSize().height(), pixelSize().width() * 4,
                  QImage::Format_ARGB32_Premultiplied, [](void* mapped) { munmap(mapped, windowBytes()); }, memory);
  }
#endif
  return windowImage();
}

// Each iteration a new palette (a new size does the same), so each frame is a first frame: the
// one drawn before a worker's smooth image is in. The blobs' quarter-resolution picture is made
// outside the timing: the same work whatever the frame does with it.
void firstFrames(benchmark::State& state, bool newWindow) {
  GlassBackground view(GlassPalette::sunset);
  view.resize(pixelSize());
  QImage window = windowImage();
  int palette = 0;
  for (auto _ : state) {
    state.PauseTiming();
    view.setPalette(palette++ % 2 ? GlassPalette::sunset : GlassPalette::aurora);
    view.cache().pictureFor(view.key());
    if (newWindow) window = newWindowImage();
    state.ResumeTiming();
    view.render(&window);
    benchmark::DoNotOptimize(window.constBits());
  }
}

// Into a window whose memory is in place (a size it had before).
void BM_WallpaperViewFirstFrame(benchmark::State& state) {
  firstFrames(state, false);
}

// Floor: the view with its smooth image in, copied once to every pixel; the same pixels on
// screen cannot be had with less than one write of each.
void BM_WallpaperViewCopy(benchmark::State& state) {
  GlassBackground view(GlassPalette::sunset);
  view.resize(pixelSize());
  view.ensureImage();
  QImage window = windowImage();
  for (auto _ : state) {
    view.render(&window);
    benchmark::DoNotOptimize(window.constBits());
  }
}

// Into a new window's memory, as at start-up or after a resize to a larger size: its pages
// are touched for the first time by this frame.
void BM_WallpaperViewFirstFrameNewWindow(benchmark::State& state) {
  firstFrames(state, true);
}

// Floor: a new window's memory written once with one colour; any first frame touches every
// page of it for the first time, and this writes nothing more.
void BM_NewWindowFill(benchmark::State& state) {
  QImage window;
  for (auto _ : state) {
    state.PauseTiming();
    window = newWindowImage();
    state.ResumeTiming();
    window.fill(QColor::fromRgba(0xFF2A1428));
    benchmark::DoNotOptimize(window.constBits());
  }
}

BENCHMARK(BM_PlainFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperRaster)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperDrawCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperBlurSigma24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperViewCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WallpaperViewFirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewWindowFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WallpaperViewFirstFrameNewWindow)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_WallpaperRaster", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");
QV_BENCH_RATIO("BM_WallpaperDrawCached", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");
QV_BENCH_RATIO("BM_WallpaperBlurSigma24", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");

QV_BENCH_RATIO("BM_WallpaperViewFirstFrame", "BM_WallpaperViewCopy",
               "the view's ready 3840 x 2160 image copied once to every pixel of the window");
QV_BENCH_RATIO("BM_WallpaperViewFirstFrameNewWindow", "BM_NewWindowFill",
               "a new window's 3840 x 2160 pixels written once with one colour, each page touched the first time");

}  // namespace

int main(int argc, char** argv) {
  qv::bench::detectSmoke(argc, argv);
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
