// Server text and pictures on screen: the in-app banner's two-line cut of a 4,096-unit body
// next to one plain layout pass over the whole body, and the decode of hostile pictures
// (8192 x 8192, 8192 x 1) for a preview box next to a plain scaled decode of the same bytes.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTextLayout>

#include "bench/ratio_main.h"
#include "kiv_messenger/tests/picture_bytes.h"
#include "messages/attachments/mxc_image_provider.h"
#include "ui/image_cache.h"
#include "ui/shared_components.h"

namespace {

constexpr int kBannerWidth = 382;  // the text column of a 460-pixel banner

QString body() {
  QString s;
  while (s.size() < 4096) s += QStringLiteral("Are we still on for the review at three? ");
  s.truncate(4096);
  return s;
}

QFont bannerFont() {
  QFont f;
  f.setPixelSize(13);
  return f;
}

// The pictures, made once; small in a smoke run.
const QByteArray& square() {
  static const QByteArray b = qvtest::encodedPicture(QSize(qv::bench::scaled(8192), qv::bench::scaled(8192)), "JPEG");
  return b;
}
const QByteArray& sliver() {
  static const QByteArray b = qvtest::encodedPicture(QSize(8192, 1), "PNG");
  return b;
}

// Floor: one layout pass over the whole body at the banner's width; a cut to two lines must at
// least lay the text out once at that width to know where the lines break.
void BM_LayoutOnePass(benchmark::State& state) {
  const QString text = body();
  const QFont font = bannerFont();
  for (auto _ : state) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(kBannerWidth);
      ++lines;
    }
    layout.endLayout();
    benchmark::DoNotOptimize(lines);
  }
}

void BM_BannerCut(benchmark::State& state) {
  const QString text = body();
  const QFont font = bannerFont();
  for (auto _ : state) {
    const QStringList lines = kiv::messenger::wrapWithEllipsis(text, font, kBannerWidth, 2);
    benchmark::DoNotOptimize(lines.size());
  }
}

// Baseline: a plain decode scaled straight to the box.
void plainScaledDecode(benchmark::State& state, const QByteArray& bytes, QSize to) {
  for (auto _ : state) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setScaledSize(to);
    QImage image = reader.read();
    benchmark::DoNotOptimize(image.constBits());
  }
}

// Floors: the reader asked straight for the size shown (the square at the preview's 600 x 600,
// the sliver at its own size); no decode can put the same pixels on screen with less.
void BM_PlainScaledDecode_Square(benchmark::State& state) { plainScaledDecode(state, square(), QSize(600, 600)); }
void BM_PlainDecode_Sliver(benchmark::State& state) { plainScaledDecode(state, sliver(), QSize(8192, 1)); }

void BM_PreviewDecode_Square(benchmark::State& state) {
  for (auto _ : state) {
    QImage image = kiv::messenger::decodeImageBytes(square(), QSize(600, 264), 8192);
    benchmark::DoNotOptimize(image.constBits());
  }
}

// Refused after reading the header: the box cannot hold it.
void BM_PreviewDecode_Sliver(benchmark::State& state) {
  for (auto _ : state) {
    QImage image = kiv::messenger::decodeImageBytes(sliver(), QSize(600, 264), 8192);
    benchmark::DoNotOptimize(image.isNull());
  }
}

// A sticker's picture, decoded for its 150-pixel box at a device pixel ratio of 2.
void BM_AttachmentDecode_Square(benchmark::State& state) {
  for (auto _ : state) {
    QImage image = kiv::messenger::decodeAttachmentImage(square(), QSize(300, 300));
    benchmark::DoNotOptimize(image.constBits());
  }
}

BENCHMARK(BM_LayoutOnePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BannerCut)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainScaledDecode_Square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewDecode_Square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentDecode_Square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDecode_Sliver)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewDecode_Sliver)->Unit(benchmark::kMicrosecond);
QV_BENCH_RATIO("BM_BannerCut", "BM_LayoutOnePass",
               "one QTextLayout pass over the whole body at the banner's width");
QV_BENCH_RATIO("BM_PreviewDecode_Square", "BM_PlainScaledDecode_Square",
               "a QImageReader decode of the same bytes scaled straight to 600 x 600");
QV_BENCH_RATIO("BM_AttachmentDecode_Square", "BM_PlainScaledDecode_Square",
               "a QImageReader decode of the same bytes scaled straight to 600 x 600");
QV_BENCH_RATIO("BM_PreviewDecode_Sliver", "BM_PlainDecode_Sliver",
               "a QImageReader decode of the same 8192 x 1 picture at its full size");

}  // namespace

int main(int argc, char** argv) {
  qv::bench::detectSmoke(argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // The pictures and the font are made before any timing.
  square();
  sliver();
  kiv::messenger::wrapWithEllipsis(body(), bannerFont(), kBannerWidth, 2);
  return qv::bench::runWithRatios(argc, argv);
}
