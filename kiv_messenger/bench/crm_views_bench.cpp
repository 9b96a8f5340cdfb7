// The CRM's ready views: the step buckets, stage counts and totals of 10,000 deals as one
// load's tally and a rebuild from it compute them, next to one plain pass that does the same sums; and building and
// scrolling a board column of 5,000 deal tiles, next to a plain list of 5,000 one-line rows.
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include "bench/ratio_main.h"
#include "crm/crm_views.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

const QTimeZone kZone("Europe/Berlin");
const QDateTime kNow(QDate(2026, 3, 26), QTime(10, 0), kZone);

std::vector<proto::CrmDealView> deals(int n) {
  std::vector<proto::CrmDealView> out;
  out.reserve(std::size_t(n));
  for (int i = 0; i < n; ++i) {
    proto::CrmDealView d;
    d.id = i + 1;
    d.pipelineId = 1;
    d.stageId = 10 + i % 4;
    d.title = "Deal " + std::to_string(i);
    d.nextStep = "Call back";
    d.amount = std::to_string(1000 + i) + ".50";
    d.currency = i % 3 == 0 ? "USD" : "RUB";
    d.nextStepAt = proto::Timestamp::fromMillisUtc(kNow.toMSecsSinceEpoch() + (i % 20 - 5) * 3'600'000LL * 7);
    d.nextStepPending = i % 11 == 0;
    out.push_back(std::move(d));
  }
  return out;
}

CrmReady readyOf(int n) {
  CrmReady r;
  r.deals = deals(n);
  CrmPipelineInfo p;
  p.id = 1;
  p.name = QStringLiteral("Main");
  for (int s = 0; s < 4; ++s) p.stages.push_back({10 + s, QStringLiteral("S%1").arg(s), proto::CrmStageKind::open, s});
  r.pipelines = {p};
  return r;
}

