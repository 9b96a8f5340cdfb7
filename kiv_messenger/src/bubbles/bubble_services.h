#pragma once
// The only server work a bubble starts itself: adding a shared contact, and reading a CRM
// proposal's status for the proposal card.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include "messages/messages_rpc.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

// Adds one contact: what the contact cards call. The default goes through the runtime's
// contacts facade; a runtime without one fails with the facade's state error.
using ContactAdder = std::function<QCoro::Task<>(std::int64_t messengerUserId)>;
ContactAdder runtimeContactAdder();

// The proposal's status record (CrmRpc::proposalStatus over the running runtime); "CRM
// unavailable" without a client, a failure when the server's text is no JSON object.
using CrmStatus = std::map<QString, QVariant>;
QCoro::Task<CrmStatus> readCrmProposalStatus(std::int64_t proposalId);

}  // namespace kiv::messenger
