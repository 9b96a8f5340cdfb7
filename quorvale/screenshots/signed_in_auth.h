#pragma once
// Answers every request with one signed-in context: the scenes sign in to the in-process test
// server once and keep that account.
#include <utility>

#include "session/auth_token_provider.h"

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
