#pragma once
// The client's auth key provider slot and the single-flight wrapper around it.
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "async/completion.h"

namespace kiv::rpc {

enum class AuthKeyRefreshResult {
  success,             // a new credential is in place
  skipped,             // no refresh was needed, or another one already ran
  failedUnauthorized,  // the server rejected the identity; the credential was cleared
  failedOther,         // failed for another reason (no connection, ...)
};

// Gives the complete value of the authorization header ("Bearer <token>"), or nothing.
class AuthKeyProvider {
 public:
  virtual ~AuthKeyProvider() = default;
  virtual QCoro::Task<std::optional<std::string>> authHeaderValue() = 0;
};

// A provider that can also renew its credential; the client then repeats a call once after a
// bare 401.
class RefreshingAuthKeyProvider : public AuthKeyProvider {
 public:
  virtual QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool force = false) = 0;
};

// Runs the wrapped provider's refreshes one at a time: concurrent callers share the pending
// refresh. authHeaderValue() first awaits a refresh, so a due refresh completes before the
// request leaves. After a refresh that ended in failedUnauthorized, another one is not tried
// while the header value is unchanged.
class SingleFlightKeyProvider final : public RefreshingAuthKeyProvider,
                                      public std::enable_shared_from_this<SingleFlightKeyProvider> {
 public:
  static std::shared_ptr<SingleFlightKeyProvider> create(
      std::shared_ptr<RefreshingAuthKeyProvider> wrapped);

  QCoro::Task<std::optional<std::string>> authHeaderValue() override;
  QCoro::Task<AuthKeyRefreshResult> refreshAuthKey(bool force = false) override;

  const std::shared_ptr<RefreshingAuthKeyProvider>& wrapped() const { return wrapped_; }
  bool isRefreshing() const { return flight_.isPending(); }

 private:
  explicit SingleFlightKeyProvider(std::shared_ptr<RefreshingAuthKeyProvider> wrapped);
  static QCoro::Task<AuthKeyRefreshResult> refreshOnce(
      std::shared_ptr<SingleFlightKeyProvider> self);
  static QCoro::Task<std::optional<std::string>> headerAfterRefresh(
      std::shared_ptr<SingleFlightKeyProvider> self);

  std::shared_ptr<RefreshingAuthKeyProvider> wrapped_;
  async::SingleFlight<AuthKeyRefreshResult> flight_;
  std::optional<std::string> headerAfterLastRefresh_;
  std::optional<AuthKeyRefreshResult> lastResult_;
};

}  // namespace kiv::rpc
