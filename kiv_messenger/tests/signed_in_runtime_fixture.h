#pragma once
// A signed-in runtime against the loopback test server on virtual time, installed as the
// runtime of KivMessenger; a fixture grants its user the rights its area needs.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {

class SignedInRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::TestServerOptions o;
    o.model.passwordIterations = 1000;
    server = std::make_unique<testserver::TestServer>(o);
    ASSERT_TRUE(server->listen());
    me = account("ann@example.test", "Ann");
    grantRights(me);
    runtime = std::make_unique<MessengerRuntime>(runtimeOptions());
    runtime->configureErrorReporter(reporter);
    KivMessenger::setRuntimeForTesting(runtime.get());
    initRuntime();
  }

  void TearDown() override {
    KivMessenger::setRuntimeForTesting(nullptr);
    if (runtime) finish(runtime->dispose());
    runtime.reset();
    server->refuseConnections();
    for (int i = 0; i < 3; ++i) {
      async::testing::runUntil([] { return false; }, std::chrono::milliseconds(100));
      sched.advance(std::chrono::seconds(1));
    }
    async::drain();
  }

  // What the signed-in user may do beyond a plain account.
  virtual void grantRights(testserver::UserId) {}

  virtual MessengerRuntimeOptions runtimeOptions() {
    return serverRuntimeOptions(server->baseUrl(), std::nullopt, &sched);
  }

  testserver::UserId account(const std::string& email, const std::string& name) {
    return server->model().createAccount(email, "pw-" + email, name, name, true).userId;
  }

  std::shared_ptr<FakeAuthProvider> authFor(const std::string& email) {
    auto auth = std::make_shared<FakeAuthProvider>();
    auth->context =
        server->model().signIn(email, "pw-" + email, proto::DevicePlatform::desktop, "box", "1.0");
    return auth;
  }

  void initRuntime() {
    auto out = async::testing::capture(
        runtime->init(authFor("ann@example.test"), nullptr, KivMessengerLocale(), {}));
    ASSERT_TRUE(pump([&] { return out->done; }));
    ASSERT_FALSE(out->error);
  }

  // Another signed-in runtime (the caller installs it where needed and disposes it).
  std::unique_ptr<MessengerRuntime> signInRuntime(const std::string& email) {
    auto other = std::make_unique<MessengerRuntime>(runtimeOptions());
    auto out = async::testing::capture(other->init(authFor(email), nullptr, KivMessengerLocale(), {}));
    EXPECT_TRUE(pump([&] { return out->done; }));
    EXPECT_FALSE(out->error);
    return other;
  }

  // Runs the event loop with virtual time moving along at about the real pace.
  bool pump(const std::function<bool()>& done) {
    QElapsedTimer real;
    real.start();
    const auto origin = sched.now();
    return async::testing::runUntil([&] {
      if (done()) return true;
      const auto target = origin + std::chrono::milliseconds(real.elapsed());
      if (target > sched.now()) sched.advance(target - sched.now());
      return false;
    });
  }

  template <class T>
  T finish(QCoro::Task<T> task) {
    auto out = async::testing::capture(std::move(task));
    EXPECT_TRUE(pump([&] { return out->done; }));
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return *std::move(out->value);
  }

  // Gives queued network work a moment; for checks that something did NOT happen.
  static void settle() {
    async::testing::runUntil([] { return false; }, std::chrono::milliseconds(150));
  }

  int sent(const char* endpoint, const char* method) const {
    return static_cast<int>(
        server->http().requestsFor(QString::fromLatin1(endpoint), method).size());
  }

  std::size_t requestsTo(std::initializer_list<const char*> endpoints) const {
    std::size_t n = 0;
    for (const auto& r : server->http().requests()) {
      for (const char* endpoint : endpoints) n += r.endpoint() == QString::fromLatin1(endpoint);
    }
    return n;
  }

  static std::string stateError(const std::function<void()>& f) {
    try {
      f();
    } catch (const async::StateError& e) {
      return e.what();
    }
    return "no state error";
  }

  async::VirtualScheduler sched;
  std::unique_ptr<testserver::TestServer> server;
  std::unique_ptr<MessengerRuntime> runtime;
  std::shared_ptr<RecordingErrorReporter> reporter = std::make_shared<RecordingErrorReporter>();
  testserver::UserId me = 0;
};

}  // namespace kiv::messenger::testing
