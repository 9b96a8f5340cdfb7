#pragma once
// The server's five group-call methods. Failures reach the caller unchanged; the callers tell
// ConferenceFullException and ScreenShareBusyException apart.
#include <cstdint>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "protocol/conference_state.h"
#include "runtime/messenger_calls_feature.h"

namespace kiv::messenger {

class ConferenceRpc {
 public:
  virtual ~ConferenceRpc() = default;
  // The room's conference after this party joined or refreshed its presence.
  virtual QCoro::Task<proto::ConferenceState> joinConference(std::int64_t roomId,
                                                             std::string partyId) = 0;
  virtual QCoro::Task<> leaveConference(std::int64_t roomId) = 0;
  // Nothing when the room has no live conference.
  virtual QCoro::Task<std::optional<proto::ConferenceState>> getConference(std::int64_t roomId) = 0;
  virtual QCoro::Task<proto::ConferenceState> startScreenShare(std::int64_t roomId,
                                                               std::string partyId) = 0;
  virtual QCoro::Task<> stopScreenShare(std::int64_t roomId) = 0;
};

// Over the session's client, each call under the session's auth-retry rule.
class ClientConferenceRpc : public ConferenceRpc {
 public:
  explicit ClientConferenceRpc(MessengerCallsContext context);
  QCoro::Task<proto::ConferenceState> joinConference(std::int64_t roomId,
                                                     std::string partyId) override;
  QCoro::Task<> leaveConference(std::int64_t roomId) override;
  QCoro::Task<std::optional<proto::ConferenceState>> getConference(std::int64_t roomId) override;
  QCoro::Task<proto::ConferenceState> startScreenShare(std::int64_t roomId,
                                                       std::string partyId) override;
  QCoro::Task<> stopScreenShare(std::int64_t roomId) override;

 private:
  MessengerCallsContext context_;
};

}  // namespace kiv::messenger
