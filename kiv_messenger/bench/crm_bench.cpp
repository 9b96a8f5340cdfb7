// The CRM core: loading 250, 2,500 and 10,000 deals through the controller from the loopback test
// server (time to the ready state, and the process's peak resident memory), next to decoding
// the same pages from their JSON text; encoding the 10,000-deal steps copy and storing it, next
// to a plain dump of the same deals; and the per-currency totals of 10,000 deals, next to
// summing their amounts as doubles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "async/loop.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "bench_runtime.h"
#include "cache/messenger_cache_store.h"
#include "crm/crm_controller.h"
#include "crm/crm_rpc.h"
#include "crm/crm_state.h"
#include "protocol/all.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
namespace async = kiv::async;
namespace ts = kiv::testserver;

using kiv::messenger::bench::finish;

double peakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// One server, one signed-in runtime, one space per deal count.
struct World : kiv::messenger::bench::BenchRuntime {
  std::int64_t user = 0;
  std::map<int, std::int64_t> spaces;  // deal count → space

  World() {
    user = server.model().createAccount("bench@bench.test", "password-bench", "benchuser", "Bench", true).userId;
    signIn("bench@bench.test", "password-bench");
  }

  std::int64_t spaceWith(int deals) {
    if (auto it = spaces.find(deals); it != spaces.end()) return it->second;
    auto& crm = server.model().crm();
    const auto space = crm.addSpace("Space " + std::to_string(deals));
    const auto segment = crm.addSegment(space, "All");
    crm.setRole(segment, user, "crm_manager", true, true);
    crm.addPipeline(space, "Main", {{"Won", "won", 3}, {"Lead", "open", 1}, {"Talk", "open", 2}});
    crm.seedDeals(segment, user, deals);
    spaces[deals] = space;
    return space;
  }

  // The pages of the space as the server writes them.
  std::vector<std::string> pageTexts(std::int64_t space) {
    std::vector<std::string> out;
    ts::CrmModel::DealQuery q;
    q.spaceId = space;
    q.ownerUserId = user;
    do {
      const proto::CrmDealPage page = server.model().crm().listDeals(user, q);
      out.push_back(page.toJson().dump());
      q.cursor = page.nextCursor;
    } while (q.cursor);
    return out;
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

std::vector<proto::CrmDealView> decodePages(const std::vector<std::string>& texts) {
  std::vector<proto::CrmDealView> deals;
  for (const auto& t : texts) {
    proto::CrmDealPage page = proto::CrmDealPage::fromJson(proto::parseJson(t));
    for (auto& d : page.items) deals.push_back(std::move(d));
  }
  return deals;
}

void BM_Load(benchmark::State& state) {
  const int count = qv::bench::scaled(static_cast<int>(state.range(0)));
  World& w = world();
  const auto space = w.spaceWith(count);
  CrmController c(CrmRpc::over(*w.runtime), w.runtime->cacheStore(), {}, space, w.user);
  c.stepsMode = false;  // the owner's deals, no copy written
  for (auto _ : state) {
    finish(c.load());
    const auto* ready = std::get_if<CrmReady>(&c.state());
    if (ready == nullptr || ready->deals.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError("load did not end ready");
      break;
    }
  }
  state.counters["peak_rss_mb"] = peakRssMb();
  c.dispose();
}
BENCHMARK(BM_Load)->Arg(250)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: the same pages decoded from their JSON text on this thread, no network; every deal
// shown comes out of this decode, so a load cannot do less.
void BM_DecodePages(benchmark::State& state) {
  const int count = qv::bench::scaled(static_cast<int>(state.range(0)));
  World& w = world();
  const auto texts = w.pageTexts(w.spaceWith(count));
  for (auto _ : state) benchmark::DoNotOptimize(decodePages(texts));
}
BENCHMARK(BM_DecodePages)->Arg(250)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct TenThousand {
  std::vector<proto::CrmDealView> deals;
  std::vector<CrmPipelineInfo> pipelines;
  QString copy;
};

const TenThousand& tenThousand() {
  static const TenThousand* data = [] {
    World& w = world();
    const auto space = w.spaceWith(qv::bench::scaled(10'000));
    auto* d = new TenThousand;
    d->deals = decodePages(w.pageTexts(space));
    d->pipelines = finish(CrmRpc::over(*w.runtime).pipelines(space));
    d->copy = crmStepsCopyText(d->deals, d->pipelines);
    return d;
  }();
  return *data;
}

void BM_StepsCopy_Encode(benchmark::State& state) {
  const auto& d = tenThousand();
  for (auto _ : state) benchmark::DoNotOptimize(crmStepsCopyText(d.deals, d.pipelines));
}
BENCHMARK(BM_StepsCopy_Encode)->Unit(benchmark::kMillisecond);

void BM_StepsCopy_PutCrm(benchmark::State& state) {
  const auto& d = tenThousand();
  MessengerCacheStore* store = world().runtime->cacheStore();
  for (auto _ : state) finish(store->putCrm(QStringLiteral("steps:bench"), d.copy));
}
BENCHMARK(BM_StepsCopy_PutCrm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: the same deals put into one JSON array and dumped; the kept copy is that text, so no
// way of keeping it writes less.
void BM_StepsCopy_PlainDump(benchmark::State& state) {
  const auto& d = tenThousand();
  for (auto _ : state) {
    proto::Json list = proto::Json::array();
    for (const auto& deal : d.deals) list.push_back(deal.toJson());
    benchmark::DoNotOptimize(list.dump());
  }
}
BENCHMARK(BM_StepsCopy_PlainDump)->Unit(benchmark::kMillisecond);

void BM_StageTotals(benchmark::State& state) {
  const auto& d = tenThousand();
  for (auto _ : state) benchmark::DoNotOptimize(crmStageTotals(d.deals));
}
BENCHMARK(BM_StageTotals)->Unit(benchmark::kMicrosecond);

// Floor: one pass summing the open deals' amounts per currency as doubles; the totals read
// every open deal's amount, and this pass reads nothing else.
void BM_StageTotals_Doubles(benchmark::State& state) {
  const auto& d = tenThousand();
  for (auto _ : state) {
    std::vector<std::pair<std::string, double>> sums;
    for (const auto& deal : d.deals) {
      if (deal.closedAt || !deal.amount || !deal.currency) continue;
      const double v = std::strtod(deal.amount->c_str(), nullptr);
      auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == *deal.currency; });
      if (it == sums.end()) {
        sums.emplace_back(*deal.currency, v);
      } else {
        it->second += v;
      }
    }
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_StageTotals_Doubles)->Unit(benchmark::kMicrosecond);

}  // namespace

QV_BENCH_RATIO("BM_Load/250", "BM_DecodePages/250",
               "the same pages decoded from their JSON text on this thread");
QV_BENCH_RATIO("BM_Load/2500", "BM_DecodePages/2500",
               "the same pages decoded from their JSON text on this thread");
QV_BENCH_RATIO("BM_Load/10000", "BM_DecodePages/10000",
               "the same pages decoded from their JSON text on this thread");
QV_BENCH_RATIO("BM_StepsCopy_Encode", "BM_StepsCopy_PlainDump",
               "the same deals put into one JSON array and dumped");
QV_BENCH_RATIO("BM_StepsCopy_PutCrm", "BM_StepsCopy_PlainDump",
               "the same deals put into one JSON array and dumped");
QV_BENCH_RATIO("BM_StageTotals", "BM_StageTotals_Doubles",
               "the open deals' amounts summed per currency as doubles");

int main(int argc, char** argv) { return kiv::messenger::bench::runOverWorld(argc, argv, world); }
