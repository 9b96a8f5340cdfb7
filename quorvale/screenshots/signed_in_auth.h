#pragma once
// Answers every request with one signed-in context: the scenes sign in to the in-process test
// server once and keep that account.
#include <memory>
#include <utility>

#include "async/testing.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "runtime_test_support.h"
#include "screenshot_scene.h"
#include "session/auth_token_provider.h"
#include "testserver/test_server.h"

namespace qv::shots {

class SignedInAuth final : public kiv::messenger::AuthTokenProvider {
 public:
  explicit SignedInAuth(kiv::proto::MessengerAuthContext context) : context_(std::move(context)) {}
  QCoro::Task<kiv::proto::MessengerAuthContext> getAuthContext() override { return give(context_); }

 private:
  static QCoro::Task<kiv::proto::MessengerAuthContext> give(kiv::proto::MessengerAuthContext context) {
    co_return context;
  }
  kiv::proto::MessengerAuthContext context_;
};

// The demo account's runtime against the scene's server, installed for the messenger's screens
// while it lives; ready() says whether its init went through.
class DemoRuntime {
 public:
  DemoRuntime(kiv::testserver::TestServer& server, const kiv::testserver::DemoSeed& seed)
      : runtime_(kiv::messenger::testing::serverRuntimeOptions(server.baseUrl(), std::nullopt)) {
    kiv::messenger::KivMessenger::setRuntimeForTesting(&runtime_);
    auto auth = std::make_shared<SignedInAuth>(server.model().signIn(
        seed.demo.email, seed.demo.password, kiv::proto::DevicePlatform::desktop, "shots", "1.0"));
    auto init = kiv::async::testing::capture(runtime_.init(auth, nullptr, kiv::messenger::KivMessengerLocale(QStringLiteral("en")), {}));
    waitUntil([&] { return init->done; }, 15000);
    ready_ = init->done && !init->error;
  }
  ~DemoRuntime() {
    kiv::messenger::KivMessenger::setRuntimeForTesting(nullptr);
    auto done = kiv::async::testing::capture(runtime_.dispose());
    waitUntil([&] { return done->done; }, 5000);
  }
  DemoRuntime(const DemoRuntime&) = delete;
  DemoRuntime& operator=(const DemoRuntime&) = delete;
  bool ready() const { return ready_; }
  kiv::messenger::MessengerRuntime& runtime() { return runtime_; }

 private:
  kiv::messenger::MessengerRuntime runtime_;
  bool ready_ = false;
};

}  // namespace qv::shots
