#pragma once
// The CRM's one road to the server: the `crm` endpoint of the session's RPC client, every call
// through the session's auth retry, the JSON-text results read into the CRM's values, the list
// of spaces kept in the offline cache, and the sending of activities (directly and from the
// outbox, with the same arguments).
//
//   CrmRpc rpc = CrmRpc::overRuntime();          // the running runtime's client
//   auto spaces = co_await rpc.context();        // from the copy when the server is unreachable
//   auto page = co_await rpc.deals(7, std::nullopt, me, false, std::nullopt, std::nullopt, {});
//   auto room = co_await rpc.call<std::int64_t>([](rpc::Client& c) {
//     return c.crm.getOrCreateDealRoom(42);
//   });
//
// A CrmRpc holds the client and looks the session manager and the cache store up at each call,
// so a disposed runtime fails the next call with its state error before any request. It shows
// nothing; callers decide what a failure means.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include "client/client.h"
#include "crm/crm_state.h"
#include "outbox/outbox_item.h"
#include "outbox/outbox_sender.h"
#include "protocol/all.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

class MessengerCacheStore;
class MessengerRuntime;

// A proposal's status record ("status", "expiresAt", ...).
using CrmProposalStatus = std::map<QString, QVariant>;

// The server could not be reached or gave no typed answer: time-outs (the outbox's step limit
// included), connection and TLS failures, HTTP-layer failures and every status failure of the
// RPC client without a typed record (a bare 403 or 404 too). Typed CRM records, state errors
// and the rest are not. The outbox decides its retries by the same test.
inline bool isCrmTransportFailure(std::exception_ptr error) {
  return isTransientSendFailure(std::move(error));
}

// The server refused CRM data to this user (CrmAccessDenied).
bool isCrmAccessDenied(const std::exception_ptr& error);

// The cache key of the context copy.
inline constexpr const char* kCrmContextKey = "context";

class CrmRpc {
 public:
  // Where a call finds the session manager and the cache store; the running runtime
  // (KivMessenger::runtime()) when a function is empty.
  struct Lookups {
    SessionManagerLookup sessionManager;
    std::function<MessengerCacheStore*()> cacheStore;
  };

  explicit CrmRpc(std::shared_ptr<rpc::Client> client, Lookups lookups = {});
  // Over the client of KivMessenger::runtime(); its not-initialised state error without one.
  static CrmRpc overRuntime();
  // Over one runtime's client, looking its manager and cache up at each call.
  static CrmRpc over(MessengerRuntime& runtime);

  // A fresh idempotency key: "crm-ui:" and a random UUID.
  static QString newIdempotencyKey();

  // Runs one server call through the auth retry; outcomes unchanged. Fails with the state
  // error "MessengerSessionManager отсутствует. …" before any request without a manager.
  template <class T>
  QCoro::Task<T> call(std::function<QCoro::Task<T>(rpc::Client&)> operation) const {
    return runCall<T>(client_, sessionManagerLookup(), std::move(operation));
  }

  // The spaces in the server's order; stored as the copy "context" once they read. Denial
  // removes the copy; only a transport failure reads it (a damaged one is removed once).
  QCoro::Task<std::vector<CrmSpaceInfo>> context() const;
  QCoro::Task<std::vector<CrmPipelineInfo>> pipelines(std::int64_t spaceId) const;
  QCoro::Task<proto::CrmDealPage> deals(std::int64_t spaceId, std::optional<std::string> cursor,
                                        std::optional<std::int64_t> assigneeId, bool overdue,
                                        std::optional<std::int64_t> ownerUserId,
                                        std::optional<std::int64_t> segmentId,
                                        std::optional<std::string> text) const;
  QCoro::Task<proto::CrmDealView> deal(std::int64_t dealId) const;
  QCoro::Task<proto::CrmCompanyDetails> company(std::int64_t companyId) const;
  // After the company with the id `afterCompanyId` (sent as its decimal text).
  QCoro::Task<std::vector<proto::CrmCompanyView>> companies(
      std::int64_t spaceId, std::optional<std::int64_t> afterCompanyId = std::nullopt) const;
  QCoro::Task<std::vector<proto::CrmCompanyView>> searchCompanies(std::int64_t spaceId,
                                                                  QString query) const;
  QCoro::Task<std::vector<proto::CrmUserView>> assignableUsers(std::int64_t spaceId,
                                                               std::int64_t segmentId) const;
  // Fails when the text is no JSON object.
  QCoro::Task<CrmProposalStatus> proposalStatus(std::int64_t proposalId) const;
  // Sends an activity {"spaceId", "dealVersion", "fields", "nextStep"} under the key. A space
  // id or deal version that is no integer fails before any request.
  QCoro::Task<proto::CrmChangesetView> activity(proto::Json activity, QString clientTxnId) const;
  QCoro::Task<proto::AttachmentUrl> attachmentUrl(QString mxcUrl, bool thumbnail = false) const;

  // The outbox's sender of queued activities: the row's body through activity() with the
  // row's client transaction id.
  std::function<QCoro::Task<>(OutboxItem)> outboxSender() const;

  const std::shared_ptr<rpc::Client>& client() const { return client_; }
  MessengerCacheStore* cacheStore() const;

 private:
  SessionManagerLookup sessionManagerLookup() const;

  // Everything the call needs is in its own frame: the adapter may be a temporary.
  template <class T>
  static QCoro::Task<T> runCall(std::shared_ptr<rpc::Client> client, SessionManagerLookup lookup,
                                std::function<QCoro::Task<T>(rpc::Client&)> operation) {
    std::shared_ptr<MessengerSessionManager> manager = lookup();
    auto running = withAuthRetry<T>(
        CallFn<T>([client, operation] { return operation(*client); }), std::move(manager));
    if constexpr (std::is_void_v<T>) {
      co_await running;
    } else {
      T value = co_await running;
      co_return value;
    }
  }

  std::shared_ptr<rpc::Client> client_;
  Lookups lookups_;
};

}  // namespace kiv::messenger
