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

// Signs the runtime in as the person on the scene's server, in English; false when that did not
// go through.
inline bool signInOn(kiv::messenger::MessengerRuntime& runtime, kiv::testserver::TestServer& server,
                     const kiv::testserver::DemoSeed::Person& person) {
  auto auth = std::make_shared<SignedInAuth>(
      server.model().signIn(person.email, person.password, kiv::proto::DevicePlatform::desktop, "shots", "1.0"));
  auto init = kiv::async::testing::capture(
      runtime.init(auth, nullptr, kiv::messenger::KivMessengerLocale(QStringLiteral("en")), {}));
  waitUntil("the runtime to sign in", [&] { return init->done; });
  return init->done && !init->error;
}

// Ends the runtime.
inline void endRuntime(kiv::messenger::MessengerRuntime& runtime) {
  auto done = kiv::async::testing::capture(runtime.dispose());
  waitUntil("the runtime to end", [&] { return done->done; });
}

}  // namespace qv::shots
