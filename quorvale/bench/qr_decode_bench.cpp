// Reading a QR invite from a 1280×720 camera frame, beside one plain pass turning the same
// frame's pixels grey (the first step of any decode) in the same run. The decode runs on the scanner's own thread; the
// third figure is what the UI thread pays per frame: handing it over.
#include <vector>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "bench/ratio_main.h"
#include "contacts/people_links.h"
#include "meet/qr_code.h"
#include "meet/qr_scan.h"

namespace {

QImage cameraFrame() {
  QImage frame(1280, 720, QImage::Format_RGB32);
  frame.fill(QColor(96, 92, 88));
  QPainter p(&frame);
  // Some texture around the code, as a room behind it would give.
  for (int i = 0; i < 200; ++i) p.fillRect((i * 97) % 1240, (i * 53) % 690, 40, 30, QColor((i * 37) % 255, 120, 90));
  const QImage code = quorvale::renderQrCode(kiv::messenger::QrInvitePayload{123456789, QStringLiteral("tok-abcdef")}.encode(), 240);
  p.fillRect(500, 220, code.width() + 20, code.height() + 20, Qt::white);
  p.drawImage(510, 230, code);
  return frame;
}

void Qr_DecodeFrame(benchmark::State& state) {
  const QImage frame = cameraFrame();
  for (auto _ : state) {
    auto reads = quorvale::readQrCodes(frame);
    if (reads.size() != 1) state.SkipWithError("the code was not read");
    benchmark::DoNotOptimize(reads);
  }
}
BENCHMARK(Qr_DecodeFrame)->Unit(benchmark::kMillisecond);

// Floor: one plain pass over the frame's pixels, each turned to a grey level in a buffer made
// before the clock; a decode reads every pixel at least this once. (Qt's own grey conversion
// costs more than the decode: it converts through a general path.)
void Qr_GreyFrame(benchmark::State& state) {
  const QImage frame = cameraFrame();
  std::vector<uchar> grey(static_cast<std::size_t>(frame.width()) * static_cast<std::size_t>(frame.height()));
  for (auto _ : state) {
    uchar* out = grey.data();
    for (int y = 0; y < frame.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
      for (int x = 0; x < frame.width(); ++x) {
        *out++ = static_cast<uchar>((qRed(line[x]) * 77 + qGreen(line[x]) * 150 + qBlue(line[x]) * 29) >> 8);
      }
    }
    benchmark::DoNotOptimize(grey.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Qr_GreyFrame)->Unit(benchmark::kMillisecond);

// The UI thread's share: a frame handed to the decode queue (while one decodes, it only
// replaces the waiting frame).
void Qr_SubmitFrame(benchmark::State& state) {
  const QImage frame = cameraFrame();
  quorvale::QrDecodeQueue queue;
  for (auto _ : state) queue.submit(frame);
}
BENCHMARK(Qr_SubmitFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

QV_BENCH_RATIO("Qr_DecodeFrame", "Qr_GreyFrame",
               "one plain pass turning the same frame's pixels grey, the first step of any decode");
QV_BENCH_RATIO("Qr_SubmitFrame", "Qr_GreyFrame",
               "one plain pass turning the same frame's pixels grey, the first step of any decode");

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
