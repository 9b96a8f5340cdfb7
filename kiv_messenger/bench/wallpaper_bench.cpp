// The wallpaper on a 4K screen at 200 % (logical 1920 x 1080, ratio 2: 3840 x 2160 pixels):
// rasterising it once, drawing the cached image per frame and pre-blurring it for the glass
// panels, each next to filling the same pixels with one colour. Wall time throughout: the
// painter spreads large fills over worker threads, which CPU time of this thread misses.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "bench/ratio_main.h"
#include "ui/wallpaper.h"

namespace {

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

BENCHMARK(BM_PlainFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperRaster)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperDrawCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WallpaperBlurSigma24)->Unit(benchmark::kMillisecond)->UseRealTime();
QV_BENCH_RATIO("BM_WallpaperRaster", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");
QV_BENCH_RATIO("BM_WallpaperDrawCached", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");
QV_BENCH_RATIO("BM_WallpaperBlurSigma24", "BM_PlainFill",
               "every pixel of the same 3840 x 2160 image filled with one colour");

}  // namespace

int main(int argc, char** argv) {
  qv::bench::detectSmoke(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
