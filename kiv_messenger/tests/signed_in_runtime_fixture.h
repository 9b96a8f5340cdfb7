#pragma once
// Runtimes signed in against the loopback test server on virtual time.
//   ServerRuntimeFixture: the server, a clock and an application-support folder; the suite seeds
//     the server, then signs a runtime in with `signIn`.
//   SignedInRuntimeFixture: Ann signed in at once and installed as the runtime of KivMessenger;
//     a fixture grants her the rights its area needs.
//   DemoRuntimeFixture: the demo seed's account signed in on real time and installed.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/errors.h"
#include "async/scheduler.h"
#include "async/testing.h"
#include "client/client.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "server_test_support.h"
#include "session_test_support.h"
#include "testserver/test_server.h"

namespace kiv::messenger::testing {

// An auth provider handing out the account's context, signed in on the server from a desktop.
inline std::shared_ptr<FakeAuthProvider> signedInAuth(testserver::TestServer& server, const std::string& email,
                                                      const std::string& password) {
  auto auth = std::make_shared<FakeAuthProvider>();
  auth->context = server.model().signIn(email, password, proto::DevicePlatform::desktop, "box", "1.0");
  return auth;
}

// The runtime's client, to see when the last call on it ended; none before a sign-in.
inline std::weak_ptr<rpc::Client> clientOf(const MessengerRuntime* runtime) {
  if (!runtime) return {};
  try {
    return runtime->sharedClient();
  } catch (const async::StateError&) {
    return {};
  }
}

// Once the runtime ended: the server stops answering, and a few rounds of real and virtual time
// let the calls still in flight (the heartbeat, the locale) fail, and their transport retries
// end, before the scheduler goes. A round ends early once the runtime's client is released (its
// calls hold it) and no timer is left, so an end with nothing in flight waits for nothing.
inline void refuseAndLetCallsEnd(testserver::TestServer& server, async::VirtualScheduler& sched,
                                 const std::weak_ptr<rpc::Client>& client,
                                 std::chrono::milliseconds round = std::chrono::milliseconds(100)) {
  server.refuseConnections();
  for (int i = 0; i < 3; ++i) {
    // One pass of the loop first: a refused call of another client learns of it there and
    // leaves its retry on the scheduler.
    bool looked = false;
    const bool ended = async::testing::settle(
        [&] {
          if (!std::exchange(looked, true)) return false;
          return client.expired() && sched.pendingCount() == 0;
        },
        round);
    if (ended) return;
    sched.advance(std::chrono::seconds(1));
  }
}

class ServerRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(appSupport.isValid());
  }

  // The runtime ends (and leaves KivMessenger when it was installed there), then the server.
  void TearDown() override {
    const std::weak_ptr<rpc::Client> client = clientOf(runtime.get());
    if (runtime) {
      auto closing = async::testing::capture(runtime->dispose());
      EXPECT_TRUE(runToEnd([&] { return closing->done; }));
      EXPECT_FALSE(closing->error) << "the runtime's dispose failed";
    }
    if (installed) KivMessenger::setRuntimeForTesting(nullptr);
    installed = false;
    runtime.reset();
    refuseAndLetCallsEnd(server, sched, client, endRound);
  }

  // A runtime over the server signed in as the account, its init run to the end. Its cache lives
  // in the application-support folder unless `withAppSupport` is false; `install` makes it the
  // running one.
  void signIn(const std::string& email, const std::string& password, bool withAppSupport = true,
              bool install = false) {
    runtime = std::make_unique<MessengerRuntime>(serverRuntimeOptions(
        server.baseUrl(), withAppSupport ? std::optional<QString>(appSupport.path()) : std::nullopt, &sched));
    auth = signedInAuth(server, email, password);
    auto init = async::testing::capture(runtime->init(auth, nullptr, KivMessengerLocale(), {}));
    ASSERT_TRUE(runToEnd([&] { return init->done; }));
    if (init->error) std::rethrow_exception(init->error);
    if (install) KivMessenger::setRuntimeForTesting(runtime.get());
    installed = install;
  }

  // Runs the event loop until `done` (20 s at most); virtual time stands still. A suite whose
  // set-up needs its timers to run moves virtual time along here.
  virtual bool runToEnd(const std::function<bool()>& done) {
    return async::testing::runUntil(done, std::chrono::seconds(20));
  }

  // Ann and Bob, whose passwords are "password-ann" and "password-bob".
  void addAnnAndBob() {
    ann = model().createAccount("ann@example.test", "password-ann", "ann", "Ann", true).userId;
    bob = model().createAccount("bob@example.test", "password-bob", "bob", "Bob", true).userId;
  }

  testserver::Model& model() { return server.model(); }

  testserver::TestServer server{quickPasswords()};
  async::VirtualScheduler sched;
  QTemporaryDir appSupport;
  std::unique_ptr<MessengerRuntime> runtime;
  std::shared_ptr<FakeAuthProvider> auth;
  testserver::UserId ann = 0, bob = 0;
  // How long each round of the server's end lasts.
  std::chrono::milliseconds endRound{100};

 private:
  bool installed = false;
};

class DemoRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    seed = server.seedDemo();
    seedMore();
    runtime = std::make_unique<MessengerRuntime>(serverRuntimeOptions(server.baseUrl(), dir.path()));
    auto init = async::testing::capture(runtime->init(signedInAuth(server, seed.demo.email, seed.demo.password),
                                                      nullptr, KivMessengerLocale(), {}));
    ASSERT_TRUE(async::testing::runUntil([&] { return init->done; }));
    ASSERT_FALSE(init->error);
    KivMessenger::setRuntimeForTesting(runtime.get());
  }

  void TearDown() override {
    KivMessenger::setRuntimeForTesting(nullptr);
    if (runtime) {
      auto closing = async::testing::capture(runtime->dispose());
      async::testing::runUntil([&] { return closing->done; }, std::chrono::seconds(20));
    }
  }

  // What a suite adds to the demo seed before the sign-in.
  virtual void seedMore() {}

  testserver::TestServer server{quickPasswords()};
  testserver::DemoSeed seed;
  QTemporaryDir dir;
  std::unique_ptr<MessengerRuntime> runtime;
};

class SignedInRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<testserver::TestServer>(quickPasswords());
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
    const std::weak_ptr<rpc::Client> client = clientOf(runtime.get());
    if (runtime) finish(runtime->dispose());
    runtime.reset();
    refuseAndLetCallsEnd(*server, sched, client);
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
    return signedInAuth(*server, email, "pw-" + email);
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

  // Every call sent has been answered to its caller: a late answer has been handled.
  bool callsAnswered() const { return runtime->client().rpc().callsInFlight() == 0; }

  // Gives queued network work a moment; for checks that something did NOT happen. Never the
  // step before a clock advance: wait for what the advance needs instead.
  static void pauseRealTime() {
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
