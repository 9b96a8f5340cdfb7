// Five camera photos (4000 × 3000 JPEG) attached to the real composer widget: the longest stall
// of the window's thread until every tile shows its picture, and while the caption's first
// character is typed after them, against one full decode of one photo (what a tile once cost
// the window each time the strip was rebuilt). Counters: the bytes the tile pictures hold and
// the growth of the resident set.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include "async/loop.h"
#include "bench/ratio_main.h"
#include "composer/composer_widget.h"
#include "messages/attachments/mxc_image_provider.h"

namespace {

using namespace kiv::messenger;

constexpr int kPhotos = 5;

const QByteArray& photo() {
  static const QByteArray bytes = [] {
    const QSize size(qv::bench::scaled(4000), qv::bench::scaled(3000));
    QImage image(size, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < size.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < size.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        line[x] = qRgb((x * 255 / size.width()) ^ (seed >> 30), (y * 255 / size.height()), 140);
      }
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    return out;
  }();
  return bytes;
}

double residentMb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
  }
  return 0;
}

// The longest gap between ticks of a 1 ms timer on the window's thread while `until` is false.
class StallWatch {
 public:
  StallWatch() {
    tick_.setInterval(1);
    QObject::connect(&tick_, &QTimer::timeout, [this] { note(); });
    clock_.start();
    last_ = clock_.nsecsElapsed();
    tick_.start();
  }
  void note() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  void reset() {
    note();
    longest_ = 0;
  }
  double longestMs() const { return static_cast<double>(longest_) / 1e6; }

 private:
  QTimer tick_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

void pump(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    kiv::async::drain();
  }
}

// Floor: one full decode of one photo on this thread, the least a tile showing that photo from
// its bytes on the window's thread would stall it; work moved off the thread should stall less.
void BM_DecodeOnePhoto(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodeFullImage(photo()));
}

void BM_AttachFivePhotosLongestStall(benchmark::State& state) {
  double typing = 0;
  double heldKb = 0;
  double grownMb = 0;
  for (auto _ : state) {
    const double before = residentMb();
    QWidget window;
    window.resize(700, 500);
    ComposerParams params;
    params.enabled = true;
    params.onSend = [](QString, MentionIds, std::optional<QString>) -> QCoro::Task<> { co_return; };
    params.onSendAttachment = [](PickedAttachment, std::optional<QString>) -> QCoro::Task<> { co_return; };
    auto* composer = new ComposerWidget(params, {}, &window);
    composer->setGeometry(0, 380, 700, 120);
    window.show();
    QCoreApplication::processEvents();
    auto& m = composer->model();
    StallWatch watch;
    for (int i = 0; i < kPhotos; ++i) {
      // Each photo its own bytes, as files read from disk are.
      m.addPending({QByteArray(photo().constData(), photo().size()), QStringLiteral("image/jpeg"),
                    QStringLiteral("IMG_%1.jpg").arg(i)});
      watch.note();
    }
    const auto allShown = [&m] {
      for (int i = 0; i < kPhotos; ++i) {
        if (m.pendingThumbnail(i).isNull()) return false;
      }
      return true;
    };
    pump(allShown, 120000);
    watch.note();
    if (!allShown()) {
      state.SkipWithError("a tile never showed its picture");
      break;
    }
    const double attach = watch.longestMs();
    watch.reset();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"));
    QCoreApplication::sendEvent(composer->field(), &press);
    watch.note();
    pump([] { return false; }, 100);
    typing = std::max(typing, watch.longestMs());
    heldKb = 0;
    for (int i = 0; i < kPhotos; ++i) heldKb += static_cast<double>(m.pendingThumbnail(i).sizeInBytes()) / 1024.0;
    grownMb = std::max(grownMb, residentMb() - before);
    state.SetIterationTime(attach / 1000.0);
  }
  state.counters["typing_stall_ms"] = typing;
  state.counters["tiles_held_kb"] = heldKb;
  state.counters["rss_growth_mb"] = grownMb;
}

BENCHMARK(BM_DecodeOnePhoto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachFivePhotosLongestStall)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_AttachFivePhotosLongestStall/iterations:3", "BM_DecodeOnePhoto",
               "one full decode of one of the photos on this thread");

}  // namespace

int main(int argc, char** argv) {
  qv::bench::detectSmoke(argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  photo();
  return qv::bench::runWithRatios(argc, argv);
}
