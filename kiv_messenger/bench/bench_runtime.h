#pragma once
// What the messenger's benchmarks share: running a task to its end on the event loop, and one
// loopback test server with a runtime signed in on it (cheap password hashes, no request log).
//
//   BenchRuntime world;
//   const auto user = world.server.model().createAccount(email, password, …).userId;
//   world.signIn(email, password);   // the runtime is the running one from now on
//   int main(int argc, char** argv) { return runOverWorld(argc, argv, world); }
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include "async/loop.h"
#include "async/testing.h"
#include "bench/ratio_main.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "testserver/test_server.h"
#include "utils/memory_key_value_store.h"

namespace kiv::messenger::bench {

// Runs the task on the event loop until it ends (five minutes at most); rethrows its failure.
template <class T>
T finish(QCoro::Task<T> task) {
  auto out = async::testing::capture(std::move(task));
  async::testing::runUntil([&] { return out->done; }, std::chrono::minutes(5));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return *std::move(out->value);
}

// Hands out the one signed-in context it was given.
class FixedAuth final : public AuthTokenProvider {
 public:
  explicit FixedAuth(proto::MessengerAuthContext context) : context_(std::move(context)) {}
  QCoro::Task<proto::MessengerAuthContext> getAuthContext() override { return give(context_); }

 private:
  static QCoro::Task<proto::MessengerAuthContext> give(proto::MessengerAuthContext c) { co_return c; }
  proto::MessengerAuthContext context_;
};

struct BenchRuntime {
  testserver::TestServer server{[] {
    testserver::TestServerOptions o;
    o.model.passwordIterations = 1000;
    o.recordRequests = false;
    return o;
  }()};
  QTemporaryDir appSupport;
  std::unique_ptr<MessengerRuntime> runtime;

  BenchRuntime() { server.listen(); }

  // A runtime over the server, signed in as the account and installed as the running one.
  void signIn(const std::string& email, const std::string& password) {
    MessengerRuntimeOptions options;
    options.baseUrl = server.baseUrl();
    options.keyValueStore = std::make_shared<MemoryKeyValueStore>();
    const QString dir = appSupport.path();
    options.appSupportDirectory = [dir]() -> std::optional<QString> { return dir; };
    options.lifecycleObservers = [](auto) { return async::Subscription(); };
    options.eventBus.isAppActive = [] { return true; };
    runtime = std::make_unique<MessengerRuntime>(options);
    auto auth = std::make_shared<FixedAuth>(
        server.model().signIn(email, password, proto::DevicePlatform::desktop, "bench", "1.0"));
    finish(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
    KivMessenger::setRuntimeForTesting(runtime.get());
  }

  // Uninstalls and ends the runtime (the end of a benchmark's main).
  void dispose() {
    KivMessenger::setRuntimeForTesting(nullptr);
    if (runtime) finish(runtime->dispose());
  }
};

// The main of benchmarks over one world (a BenchRuntime made on first use): the runs with their
// ratios, then the world's runtime ends.
template <class World>
int runOverWorld(int argc, char** argv, World& (*world)()) {
  QCoreApplication app(argc, argv);
  qv::bench::detectSmoke(argc, argv);
  const int rc = qv::bench::runWithRatios(argc, argv);
  world().dispose();
  kiv::async::deleteLeftovers();
  return rc;
}

}  // namespace kiv::messenger::bench
