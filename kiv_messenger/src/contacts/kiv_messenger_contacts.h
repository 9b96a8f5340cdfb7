#pragma once
// The user's relations to other people, as far as the chat list needs them today: the pending
// incoming contact requests and their count. One facade per session; the runtime creates it,
// keeps it and refreshes the count on every contactRequestChanged event.
//
//   auto& contacts = runtime.contacts();
//   contacts.incomingRequestCount().changes().listen(...);
//   co_await contacts.refreshIncomingRequests();
#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "protocol/all.h"
#include "rooms/kiv_messenger_rooms.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerSessionManager;

class KivMessengerContacts {
 public:
  using ListRpc = std::function<QCoro::Task<std::vector<proto::ContactRequestView>>()>;

  // Calls go through the session check and withAuthRetry over the client's messenger endpoint.
  static std::unique_ptr<KivMessengerContacts> attach(
      std::shared_ptr<rpc::Client> client,
      std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager);
  // Any call slot (tests pass fakes).
  static std::unique_ptr<KivMessengerContacts> attachWithRpc(ListRpc listIncoming);

  ~KivMessengerContacts();
  KivMessengerContacts(const KivMessengerContacts&) = delete;
  KivMessengerContacts& operator=(const KivMessengerContacts&) = delete;

  // Pending incoming requests; starts at 0 and changes only when a listing succeeds.
  ObservableInt& incomingRequestCount() { return shared_->count; }

  // Always asks the server; sets the count to the number of requests.
  QCoro::Task<std::vector<proto::ContactRequestView>> listIncomingRequests();
  // As listIncomingRequests without the list; never fails.
  QCoro::Task<> refreshIncomingRequests();

 private:
  struct Shared {
    ListRpc listIncoming;
    ObservableInt count;
  };
  explicit KivMessengerContacts(ListRpc listIncoming);
  static QCoro::Task<std::vector<proto::ContactRequestView>> list(std::shared_ptr<Shared> shared);
  static QCoro::Task<> refresh(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::messenger
