// The sticker panel's first painted frame and the pictures it asks for, with 1,000 stickers in
// 20 packs next to one pack of 20 (the floor: a screenful either way). A panel that realised
// tiles out of sight would grow with the count; the requests per frame are reported as a counter.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>

#include "async/detach.h"
#include "bench/ratio_main.h"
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
    StickerPickerPanel panel(sources, [](proto::Sticker) {});
    panel.resize(360, 420);
    panel.show();
    while (panel.state() != StickerPickerPanel::State::ready) QCoreApplication::processEvents();
    panel.grid()->viewport()->repaint();
    ++frames;
  }
  state.counters["requests_per_frame"] = frames ? static_cast<double>(asked) / static_cast<double>(frames) : 0;
}

void BM_PanelThousandIn20Packs(benchmark::State& state) { firstFrame(state, 20, 50); }
void BM_PanelOnePackOf20(benchmark::State& state) { firstFrame(state, 1, 20); }

}  // namespace

BENCHMARK(BM_PanelThousandIn20Packs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelOnePackOf20)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_PanelThousandIn20Packs", "BM_PanelOnePackOf20");

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
