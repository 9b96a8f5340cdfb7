// The sticker panel's first painted frame and the pictures it asks for, with 1,000 stickers in
// 20 packs next to one pack of 20 (the floor: a screenful either way). A panel that realised
// tiles out of sight would grow with the count; the requests per frame (one per realised tile)
// are reported as a counter, and a frame that asked for none fails the run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QTableView>
#include <QThread>

#include <memory>

#include "async/detach.h"
#include "async/loop.h"
#include "bench/ratio_main.h"
#include "messages/attachments/mxc_image_provider.h"
#include "stickers/sticker_picker_panel.h"

namespace {

using namespace kiv;
using namespace kiv::messenger;
using Packs = std::vector<proto::StickerPackView>;

Packs packsOf(int packs, int each) {
  Packs out;
  std::int64_t id = 1;
  for (int p = 0; p < packs; ++p) {
    proto::StickerPackView v;
    v.pack.id = p + 1;
    v.pack.name = "Pack " + std::to_string(p + 1);
    for (int i = 0; i < each; ++i, ++id) {
      proto::Sticker s;
      s.id = id;
      s.packId = p + 1;
      s.mxcUrl = "mxc://bench/" + std::to_string(id);
      s.alias = "s" + std::to_string(id);
      v.stickers.push_back(s);
    }
    out.push_back(std::move(v));
  }
  return out;
}

QCoro::Task<Packs> ready(Packs p) { co_return p; }
// Bytes that do not decode: every tile ends on its alias, and nothing is remembered as refused.
QCoro::Task<proto::AttachmentBytes> undecodable(std::string, int* asked) {
  ++*asked;
  co_return proto::AttachmentBytes{};
}

// Counts the grid's paint events: the frame is measured until the first one has run.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
};

// Set when a frame asked for no picture: the benchmark then measured no tile at all.
bool& nothingRealised() {
  static bool none = false;
  return none;
}

void firstFrame(benchmark::State& state, int packs, int each) {
  const Packs data = packsOf(packs, each);
  int asked = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    StickerPanelSources sources;
    sources.loadPacks = [data] { return ready(data); };
    sources.downloadFullSize = [&asked](std::string url) { return undecodable(std::move(url), &asked); };
    sources.downloadThumbnail = [&asked](std::string url, std::optional<std::int64_t>, std::optional<std::int64_t>) {
      return undecodable(std::move(url), &asked);
    };
    auto panel = std::make_unique<StickerPickerPanel>(sources, [](proto::Sticker) {});
    PaintCounter counter;
    panel->grid()->viewport()->installEventFilter(&counter);
    panel->resize(360, 420);
    panel->show();
    // The packs arrive at once; the first frame is painted once the window is exposed.
    while (panel->state() != StickerPickerPanel::State::ready || counter.paints == 0)
      QCoreApplication::processEvents();
    ++frames;

    // Not measured: the pictures' loads end (they would otherwise be shared with the next
    // frame's, hiding its requests) and the window closes.
    state.PauseTiming();
    panel.reset();
    while (MxcImageCache::instance().pendingCount() > 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      async::drain();
      QThread::yieldCurrentThread();
    }
    // The tiles' own loads resume once their shared load has failed.
    async::drain();
    QCoreApplication::processEvents();
    async::drain();
    state.ResumeTiming();
  }
  const double perFrame = frames ? static_cast<double>(asked) / static_cast<double>(frames) : 0;
  state.counters["requests_per_frame"] = perFrame;
  if (perFrame < 1) {
    nothingRealised() = true;
    state.SkipWithError("the frame painted no tile");
  }
}

// Floor: the same panel's first frame with one pack of 20, a screenful; a first frame shows no
// more than a screenful, so 1,000 stickers should cost no more than that.
void BM_PanelThousandIn20Packs(benchmark::State& state) { firstFrame(state, 20, 50); }
void BM_PanelOnePackOf20(benchmark::State& state) { firstFrame(state, 1, 20); }

}  // namespace

BENCHMARK(BM_PanelThousandIn20Packs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelOnePackOf20)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_PanelThousandIn20Packs", "BM_PanelOnePackOf20",
               "the same panel's first frame with one pack of 20 stickers: a screenful");

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rc = qv::bench::runWithRatios(argc, argv);
  return nothingRealised() ? 1 : rc;
}
