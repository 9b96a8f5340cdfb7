#include "bubbles/bubble_services.h"

#include "async/errors.h"
#include "contacts/kiv_messenger_contacts.h"
#include "crm/crm_rpc.h"
#include "runtime/kiv_messenger.h"
#include "runtime/messenger_runtime.h"
#include "session/auth_retry.h"

namespace kiv::messenger {

namespace {

QCoro::Task<> addThroughRuntime(std::int64_t messengerUserId) {
  // The facade's own adder keeps its session's state alive while the call runs.
  auto add = MessengerRuntime::instance().contacts().contactAdder();
  co_await add(messengerUserId);
}

}  // namespace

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