// What one load counts and sums for the views (its tally), and the buckets, stage counts and
// totals texts a rebuild then reads from it.
void BM_Rebuild(benchmark::State& state) {
  const CrmReady ready = readyOf(qv::bench::scaled(10'000));
  const QLocale locale(QStringLiteral("en_US"));
  std::size_t bucketed = 0;
  for (auto _ : state) {
    const auto times = CrmReferenceTimes::at(kNow, kZone);
    const CrmDealTally tally(ready.deals);
    const auto buckets = crmStepRows(tally, times);
    const auto& pipeline = ready.pipelines.front();
    QString texts;
    for (const auto& stage : pipeline.stages) {
      texts += QString::number(tally.stageCount(pipeline.id, stage.id)) +
               crmTotalsTextOf(tally.stageTotals(pipeline.id, stage.id), locale);
    }
    bucketed = buckets.today.size() + buckets.overdue.size() + buckets.week.size() + buckets.pending.size();
    benchmark::DoNotOptimize(bucketed);
    benchmark::DoNotOptimize(texts);
  }
  state.counters["bucketed"] = static_cast<double>(bucketed);
  if (bucketed == 0) state.SkipWithError("no deal fell into a bucket");
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

// Floor of a rebuild: the same buckets, stage counts and per-currency totals in one plain
// pass (deal indices, counters and doubles), as a hand-written loop would do them; each deal is
// read once, which every rebuild of the same figures must do.
void BM_OnePlainPass(benchmark::State& state) {
  const CrmReady ready = readyOf(qv::bench::scaled(10'000));
  const auto times = CrmReferenceTimes::at(kNow, kZone);
  const qint64 now = times.now.toMSecsSinceEpoch() * 1000;
  const qint64 start = times.startOfToday.toMSecsSinceEpoch() * 1000;
  const qint64 tomorrow = times.tomorrow.toMSecsSinceEpoch() * 1000;
  const qint64 weekEnd = times.weekEnd.toMSecsSinceEpoch() * 1000;
  std::size_t bucketed = 0;
  for (auto _ : state) {
    std::vector<std::size_t> today, overdue, week, pending;
    std::map<std::int64_t, std::pair<std::size_t, std::map<std::string, double>>> stages;
    for (std::size_t i = 0; i < ready.deals.size(); ++i) {
      const auto& d = ready.deals[i];
      if (d.closedAt) continue;
      if (d.nextStepAt) {
        const qint64 at = d.nextStepAt->micros;
        if (at >= start && at < tomorrow) today.push_back(i);
        if (at < now) overdue.push_back(i);
        if (at >= now && at < weekEnd) week.push_back(i);
      }
      if (d.nextStepPending) pending.push_back(i);
      auto& stage = stages[d.stageId];
      ++stage.first;
      if (d.amount && d.currency) stage.second[*d.currency] += std::strtod(d.amount->c_str(), nullptr);
    }
    bucketed = today.size() + overdue.size() + week.size() + pending.size();
    benchmark::DoNotOptimize(bucketed);
    benchmark::DoNotOptimize(stages.size());
  }
  state.counters["bucketed"] = static_cast<double>(bucketed);
  if (bucketed == 0) state.SkipWithError("no deal fell into a bucket");
}
BENCHMARK(BM_OnePlainPass)->Unit(benchmark::kMillisecond);

// Builds the list, shows it and scrolls through it a page (800 pixels) at a time, 40 pages or
// to its end.
template <class Build>
void showAndScroll(benchmark::State& state, Build build) {
  for (auto _ : state) {
    QWidget window;
    window.resize(360, 800);
    QListView* list = build(&window);
    list->resize(360, 800);
    window.show();
    QApplication::processEvents();
    QScrollBar* bar = list->verticalScrollBar();
    int pages = 0;
    for (int v = 0; v <= bar->maximum() && v < 40 * 800; v += 800) {
      bar->setValue(v);
      list->viewport()->repaint();
      ++pages;
    }
    state.counters["pages"] = pages;
  }
}

void BM_BoardColumn(benchmark::State& state) {
  const auto column = deals(qv::bench::scaled(5'000));
  showAndScroll(state, [&](QWidget* parent) {
    CrmTileActions actions;
    actions.look = [](const proto::CrmDealView&) { return CrmTileLook{.form = CrmTileForm::board}; };
    auto* list = new CrmDealListView(column, actions, parent);
    return list;
  });
}
BENCHMARK(BM_BoardColumn)->Unit(benchmark::kMillisecond);

// A plain delegate whose rows are all one height.
class EqualRowsDelegate : public QStyledItemDelegate {
 public:
  EqualRowsDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), height_};
  }

 private:
  int height_;
};

// Floor: the same titles in a list view with equal rows as tall as the board's cards, scrolled
// by pixels through the same pages, so each page shows as many deals as the board's. The board
// has one height per tile kind, so it need measure no row's text; a list that measures all 5,000
// does work the board does not. (Scrolled by rows with rows of one line, a step of 800 skipped
// 800 rows and the list showed 7 pages where the board shows 40.)
void BM_PlainList(benchmark::State& state) {
  const auto column = deals(qv::bench::scaled(5'000));
  QStringList rows;
  for (const auto& d : column) rows << QString::fromStdString(d.title);
  QWidget sizing;
  CrmTileActions actions;
  actions.look = [](const proto::CrmDealView&) { return CrmTileLook{.form = CrmTileForm::board}; };
  auto* board = new CrmDealListView({column.front()}, actions, &sizing);
  board->resize(360, 800);
  const int cardHeight = board->sizeHintForRow(0);
  state.counters["row"] = cardHeight;
  showAndScroll(state, [&](QWidget* parent) {
    auto* list = new QListView(parent);
    list->setUniformItemSizes(true);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setItemDelegate(new EqualRowsDelegate(cardHeight, list));
    list->setModel(new QStringListModel(rows, list));
    return list;
  });
}
BENCHMARK(BM_PlainList)->Unit(benchmark::kMillisecond);

QV_BENCH_RATIO("BM_Rebuild", "BM_OnePlainPass",
               "the same buckets, stage counts and per-currency sums in one plain loop of indices "
               "and doubles");
QV_BENCH_RATIO("BM_BoardColumn", "BM_PlainList",
               "the same 5,000 titles in a QListView with equal rows as tall as a card over a "
               "QStringListModel, shown and scrolled by pixels through the same 40 pages");

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
