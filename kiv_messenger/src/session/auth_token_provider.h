#pragma once
// Where the messenger session's identity comes from: the application's sign-in gives the
// auth context that the server exchanges for a messenger session.
#include <qcoro/qcorotask.h>

#include "protocol/messenger_auth_context.h"

namespace kiv::messenger {

class AuthTokenProvider {
 public:
  virtual ~AuthTokenProvider() = default;
  // The current auth context; fails (for example with a state error) when signed out.
  virtual QCoro::Task<proto::MessengerAuthContext> getAuthContext() = 0;
};

}  // namespace kiv::messenger
