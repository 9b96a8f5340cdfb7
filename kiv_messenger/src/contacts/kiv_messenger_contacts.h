#pragma once
// The user's relations to other people: incoming contact requests and their count, adding,
// requesting and blocking contacts, a contact's profile and private meta, private labels,
// trust tokens and sharing contacts into a chat. One facade per session; the runtime creates
// it, keeps it and refreshes the count on every contactRequestChanged event.
//
//   auto& contacts = runtime.contacts();
//   contacts.incomingRequestCount().changes().listen(...);
//   co_await contacts.refreshIncomingRequests();
//   auto labels = co_await contacts.listLabels();  // from a cache younger than 30 s
//
// Every server operation looks up the session manager when it runs (its state error, nothing
// sent, without one) and goes through withAuthRetry. Calls still running when the facade is
// dropped finish on shared state and publish nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/latest.h"
#include "async/scheduler.h"
#include "protocol/all.h"
#include "rooms/kiv_messenger_rooms.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerSessionManager;

struct KivMessengerContactsEnvironment {
  // The cache clock (monotonic); the real scheduler when null.
  async::Scheduler* scheduler = nullptr;
  // Microseconds since the Unix epoch for share transaction ids; the system clock when unset.
  std::function<std::int64_t()> wallMicros;
  // The session's rooms facade, or null once there is none.
  std::function<KivMessengerRooms*()> rooms;
};

