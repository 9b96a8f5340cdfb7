#pragma once
// The bearer token the client sends, and the hook through which the client asks the session
// manager for a refresh.
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/auth_key_provider.h"

namespace kiv::messenger {

class MessengerAuthKeyProvider final : public rpc::RefreshingAuthKeyProvider {
 public:
  using RefreshCallback = std::function<QCoro::Task<rpc::AuthKeyRefreshResult>(bool force)>;

  explicit MessengerAuthKeyProvider(RefreshCallback refreshCallback);

  // "Bearer <token>", or nothing without a token.
  QCoro::Task<std::optional<std::string>> authHeaderValue() override;
  QCoro::Task<rpc::AuthKeyRefreshResult> refreshAuthKey(bool force = false) override;

  std::optional<std::string> token;
  RefreshCallback refreshCallback;
};

}  // namespace kiv::messenger
