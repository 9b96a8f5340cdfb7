// Cross-account contact sync with three accounts of 10,000 known contacts each, beside a floor
// of the same work's storage: the same maps read, parsed, dumped and written through the same
// store. Each key is written once a run.
#include <algorithm>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "async/testing.h"
#include "bench/ratio_main.h"
#include "contacts/contact_sync.h"
#include "protocol/wire/json.h"
#include "utils/memory_key_value_store.h"

namespace {

using kiv::messenger::ContactSync;
using kiv::messenger::MemoryKeyValueStore;
using Ids = ContactSync::Ids;

template <class T>
T finish(QCoro::Task<T> task) {
  auto out = kiv::async::testing::capture(std::move(task));
  kiv::async::testing::runUntil([&] { return out->done; });
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return *std::move(out->value);
}

QCoro::Task<Ids> idsOf(const Ids* ids) { co_return *ids; }
QCoro::Task<> added() { co_return; }

// Account k knows ids k*N/2 .. k*N/2 + N: neighbours overlap by half.
Ids knownBy(int account, int n) {
  Ids ids;
  for (int i = 0; i < n; ++i) ids.push_back(1'000 + account * n / 2 + i);
  return ids;
}

std::shared_ptr<MemoryKeyValueStore> primed(int n) {
  auto store = std::make_shared<MemoryKeyValueStore>();
  ContactSync sync(store);
  finish(sync.setEnabled(true));
  for (int a = 0; a < 3; ++a) {
    const Ids ids = knownBy(a, n);
    finish(sync.sync(QStringLiteral("acct%1@x").arg(a), [](std::int64_t) { return added(); },
                     [&ids] { return idsOf(&ids); }, a + 1));
  }
  return store;
}

void BM_Sync(benchmark::State& state) {
  const int n = qv::bench::scaled(10'000);
  auto store = primed(n);
  ContactSync sync(store);
  const Ids ids = knownBy(1, n);
  const int writesBefore = store->writes;
  for (auto _ : state) {
    auto result = finish(sync.sync(QStringLiteral("acct1@x"), [](std::int64_t) { return added(); },
                                   [&ids] { return idsOf(&ids); }, 2));
    benchmark::DoNotOptimize(result);
  }
  // Each key once a run: as many writes a run as the keys the run touched.
  state.counters["writes_per_sync"] =
      static_cast<double>(store->writes - writesBefore) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["keys"] = static_cast<double>(store->values.size());
  if (store->writes == writesBefore || store->values.empty()) {
    state.SkipWithError("the sync wrote nothing");
  }
}
BENCHMARK(BM_Sync)->Unit(benchmark::kMillisecond);

QCoro::Task<> roundTrip(MemoryKeyValueStore* store, const char* key) {
  auto text = co_await store->read(QString::fromLatin1(key));
  auto json = kiv::proto::Json::parse(text->toStdString());
  co_await store->write(QString::fromLatin1(key), QString::fromStdString(json.dump()));
}

// Floor: the two kept maps read, parsed, dumped and written back through the same store once
// each; a sync must read both and write both, so it cannot do less.
void BM_StoreRoundTripFloor(benchmark::State& state) {
  const int n = qv::bench::scaled(10'000);
  auto store = primed(n);
  for (auto _ : state) {
    finish(roundTrip(store.get(), ContactSync::kSnapshotsKey));
    finish(roundTrip(store.get(), ContactSync::kLedgerKey));
  }
}
BENCHMARK(BM_StoreRoundTripFloor)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_RATIO("BM_Sync", "BM_StoreRoundTripFloor",
               "the two kept maps read, parsed, dumped and written back through the same store");

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  return qv::bench::runWithRatios(argc, argv);
}
