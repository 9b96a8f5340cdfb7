// Picture editing at camera size: flattening drawings over a 4000 × 3000 picture against PNG-
// encoding the bare picture, a quarter turn against a plain decode and encode, a repaint during
// a stroke over captions against one over none, and the longest stall of the window's thread
// while the editor bakes.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include "async/loop.h"
#include "bench/ratio_main.h"
#include "photo_edit/avatar_crop.h"
#include "photo_edit/photo_annotations.h"
#include "photo_edit/photo_edit_screen.h"

namespace {

using namespace kiv::messenger;

QSize pictureSize() {
  return {qv::bench::scaled(4000), qv::bench::scaled(3000)};
}

// A photo-like picture: smooth light with fine noise, so PNG has real work to do.
const QImage& picture() {
  static const QImage image = [] {
    const QSize size = pictureSize();
    QImage img(size, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < size.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < size.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int n = static_cast<int>(seed >> 29);
        line[x] = qRgb((x * 255 / size.width() + n) & 255, (y * 255 / size.height() + n) & 255, (128 + n) & 255);
      }
    }
    return img;
  }();
  return image;
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

const QByteArray& pictureBytes() {
  static const QByteArray bytes = png(picture());
  return bytes;
}

std::vector<PhotoAnnotation> drawings() {
  std::vector<PhotoAnnotation> list;
  for (int i = 0; i < 200; ++i) {
    BrushStroke s{0xFFE53935, {}};
    for (int k = 0; k < 40; ++k) {
      s.points.append(QPointF(0.05 + 0.9 * k / 40.0, 0.05 + 0.9 * (i / 200.0) + 0.02 * std::sin(k * 0.7)));
    }
    list.emplace_back(std::move(s));
  }
  for (int i = 0; i < 20; ++i) {
    list.emplace_back(ShapeAnnotation{0xFF1E88E5, ShapeKind::arrow, {0.1, 0.05 * i}, {0.6, 0.05 * i + 0.1}});
  }
  for (int i = 0; i < 10; ++i) {
    list.emplace_back(TextAnnotation{0xFFFFFFFF, QStringLiteral("Caption number %1 on the picture").arg(i),
                                     {0.05, 0.09 * i}});
  }
  return list;
}

// Floor: PNG-encoding the bare picture; the saved file is a PNG of the same size, so no
// flattening can write it with less.
void BM_EncodeBarePng(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(png(picture()));
}

void BM_Flatten(benchmark::State& state) {
  const auto list = drawings();
  for (auto _ : state) benchmark::DoNotOptimize(png(renderAnnotated(picture(), list)));
}

// Floor: a plain decode and PNG encode of the same bytes; a turned picture must be decoded and
// written again, and turning itself adds only a pixel copy.
void BM_DecodeEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(png(decodeFirstFrame(pictureBytes())));
}

void BM_Rotate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rotateClockwisePng(pictureBytes()));
}

// A repaint of the 1200 × 900 canvas while a stroke is drawn (a new list each time, as every
// pointer move makes): over three captions, against the same over none. Wall time: Qt scales
// the picture on worker threads.
void repaintDuringStroke(benchmark::State& state, int captions) {
  PhotoPainter painter;
  painter.resize(1200, 900);
  QImage target(painter.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<PhotoAnnotation> committed;
  for (int i = 0; i < captions; ++i) {
    committed.emplace_back(TextAnnotation{0xFFFFFFFF, QStringLiteral("Caption %1 over the picture").arg(i),
                                          {0.1, 0.2 + 0.25 * i}});
  }
  BrushStroke stroke{0xFFE53935, {QPointF(0.05, 0.5)}};
  for (auto _ : state) {
    const double x = 0.05 + 0.0005 * static_cast<double>(stroke.points.size() % 1800);
    stroke.points.append(QPointF(x, 0.5 + 0.1 * std::sin(x * 40)));
    auto shown = std::make_shared<std::vector<PhotoAnnotation>>(committed);
    shown->emplace_back(stroke);
    painter.setContent(picture(), std::move(shown));
    painter.render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
}

// Floor: the same repaint during a stroke over no caption; the captions should add no more than
// their own drawing.
void BM_RepaintStrokeBare(benchmark::State& state) {
  repaintDuringStroke(state, 0);
}

void BM_RepaintStrokeOverThreeCaptions(benchmark::State& state) {
  repaintDuringStroke(state, 3);
}

// The editor bakes the drawings through "Done": a 1 ms timer on the window's thread notes the
// longest gap between its ticks until the result arrives.
void BM_BakeLongestUiStall(benchmark::State& state) {
  for (auto _ : state) {
    PhotoEditModel model(pictureBytes(), {});
    QElapsedTimer clock;
    clock.start();
    while (model.picture().isNull() && clock.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      kiv::async::drain();
    }
    for (int i = 0; i < 30; ++i) {
      model.press({100.0 + i * 10, 300}, QSizeF(800, 600));
      model.move({100.0 + i * 10 + 50, 320}, QSizeF(800, 600));
      model.release({100.0 + i * 10 + 80, 340}, QSizeF(800, 600));
    }
    bool finished = false;
    QObject::connect(&model, &PhotoEditModel::finished, [&] { finished = true; });
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QElapsedTimer stall;
    stall.start();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = stall.nsecsElapsed();
      longest = std::max(longest, now - last);
      last = now;
    });
    tick.start();
    last = stall.nsecsElapsed();
    const qint64 before = stall.nsecsElapsed();
    model.done();
    longest = std::max(longest, stall.nsecsElapsed() - before);
    while (!finished && stall.elapsed() < 120000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
      kiv::async::drain();
    }
    tick.stop();
    if (!finished) {
      state.SkipWithError("the bake never finished");
      break;
    }
    state.SetIterationTime(static_cast<double>(longest) / 1e9);
  }
}

BENCHMARK(BM_EncodeBarePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flatten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rotate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BakeLongestUiStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintStrokeBare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintStrokeOverThreeCaptions)->UseRealTime()->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_Flatten", "BM_EncodeBarePng",
               "PNG-encoding the bare picture");
QV_BENCH_RATIO("BM_RepaintStrokeOverThreeCaptions", "BM_RepaintStrokeBare",
               "the same repaint during a stroke over no caption");
QV_BENCH_RATIO("BM_Rotate", "BM_DecodeEncode",
               "a plain decode and PNG encode of the same bytes");
QV_BENCH_RATIO("BM_BakeLongestUiStall/iterations:3", "BM_EncodeBarePng",
               "PNG-encoding the bare picture on this thread: what a bake there would stall");

}  // namespace

int main(int argc, char** argv) {
  qv::bench::detectSmoke(argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  picture();
  pictureBytes();
  return qv::bench::runWithRatios(argc, argv);
}
