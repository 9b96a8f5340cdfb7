// The support-team menu over 200 available products on the loopback test server (a third with
// the user on the team, a third where a team could be created, a third whose key another tenant
// holds too, which the probe drops): the time of one full load and the most probes in flight at once, next to one
// getAvailableProducts round trip in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "async/testing.h"
#include "bench/ratio_main.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "support/support_team_menu.h"
#include "testserver/support_model.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace {

using namespace kiv::messenger;
namespace proto = kiv::proto;
namespace async = kiv::async;
namespace ts = kiv::testserver;

class FixedAuth final : public AuthTokenProvider {
 public:
  explicit FixedAuth(proto::MessengerAuthContext context) : context_(std::move(context)) {}
  QCoro::Task<proto::MessengerAuthContext> getAuthContext() override { return give(context_); }

 private:
  static QCoro::Task<proto::MessengerAuthContext> give(proto::MessengerAuthContext c) { co_return c; }
  proto::MessengerAuthContext context_;
};

template <class T>
T finish(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  async::testing::runUntil([&] { return out->done; }, std::chrono::minutes(5));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return *std::move(out->value);
}

struct World {
  ts::TestServer server{[] {
    ts::TestServerOptions o;
    o.model.passwordIterations = 1000;
    o.recordRequests = false;
    return o;
  }()};
  QTemporaryDir appSupport;
  std::unique_ptr<MessengerRuntime> runtime;
  int products = 0;

  World() {
    server.listen();
    const auto user = server.model().createAccount("bench@bench.test", "password-bench", "benchuser", "Bench", true).userId;
    auto& support = server.model().support();
    products = qv::bench::scaled(200);
    for (int i = 0; i < products; ++i) {
      const std::string key = "product-" + std::to_string(1000 + i);
      support.addProduct("kiv", key, "Product " + std::to_string(i));
      if (i % 3 == 0) support.seedTeam("kiv", key, {{user, proto::SupportTeamRole::owner, 1}});
      if (i % 3 == 2) support.addProduct("partner", key, "Partner product " + std::to_string(i));
    }
    MessengerRuntimeOptions options;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
    const QString dir = appSupport.path();
    options.appSupportDirectory = [dir]() -> std::optional<QString> { return dir; };
    options.lifecycleObservers = [](auto) { return async::Subscription(); };
    options.eventBus.isAppActive = [] { return true; };
    runtime = std::make_unique<MessengerRuntime>(options);
    auto auth = std::make_shared<FixedAuth>(server.model().signIn(
        "bench@bench.test", "password-bench", proto::DevicePlatform::desktop, "bench", "1.0"));
    finish(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
    KivMessenger::setRuntimeForTesting(runtime.get());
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

void BM_AvailableProducts(benchmark::State& state) {
  (void)world();
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto products = finish(KivMessenger::rooms().availableProducts());
    listed = products.size();
    benchmark::DoNotOptimize(products);
  }
  state.counters["products"] = static_cast<double>(listed);
}
BENCHMARK(BM_AvailableProducts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QV_BENCH_RATIO("BM_MenuLoad", "BM_AvailableProducts");

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int rc = qv::bench::runWithRatios(argc, argv);
  KivMessenger::setRuntimeForTesting(nullptr);
  finish(world().runtime->dispose());
  return rc;
}