class KivMessengerContacts {
 public:
  static constexpr std::chrono::milliseconds kLabelCacheAge{30'000};

  using Ids = std::vector<std::int64_t>;
  template <class T, class... A>
  using Op = std::function<QCoro::Task<T>(A...)>;

  // One slot per server call, already guarded; attach binds them to the messenger endpoint.
  struct Rpc {
    Op<std::vector<proto::ContactRequestView>> listIncoming;
    Op<proto::RoomDetails, std::int64_t> accept;
    Op<void, std::int64_t> decline;
    Op<void, std::int64_t> sendRequest;
    Op<void, std::int64_t> addContact;
    Op<proto::ContactRelation, std::int64_t> relation;
    Op<void, std::int64_t> block;
    Op<void, std::int64_t> unblock;
    Op<proto::ContactProfileView, std::int64_t> getProfile;
    Op<proto::ContactProfileView, std::int64_t, std::optional<std::string>,
       std::optional<std::string>>
        setMeta;
    Op<std::vector<proto::ContactLabel>> listLabels;
    Op<std::vector<proto::ContactLabelAssignment>> listAssignments;
    Op<proto::ContactLabel, std::string> createLabel;
    Op<proto::ContactLabel, std::int64_t, std::string> renameLabel;
    Op<void, std::int64_t> deleteLabel;
    // label id, contact id, assigned: the server's order
    Op<void, std::int64_t, std::int64_t, bool> setLabelAssigned;
    Op<proto::TrustTokenIssued, proto::TrustTokenKind> issueTrustToken;
    Op<std::optional<proto::TrustRedeemResult>, std::string> redeemTrustToken;
    Op<proto::NearbyConfirmResult, std::int64_t> confirmNearby;
    // roomId, msgType, clientTxnId, shared contact, shared list, list label
    Op<void, std::int64_t, std::string, std::string, std::optional<std::int64_t>,
       std::optional<Ids>, std::optional<std::string>>
        sendShare;
  };

  using Environment = KivMessengerContactsEnvironment;

  // Calls go through the session check and withAuthRetry over the client's messenger endpoint.
  static std::unique_ptr<KivMessengerContacts> attach(
      std::shared_ptr<rpc::Client> client,
      std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager,
      Environment environment = {});
  // Any call slots (tests pass fakes); every slot must be set.
  static std::unique_ptr<KivMessengerContacts> withRpc(Rpc rpc, Environment environment = {});

  ~KivMessengerContacts();
  KivMessengerContacts(const KivMessengerContacts&) = delete;
  KivMessengerContacts& operator=(const KivMessengerContacts&) = delete;

  // Pending incoming requests; starts at 0 and changes only when a listing succeeds.
  ObservableInt& incomingRequestCount() { return shared_->count; }

  // Always asks the server; sets the count to the number of requests.
  QCoro::Task<std::vector<proto::ContactRequestView>> listIncomingRequests();
  // As listIncomingRequests without the list; never fails.
  QCoro::Task<> refreshIncomingRequests();
  // Accepts, refreshes the requests, then drops the rooms facade's caches so the new direct
  // chat shows; without a rooms facade its state error (the server has accepted).
  QCoro::Task<proto::RoomDetails> acceptContactRequest(std::int64_t requestId);
  QCoro::Task<> declineContactRequest(std::int64_t requestId);
  QCoro::Task<> sendContactRequest(std::int64_t userId);
  QCoro::Task<> addContact(std::int64_t userId);
  QCoro::Task<proto::ContactRelation> relation(std::int64_t userId);
  QCoro::Task<> blockUser(std::int64_t userId);
  QCoro::Task<> unblockUser(std::int64_t userId);
  QCoro::Task<proto::ContactProfileView> getProfile(std::int64_t userId);
  QCoro::Task<proto::ContactProfileView> setMeta(std::int64_t userId,
                                                 std::optional<std::string> customName,
                                                 std::optional<std::string> note);

  // Served from a cache younger than 30 s; the cache changes only on success.
  QCoro::Task<std::vector<proto::ContactLabel>> listLabels();
  QCoro::Task<std::vector<proto::ContactLabelAssignment>> listLabelAssignments();
  // These three empty both caches after the server succeeded.
  QCoro::Task<proto::ContactLabel> createLabel(std::string name);
  QCoro::Task<proto::ContactLabel> renameLabel(std::int64_t labelId, std::string name);
  QCoro::Task<> deleteLabel(std::int64_t labelId);
  // Leaves the caches: fresh assignments come with contactMetaChanged or after 30 s.
  QCoro::Task<> setLabelAssigned(bool assigned, std::int64_t contactUserId, std::int64_t labelId);
  void invalidateLabels();

  QCoro::Task<proto::TrustTokenIssued> issueTrustToken(proto::TrustTokenKind kind);
  QCoro::Task<std::optional<proto::TrustRedeemResult>> redeemTrustToken(std::string token);
  QCoro::Task<proto::NearbyConfirmResult> confirmNearby(std::int64_t peerUserId);

  // Sent straight to the server, not through the outbox: a failure reaches the caller.
  QCoro::Task<> shareContact(std::int64_t contactUserId, std::int64_t roomId);
  QCoro::Task<> shareContactList(Ids userIds, std::optional<std::string> label,
                                 std::int64_t roomId);

  // addContact as a plain callback that keeps working on this session's state.
  std::function<QCoro::Task<>(std::int64_t)> contactAdder() const;

 private:
  template <class T>
  struct Cached {
    std::optional<std::vector<T>> list;
    async::Duration at{};
  };
  struct Shared {
    Rpc rpc;
    Environment env;
    ObservableInt count;
    async::LatestRead countReads;  // listings answered out of order: only the latest sets the count
    Cached<proto::ContactLabel> labels;
    Cached<proto::ContactLabelAssignment> assignments;
    std::int64_t nowMicros() const;
  };
  KivMessengerContacts(Rpc rpc, Environment environment);
  static QCoro::Task<std::vector<proto::ContactRequestView>> list(std::shared_ptr<Shared> shared);
  static QCoro::Task<> refresh(std::shared_ptr<Shared> shared);
  static QCoro::Task<proto::RoomDetails> accept(std::shared_ptr<Shared> shared, std::int64_t id);
  static QCoro::Task<> decline(std::shared_ptr<Shared> shared, std::int64_t id);
  template <class T>
  static QCoro::Task<std::vector<T>> cachedList(std::shared_ptr<Shared> shared,
                                                Cached<T> Shared::*cache,
                                                Op<std::vector<T>> Rpc::*call);
  template <class T>
  static QCoro::Task<T> thenInvalidate(std::shared_ptr<Shared> shared, QCoro::Task<T> call);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::messenger
