/*
 * Puts a shared refresh before each header read: authHeaderValue() goes through refreshAuthKey(),
 * whose flight runs refreshOnce(), then reads the wrapped provider's header.
 */
#include "client/auth_key_provider.h"

namespace kiv::rpc {

SingleFlightKeyProvider::SingleFlightKeyProvider(std::shared_ptr<RefreshingAuthKeyProvider> wrapped)
    : wrapped_(std::move(wrapped)), flight_("Concurrent refresh calls detected.") {}

std::shared_ptr<SingleFlightKeyProvider> SingleFlightKeyProvider::create(
    std::shared_ptr<RefreshingAuthKeyProvider> wrapped) {
  // make_shared cannot reach the private constructor; the object must be shared, since its methods
  // call shared_from_this().
  return std::shared_ptr<SingleFlightKeyProvider>(new SingleFlightKeyProvider(std::move(wrapped)));
}

QCoro::Task<AuthKeyRefreshResult> SingleFlightKeyProvider::refreshAuthKey(bool /*force*/) {
  auto self = shared_from_this();
  return flight_.run([self] { return refreshOnce(self); });
}

QCoro::Task<AuthKeyRefreshResult> SingleFlightKeyProvider::refreshOnce(
    std::shared_ptr<SingleFlightKeyProvider> self) {
  auto wrapped = self->wrapped_;
  std::optional<std::string> current = co_await wrapped->authHeaderValue();
  // An absent header never matches: a rejection that left "Bearer a" in place is answered from
  // memory, one that left no header asks the wrapped provider again.
  if (self->headerAfterLastRefresh_ && self->headerAfterLastRefresh_ == current &&
      self->lastResult_ == AuthKeyRefreshResult::failedUnauthorized) {
    co_return AuthKeyRefreshResult::failedUnauthorized;
  }
  AuthKeyRefreshResult result = co_await wrapped->refreshAuthKey(false);
  // Read only now, as the refresh may have changed the header; if an await throws, the earlier
  // pair stays.
  std::optional<std::string> after = co_await wrapped->authHeaderValue();
  self->headerAfterLastRefresh_ = std::move(after);
  self->lastResult_ = result;
  co_return result;
}

QCoro::Task<std::optional<std::string>> SingleFlightKeyProvider::authHeaderValue() {
  return headerAfterRefresh(shared_from_this());
}

QCoro::Task<std::optional<std::string>> SingleFlightKeyProvider::headerAfterRefresh(
    std::shared_ptr<SingleFlightKeyProvider> self) {
  // The result is ignored, so a refresh reporting failure still yields the current header; an
  // exception propagates.
  co_await self->refreshAuthKey(false);
  std::optional<std::string> value = co_await self->wrapped_->authHeaderValue();
  co_return value;
}

}  // namespace kiv::rpc
