#pragma once
// What the messenger runtime expects of the calls feature, and what it hands it. The calls
// library implements the feature; the runtime attaches one fresh feature object per session.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "events/observed_broadcast.h"
#include "protocol/messenger_event.h"
#include "session/auth_retry.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

struct MessengerCallsContext {
  // The session's RPC client.
  std::shared_ptr<rpc::Client> client;
  // The event bus's event stream; valid until the runtime disposes the session.
  ObservedBroadcast<proto::MessengerEvent>* events = nullptr;
  // The messenger user id of the current session; throws when there is none.
  std::function<std::int64_t()> currentUserId;
  // The runtime's session manager as it is when called; throws once the session is disposed.
  std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager;
  std::shared_ptr<ErrorReporter> reporter;
  // The session's clock and timers.
  async::Scheduler* scheduler = nullptr;

  // Runs a server call under the session's auth-retry rule:
  //   auto asking = context.runWithAuthRetry([c = context.client] { ... });
  //   auto rooms = co_await asking;   // named first: GCC 12 and lambdas inside co_await
  template <class F>
  auto runWithAuthRetry(F call) const {
    return withAuthRetry(std::move(call), sessionManager());
  }
};

class MessengerCallsFeature {
 public:
  virtual ~MessengerCallsFeature() = default;

  // Binds the feature to one session. A second attach, or an attach after dispose, throws.
  virtual void attach(MessengerCallsContext context) = 0;
  virtual QCoro::Task<> dispose() = 0;

  virtual bool isBusy() const = 0;
  // The call journal places calls without a known peer: both may be absent.
  virtual QCoro::Task<> startCall(std::optional<QString> peerDisplayName,
                                  std::optional<std::int64_t> peerMessengerUserId,
                                  std::int64_t roomId) = 0;
  virtual QCoro::Task<> joinConference(std::int64_t roomId) = 0;
  virtual bool isInConference(std::int64_t roomId) const = 0;
  virtual std::optional<int> conferenceMemberCount(std::int64_t roomId) const = 0;
  virtual QCoro::Task<> refreshRoomConference(std::int64_t roomId) = 0;

  // Every change of call state.
  [[nodiscard]] async::Subscription onChanged(std::function<void(const bool&)> listener) {
    return changes_.listen(std::move(listener));
  }

 protected:
  void notifyChanged() { changes_.publish(true); }
  // No more notifications; listeners are dropped.
  void closeChanges() { changes_.close(); }

 private:
  async::Broadcast<bool> changes_;
};

}  // namespace kiv::messenger
