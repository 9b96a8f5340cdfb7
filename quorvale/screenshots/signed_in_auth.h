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

}  // namespace qv::shots
