/*
 * Sends call events and fetches TURN credentials through the session's client, and builds the ICE
 * server list from the result. resolveIceServers() enters STUN before it waits for anything, then
 * adds TURN or reports why there is none, so a failed fetch costs the relay but not the call
 * attempt.
 */
#include "calls/call_rpc.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "utils/text_cut.h"
#include "client/client.h"
#include "session/messenger_session_manager.h"
#include "util/redact.h"

#ifndef QV_CALLS_STUN_URL
#define QV_CALLS_STUN_URL "stun:stun.l.google.com:19302"
#endif

namespace kiv::messenger {

ClientCallRpc::ClientCallRpc(MessengerCallsContext context) : context_(std::move(context)) {}

QCoro::Task<> ClientCallRpc::sendCallEvent(std::string callId, proto::CallEventType eventType,
                                           std::string partyId, std::int64_t roomId,
                                           CallEventExtras extras) {
  // The lambda owns its values and passes them on without moving them, so a retry sends the same
  // event again.
  return context_.runWithAuthRetry([c = context_.client, callId = std::move(callId), eventType,
                                    partyId = std::move(partyId), roomId,
                                    e = std::move(extras)] {
    return c->messenger.sendCallEvent(roomId, eventType, callId, partyId, e.sdp, e.candidates,
                                      e.hangupReason, e.selectedPartyId, e.sdpType);
  });
}

QCoro::Task<proto::TurnCredentials> ClientCallRpc::getTurnCredentials() {
  return context_.runWithAuthRetry([c = context_.client] {
    return c->messenger.getTurnCredentials();
  });
}

bool isStaleInvite(const proto::MessengerEvent& invite, std::int64_t nowUtcMillis) {
  constexpr std::int64_t kStaleGraceMs = 30000;
  const std::int64_t lifetime = invite.callLifetime.value_or(kDefaultCallLifetimeMs);
  // With a lifetime of 60000 an invite aged 90000 ms is still valid, and one aged 90001 ms is
  // stale. A local clock behind the server's gives a negative age, which is not stale.
  return nowUtcMillis - invite.serverTimestamp.millis() > lifetime + kStaleGraceMs;
}

std::string stunServerUrl() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("QV_CALLS_STUN_URL"); env && *env) return env;
  return QV_CALLS_STUN_URL;
}

namespace {

void reportTurnUnavailable(const std::shared_ptr<ErrorReporter>& reporter,
                           const std::string& cause) {
  if (!reporter) return;
  // A reporter that throws must not stop the connection from going ahead on STUN.
  try {
    reporter->report(std::make_exception_ptr(CallTurnUnavailableReport()),
                     {{"turn.cause", cutPlain(cause, 190)}});
  } catch (...) {
  }
}

// The failure as "Type: text", its text stripped of credentials: an undecodable reply may
// quote the user name and credential it carried.
std::string describeFailure(std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  return failureTypeName(error) + ": " + redactSecrets(text);
}

QCoro::Task<std::optional<proto::TurnCredentials>> fetchTurn(
    std::shared_ptr<CallRpc> rpc, std::shared_ptr<std::exception_ptr> failure) {
  // Either the result is filled or `failure` is, which the caller relies on.
  std::optional<proto::TurnCredentials> out;
  try {
    auto pending = rpc->getTurnCredentials();
    auto creds = co_await pending;
    out = std::move(creds);
  } catch (...) {
    *failure = std::current_exception();
  }
  co_return out;
}

}  // namespace

QCoro::Task<IceServerList> resolveIceServers(std::shared_ptr<CallRpc> rpc,
                                             std::shared_ptr<ErrorReporter> reporter) {
  IceServerList list;
  list.push_back(IceServer{{stunServerUrl()}, std::nullopt, std::nullopt});
  auto failure = std::make_shared<std::exception_ptr>();
  auto fetching = fetchTurn(rpc, failure);
  auto creds = co_await fetching;
  // Credentials without URLs name no server to use, so they count as unavailable, with a cause of
  // their own.
  if (creds && !creds->urls.empty()) {
    list.push_back(IceServer{creds->urls, creds->username, creds->credential});
    co_return list;
  }
  if (creds) {
    reportTurnUnavailable(reporter, "empty_urls");
  } else {
    // No credentials means fetchTurn() stored an exception, so the pointer rethrown in
    // describeFailure() is not null.
    reportTurnUnavailable(reporter, describeFailure(*failure));
  }
  co_return list;
}

}  // namespace kiv::messenger
