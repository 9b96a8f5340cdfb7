// The support-team menu over 200 available products on the loopback test server (a third with
// the user on the team, a third where a team could be created, a third whose key another tenant
// holds too, which the probe drops): the time of one full load and the most probes in flight at once, next to one
// getAvailableProducts round trip in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <QCoreApplication>

#include "bench/ratio_main.h"
#include "bench_runtime.h"
#include "rooms/kiv_messenger_rooms.h"
#include "support/support_team_menu.h"
#include "testserver/support_model.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;

using kiv::messenger::bench::finish;

struct World : kiv::messenger::bench::BenchRuntime {
  int products = 0;

  World() {
    auto& model = server.model();
    const auto user = model.createAccount("bench@bench.test", "password-bench", "benchuser", "Bench", true).userId;
    auto& support = model.support();
    products = qv::bench::scaled(200);
    for (int i = 0; i < products; ++i) {
      const std::string key = "product-" + std::to_string(1000 + i);
      support.addProduct("kiv", key, "Product " + std::to_string(i));
      if (i % 3 == 0) support.seedTeam("kiv", key, {{user, proto::SupportTeamRole::owner, 1}});
      if (i % 3 == 2) support.addProduct("partner", key, "Partner product " + std::to_string(i));
    }
    signIn("bench@bench.test", "password-bench");
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

void BM_MenuLoad(benchmark::State& state) {
  World& w = world();
  int peak = 0;
  for (auto _ : state) {
    SupportTeamMenu menu;
    const auto members = finish(menu.load());
    if (members.empty() || !menu.candidates() || menu.candidates()->empty()) {
      state.SkipWithError("the menu found nothing");
      break;
    }
    peak = std::max(peak, menu.peakProbes());
  }
  state.counters["seeded"] = w.products;
  state.counters["peak_in_flight"] = peak;
}
BENCHMARK(BM_MenuLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: one getAvailableProducts round trip to the same server; the menu needs that answer,
// so its load cannot take less.
void BM_AvailableProducts(benchmark::State& state) {
  (void)world();
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto products = finish(KivMessenger::rooms().availableProducts());
    listed = products.size();
    benchmark::DoNotOptimize(products);
  }
  state.counters["products"] = static_cast<double>(listed);
  if (listed == 0) state.SkipWithError("the server listed no product");
}
BENCHMARK(BM_AvailableProducts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QV_BENCH_RATIO("BM_MenuLoad", "BM_AvailableProducts",
               "one getAvailableProducts round trip to the same server");

int main(int argc, char** argv) { return kiv::messenger::bench::runOverWorld(argc, argv, world); }
