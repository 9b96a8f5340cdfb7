#include "bubbles/bubble_services.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "async/errors.h"
#include "client/client.h"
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
  auto& runtime = MessengerRuntime::instance();
  if (!runtime.isInitialized()) throw async::StateError("CRM unavailable");
  std::shared_ptr<rpc::Client> client = runtime.sharedClient();
  std::shared_ptr<MessengerSessionManager> manager = runtime.sessionManager();
  auto call = withAuthRetry<std::string>(
      CallFn<std::string>([client, proposalId] { return client->crm.getProposalStatus(proposalId); }),
      std::move(manager));
  const std::string text = co_await call;
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
  CrmStatus status;
  const auto map = doc.object().toVariantMap();
  for (auto it = map.begin(); it != map.end(); ++it) status.emplace(it.key(), it.value());
  co_return status;
}

}  // namespace kiv::messenger
