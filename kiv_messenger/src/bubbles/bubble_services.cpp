#include "bubbles/bubble_services.h"

#include "async/errors.h"
#include "client/client.h"
#include "crm/crm_rpc.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

namespace {

QCoro::Task<> addThroughRuntime(std::int64_t messengerUserId) {
  auto& runtime = MessengerRuntime::instance();
  if (!runtime.isInitialized()) {
    throw async::StateError(
        "KivMessengerContacts отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.");
  }
  const KivMessengerContacts contacts(runtime.sharedClient());
  co_await contacts.addContact(messengerUserId);
}

}  // namespace

KivMessengerContacts::KivMessengerContacts(std::shared_ptr<rpc::Client> client, SessionManagerLookup sessionManager)
    : client_(std::move(client)), sessionManager_(std::move(sessionManager)) {}

QCoro::Task<> KivMessengerContacts::addContact(std::int64_t messengerUserId) const {
  std::shared_ptr<MessengerSessionManager> manager = sessionManager_();
  return withAuthRetry<void>(
      CallFn<void>([c = client_, messengerUserId] { return c->messenger.addContact(messengerUserId); }),
      std::move(manager));
}

ContactAdder runtimeContactAdder() {
  return [](std::int64_t id) { return addThroughRuntime(id); };
}

QCoro::Task<CrmStatus> readCrmProposalStatus(std::int64_t proposalId) {
  if (!KivMessenger::runtime().isInitialized()) throw async::StateError("CRM unavailable");
  auto reading = CrmRpc::overRuntime().proposalStatus(proposalId);
  CrmStatus status = co_await reading;
  co_return status;
}

}  // namespace kiv::messenger
