#include "contacts/kiv_messenger_contacts.h"

#include "client/client.h"
#include "session/auth_retry.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

KivMessengerContacts::KivMessengerContacts(ListRpc listIncoming)
    : shared_(std::make_shared<Shared>()) {
  shared_->listIncoming = std::move(listIncoming);
}

KivMessengerContacts::~KivMessengerContacts() { shared_->count.dispose(); }

std::unique_ptr<KivMessengerContacts> KivMessengerContacts::attach(
    std::shared_ptr<rpc::Client> client,
    std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager) {
  using Requests = std::vector<proto::ContactRequestView>;
  ListRpc listIncoming = [client, sessionManager]() -> QCoro::Task<Requests> {
    std::shared_ptr<MessengerSessionManager> manager = sessionManager();
    CallFn<Requests> call = [client] { return client->messenger.listIncomingContactRequests(); };
    return withAuthRetry<Requests>(std::move(call), std::move(manager));
  };
  return attachWithRpc(std::move(listIncoming));
}

std::unique_ptr<KivMessengerContacts> KivMessengerContacts::attachWithRpc(ListRpc listIncoming) {
  return std::unique_ptr<KivMessengerContacts>(new KivMessengerContacts(std::move(listIncoming)));
}

QCoro::Task<std::vector<proto::ContactRequestView>> KivMessengerContacts::listIncomingRequests() {
  return list(shared_);
}

QCoro::Task<> KivMessengerContacts::refreshIncomingRequests() { return refresh(shared_); }

QCoro::Task<std::vector<proto::ContactRequestView>> KivMessengerContacts::list(
    std::shared_ptr<Shared> shared) {
  auto call = shared->listIncoming();
  std::vector<proto::ContactRequestView> requests = co_await std::move(call);
  const int count = static_cast<int>(requests.size());
  if (shared->count.value() != count) shared->count.set(count);
  co_return requests;
}

QCoro::Task<> KivMessengerContacts::refresh(std::shared_ptr<Shared> shared) {
  try {
    auto listing = list(shared);
    co_await std::move(listing);
  } catch (...) {
    // The count keeps its last value; the badge is a hint, not a promise.
  }
}

}  // namespace kiv::messenger
