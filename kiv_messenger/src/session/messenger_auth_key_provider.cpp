/*
 * Builds the bearer header from the current token and passes refresh requests on to a callback.
 * The token is read at each header request, so a change by the session manager shows in the next
 * one.
 */
#include "session/messenger_auth_key_provider.h"

namespace kiv::messenger {

namespace {

QCoro::Task<std::optional<std::string>> ready(std::optional<std::string> value) {
  co_return value;
}

QCoro::Task<rpc::AuthKeyRefreshResult> runRefresh(MessengerAuthKeyProvider::RefreshCallback cb,
                                                  bool force) {
  // `cb` is a copy in this frame, so it lives while its task is awaited.
  if (!cb) co_return rpc::AuthKeyRefreshResult::failedOther;
  auto refreshing = cb(force);
  rpc::AuthKeyRefreshResult result = co_await refreshing;
  co_return result;
}

}  // namespace

MessengerAuthKeyProvider::MessengerAuthKeyProvider(RefreshCallback cb)
    : refreshCallback(std::move(cb)) {}

QCoro::Task<std::optional<std::string>> MessengerAuthKeyProvider::authHeaderValue() {
  if (!token) return ready(std::nullopt);
  return ready("Bearer " + *token);
}

QCoro::Task<rpc::AuthKeyRefreshResult> MessengerAuthKeyProvider::refreshAuthKey(bool force) {
  return runRefresh(refreshCallback, force);
}

}  // namespace kiv::messenger
