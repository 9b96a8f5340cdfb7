// The people list with 10,000 people: a keystroke's filter with a label and a query next to a
// plain loop over kept keys and a hash of the assignments; the label-assignment map from 50,000 assignments next to inserting
// the same pairs into a plain hash; the first painted frame of the people page next to a list
// view of the same names with equal rows.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QPixmap>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include "bench/ratio_main.h"
#include "people/people_models.h"
#include "people/people_screens.h"

namespace {

using namespace kiv;
using namespace kiv::messenger;

PeopleList people(int n) {
  PeopleList out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) {
    proto::RoomParticipant p;
    p.messengerUserId = i;
    p.matrixUserId = "@u" + std::to_string(i) + ":kiv";
    p.displayName = "Person " + std::to_string(i) + (i % 7 == 0 ? " Hiker" : "");
    p.username = "user" + std::to_string(i);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<proto::ContactLabelAssignment> assignments(int n, int peopleCount) {
  std::vector<proto::ContactLabelAssignment> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    proto::ContactLabelAssignment a;
    a.contactMessengerUserId = 1 + (i * 7919) % peopleCount;
    a.labelId = 1 + i % 12;
    out.push_back(a);
  }
  return out;
}

// The list and its keys are made once per load; a keystroke runs the filter alone.
void BM_FilterLabelAndQuery(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  const auto known = std::make_shared<const KnownPeople>(people(n));
  const auto map = labelAssignmentMap(assignments(n * 5, n));
  const QString query = QStringLiteral(" hiker ");
  std::size_t found = 0;
  for (auto _ : state) {
    auto shown = applyPeopleFilter(known, PeopleFilter::label(3), map, query, nullptr);
    found = shown.size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["shown"] = static_cast<double>(found);
  if (found == 0) state.SkipWithError("the filter kept nobody");
}

// Floor: lower-cased names kept beside the list, one hash look-up of the (person, label) pair
// and one substring test per person, the kept places pushed; nothing is copied or lower-cased
// but the query, and no filter can show the same rows reading less.
void BM_KeptKeysFilter(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  const auto list = people(n);
  std::vector<QString> names, usernames;
  for (const auto& p : list) {
    names.push_back(QString::fromStdString(*p.displayName).toLower());
    usernames.push_back(QString::fromStdString(*p.username).toLower());
  }
  std::unordered_set<std::int64_t> pairs;
  for (const auto& a : assignments(n * 5, n)) pairs.insert(a.contactMessengerUserId * 1000 + a.labelId);
  const QString query = QStringLiteral(" hiker ");
  std::size_t found = 0;
  for (auto _ : state) {
    const QString needle = query.trimmed().toLower();
    std::vector<std::uint32_t> shown;
    shown.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!pairs.count(list[i].messengerUserId * 1000 + 3)) continue;
      if (!names[i].contains(needle) && !usernames[i].contains(needle)) continue;
      shown.push_back(static_cast<std::uint32_t>(i));
    }
    found = shown.size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["shown"] = static_cast<double>(found);
}

void BM_AssignmentMap(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  const auto rows = assignments(n, n / 5 > 0 ? n / 5 : 1);
  for (auto _ : state) {
    auto map = labelAssignmentMap(rows);
    benchmark::DoNotOptimize(map);
  }
}

// Floor: one insert per pair into one flat hash; the map the rows read must hold every pair.
void BM_PlainHashInsert(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  const auto rows = assignments(n, n / 5 > 0 ? n / 5 : 1);
  for (auto _ : state) {
    std::unordered_set<std::int64_t> set;
    for (const auto& a : rows) set.insert(a.contactMessengerUserId * 1000 + a.labelId);
    benchmark::DoNotOptimize(set);
  }
}

// Services that answer at once; the known people are the answer handed in, moved to the page
// as a decoded server answer is.
template <class T>
QCoro::Task<T> ready(T value) {
  co_return value;
}

std::shared_ptr<PeopleServices> services(std::shared_ptr<PeopleList> answer) {
  auto s = std::make_shared<PeopleServices>();
  s->listLabels = [] { return ready(std::vector<proto::ContactLabel>{}); };
  s->listKnownContacts = [answer] { return ready(std::move(*answer)); };
  s->listLabelAssignments = [] { return ready(std::vector<proto::ContactLabelAssignment>{}); };
  s->listTeams = [] { return ready(std::vector<proto::TeamView>{}); };
  return s;
}

void BM_PeoplePageFirstFrame(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  const auto list = people(n);
  for (auto _ : state) {
    // The answer arrives outside the page's work, as the floor's names are made before its loop.
    state.PauseTiming();
    auto answer = std::make_shared<PeopleList>(list);
    state.ResumeTiming();
    PeopleScreen page(services(std::move(answer)));
    page.resize(480, 800);
    QPixmap frame(page.size());
    page.render(&frame);
    benchmark::DoNotOptimize(frame);
  }
}

// Rows of a fixed height: the page's rows are taller than a one-line name.
class FixedRowDelegate final : public QStyledItemDelegate {
 public:
  FixedRowDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
  }

 private:
  int height_;
};

// Floor: the same names in a list view that, like the page, declares equal rows, so only the
// rows on screen are measured and drawn, and whose rows are as tall as the page's, so it draws
// as many rows as the page shows (one-line rows would draw five times as many); the page cannot
// show its first frame with less. Neither side pays for the server's answer: these names, like
// the page's list, are made untimed.
void BM_EqualRowsListFirstFrame(benchmark::State& state) {
  const int n = qv::bench::scaled(static_cast<int>(state.range(0)));
  QStringList names;
  for (const auto& p : people(n)) names << QString::fromStdString(*p.displayName);
  int rowHeight = 0;
  {
    PeopleScreen page(services(std::make_shared<PeopleList>(people(1))));
    page.resize(480, 800);
    QPixmap frame(page.size());
    page.render(&frame);
    rowHeight = page.list()->sizeHintForRow(0);
  }
  if (rowHeight <= 0) return state.SkipWithError("the page showed no row");
  for (auto _ : state) {
    QListView view;
    view.setUniformItemSizes(true);
    view.setItemDelegate(new FixedRowDelegate(rowHeight, &view));
    view.setModel(new QStringListModel(names, &view));
    view.resize(480, 800);
    QPixmap frame(view.size());
    view.render(&frame);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["rowHeight"] = rowHeight;
}

}  // namespace

BENCHMARK(BM_FilterLabelAndQuery)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptKeysFilter)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssignmentMap)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainHashInsert)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeoplePageFirstFrame)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EqualRowsListFirstFrame)->Arg(10000)->Unit(benchmark::kMillisecond);
QV_BENCH_RATIO("BM_FilterLabelAndQuery/10000", "BM_KeptKeysFilter/10000",
               "a plain loop over kept lower-cased names and a hash of (person, label) pairs keeping the shown places");
QV_BENCH_RATIO("BM_AssignmentMap/50000", "BM_PlainHashInsert/50000",
               "the same pairs inserted into a plain hash set");
QV_BENCH_RATIO("BM_PeoplePageFirstFrame/10000", "BM_EqualRowsListFirstFrame/10000",
               "the same names in a QListView with equal rows of the page's height, rendered once");

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
