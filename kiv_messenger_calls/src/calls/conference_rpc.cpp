/*
 * Passes each conference call to the session's runWithAuthRetry as a callable instead of a started
 * task, so the request can be issued afresh when it has to be repeated. The closures capture the
 * client and the arguments by value and not `this`, and results and exceptions travel back through
 * the returned task.
 */
#include "calls/conference_rpc.h"

#include <utility>

#include "client/client.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

ClientConferenceRpc::ClientConferenceRpc(MessengerCallsContext context)
    : context_(std::move(context)) {}

QCoro::Task<proto::ConferenceState> ClientConferenceRpc::joinConference(std::int64_t roomId,
                                                                        std::string partyId) {
  // The party id is moved into the closure once, but handed on as a plain copy from there. Moving
  // it out inside the body would leave nothing for a second run.
  return context_.runWithAuthRetry([c = context_.client, roomId, p = std::move(partyId)] {
    return c->messenger.joinConference(roomId, p);
  });
}

QCoro::Task<> ClientConferenceRpc::leaveConference(std::int64_t roomId) {
  return context_.runWithAuthRetry(
      [c = context_.client, roomId] { return c->messenger.leaveConference(roomId); });
}

QCoro::Task<std::optional<proto::ConferenceState>> ClientConferenceRpc::getConference(
    std::int64_t roomId) {
  return context_.runWithAuthRetry(
      [c = context_.client, roomId] { return c->messenger.getConference(roomId); });
}

QCoro::Task<proto::ConferenceState> ClientConferenceRpc::startScreenShare(std::int64_t roomId,
                                                                          std::string partyId) {
  return context_.runWithAuthRetry([c = context_.client, roomId, p = std::move(partyId)] {
    return c->messenger.startScreenShare(roomId, p);
  });
}

QCoro::Task<> ClientConferenceRpc::stopScreenShare(std::int64_t roomId) {
  return context_.runWithAuthRetry(
      [c = context_.client, roomId] { return c->messenger.stopScreenShare(roomId); });
}

}  // namespace kiv::messenger
