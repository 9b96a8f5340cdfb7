/*
 * Events enter through onEvent and branch to roster, invite and pair handlers, which return void
 * and so cannot wait. Slow work runs in the static coroutines, which carry the controller pointer,
 * an Alive token and shared pointers to the call and the pair. Results land in the fields, publish
 * and publishActive handle the move to a new state, and listeners registered with onChanged read
 * it back through the accessors. active_ is the call that the roster, presenter, pair and
 * screen-share work has in common, so code that resumes after a wait has to allow for it having
 * changed.
 */
#pragma once
// Runs group calls of one signed-in session: rings from rosters and pair invites, joins a
// room's call, keeps one peer connection per remote member (a full mesh signalled through the
// ordinary call events under "conf:" call ids), refreshes its presence, follows the roster and
// the presenter, shares the own screen and publishes one ConferenceCallState.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "calls/call_rpc.h"
#include "calls/conference_rpc.h"
#include "calls/conference_state.h"
#include "calls/webrtc_adapter.h"
#include "errors/error_reporter.h"
#include "events/observed_broadcast.h"
#include "protocol/messenger_event.h"

namespace kiv::messenger {

// Each timing has a default, so the constructor's `= {}` gives a complete set, and a caller can
// shorten one, such as retryDelay, and keep the rest.
struct ConferenceControllerOptions {
  // Source of the party id and of the pairs' fresh ids; random version-4 UUIDs when empty.
  std::function<std::string()> idGen;
  async::Duration heartbeatInterval = std::chrono::seconds(45);
  async::Duration retryDelay = std::chrono::seconds(2);
  async::Duration answerTimeout = std::chrono::seconds(60);
  async::Duration renegotiationGuard = std::chrono::seconds(60);
  async::Duration shareBusyFor = std::chrono::seconds(4);
};

class ConferenceCallController {
 public:
  // `currentUserId` throws when no session is open.
  ConferenceCallController(std::shared_ptr<CallRpc> callRpc,
                           std::shared_ptr<ConferenceRpc> conferenceRpc,
                           ObservedBroadcast<proto::MessengerEvent>& events,
                           std::function<std::int64_t()> currentUserId,
                           std::shared_ptr<WebRtcAdapter> adapter,
                           std::shared_ptr<ErrorReporter> reporter, async::Scheduler& scheduler,
                           ConferenceControllerOptions options = {});
  ~ConferenceCallController();
  // The coroutines below hold a raw pointer to this object, so it must stay at one address.
  // Deleting the copy operations also keeps the compiler from generating moves.
  ConferenceCallController(const ConferenceCallController&) = delete;
  ConferenceCallController& operator=(const ConferenceCallController&) = delete;

  // Returns a reference into the controller, which shows a different value after the next publish.
  // Copy the state before a call or a co_await that may publish, above all when holding a
  // reference to one alternative of the variant.
  const conference::ConferenceCallState& state() const { return state_; }
  // This device's party id, drawn once for the controller's life.
  const std::string& partyId() const { return selfPartyId_; }
  bool isDisposed() const { return disposed_; }
  // The renderer of the shared screen (null until first needed) and the stream it shows.
  std::shared_ptr<RtcVideoRenderer> screenShareRenderer() const { return renderer_; }
  std::shared_ptr<RtcMediaStream> shownScreenStream() const { return shownStream_; }

  // Every state change, live-room change and renderer change.
  [[nodiscard]] async::Subscription onChanged(std::function<void()> listener);

  QCoro::Task<> join(std::int64_t roomId);
  QCoro::Task<> accept();
  void decline();
  QCoro::Task<> leave();
  bool toggleMute();
  bool toggleSpeaker();
  QCoro::Task<bool> startScreenShare(std::optional<std::string> sourceId);
  void stopScreenShare();
  QCoro::Task<std::vector<ScreenShareSource>> listScreenShareSources();
  // Answers at once from what is already known and returns a copy, so the result does not change
  // with later roster events. refreshRoomConference is the awaitable counterpart that asks about a
  // room.
  std::optional<conference::ConferenceRoomInfo> liveConferenceInRoom(std::int64_t roomId) const;
  QCoro::Task<> refreshRoomConference(std::int64_t roomId);
  // Hangs up the pairs and tells the server (without waiting); nothing is published after.
  void dispose();

 private:
  // Only declared here, as shared_ptr accepts an incomplete type. Incoming has to be defined in
  // full because std::optional stores it in place.
  struct Pair;
  struct Active;
  struct Incoming {
    std::int64_t roomId = 0;
    std::string confId;
    // Whole events rather than call ids, so that an invite can still be answered from its own
    // content once the ringing call is accepted.
    std::vector<proto::MessengerEvent> pendingInvites;
  };
  using PairPtr = std::shared_ptr<Pair>;
  using ActivePtr = std::shared_ptr<Active>;

  void notify();
  void publish(conference::ConferenceCallState state);
  // Takes no state, unlike publish, so it has to work from active_ and fields such as muted_,
  // shareStarting_ and shareBusyUserId_. Change those first and call this afterwards, or listeners
  // see the old values.
  void publishActive();
  // Gives an empty result where currentUserId_ would throw for want of a session, so event
  // handlers can test for it instead of catching.
  std::optional<std::int64_t> readUserId() const;
  void addHandled(const std::string& confId);
  bool isHandled(const std::string& confId) const;
  void setLiveRoom(std::int64_t roomId, const std::string& confId,
                   const std::vector<proto::ConferenceMember>& members);
  void clearBuffers();

  void onEvent(const proto::MessengerEvent& event);
  void onRosterEvent(const proto::MessengerEvent& event);
  void onInvite(const proto::MessengerEvent& event);
  // Const, so checking an invite changes nothing. The parsed id comes back only for an acceptable
  // invite, which spares the caller a second parse.
  std::optional<conference::ConferencePairCallId> checkInvite(
      const proto::MessengerEvent& event) const;
  void onPairEvent(const proto::MessengerEvent& event);
  void onActiveInvite(const ActivePtr& conf, const proto::MessengerEvent& event);
  void onCandidates(const PairPtr& pair, const proto::MessengerEvent& event);

  void applyRoster(const ActivePtr& conf, const std::vector<proto::ConferenceMember>& members);
  void applyPresenter(const ActivePtr& conf, std::optional<std::int64_t> userId,
                      std::optional<std::string> partyId);
  void adoptReborn(const ActivePtr& conf, const proto::ConferenceState& reborn);
  void startHeartbeat(const ActivePtr& conf);
  void noteShareBusy(std::int64_t presenterUserId);
  // Returns void, so callers cannot wait for the teardown or see it fail. The two flags keep
  // leaving on the server apart from hanging up the pairs, and maxParticipants is left empty by
  // callers that have no limit to report.
  void teardownDetached(const ActivePtr& conf, bool leaveCall, bool hangups,
                        conference::ConferenceEndReason reason,
                        std::optional<int> maxParticipants = std::nullopt);
  void endConferenceMedia(const ActivePtr& conf, bool hangups);
  void releaseRenderer();
  void syncRenderer();

  // Pairs.
  bool isStale(const async::Alive& alive, const ActivePtr& conf, const PairPtr& pair) const;
  void offerPair(const ActivePtr& conf, const std::string& partyId, std::int64_t userId,
                 bool isRetry);
  void answerInvite(const ActivePtr& conf, const proto::MessengerEvent& invite);
  void closePair(const PairPtr& pair);
  void failOrRetry(const ActivePtr& conf, const PairPtr& pair);
  void onRetryDue(const ActivePtr& conf, const PairPtr& pair);
  void onLocalCandidate(const ActivePtr& conf, const PairPtr& pair, const RtcIce& ice);
  void onPairState(const ActivePtr& conf, const PairPtr& pair, RtcConnState state);
  void flushLocalCandidates(const PairPtr& pair, std::int64_t roomId);
  void applyPendingRemote(const PairPtr& pair);
  void endRenegotiation(const PairPtr& pair);
  void sendCandidate(const PairPtr& pair, std::int64_t roomId, const RtcIce& ice);

  // Static, with `self` and `alive` as plain parameters, because the controller may be gone when a
  // coroutine resumes: the raw pointer keeps nothing alive, so check the token before using it.
  // ActivePtr, PairPtr and strings are taken by value here, unlike in the ordinary methods above,
  // since a coroutine frame copies its value parameters but would keep only a reference to the
  // caller's variable.
  static QCoro::Task<> activate(ConferenceCallController* self, async::Alive alive,
                                std::int64_t roomId);
  static QCoro::Task<> heartbeat(ConferenceCallController* self, async::Alive alive,
                                 ActivePtr conf);
  static QCoro::Task<> teardown(ConferenceCallController* self, async::Alive alive,
                                ActivePtr conf, bool leaveCall, bool hangups,
                                conference::ConferenceEndReason reason,
                                std::optional<int> maxParticipants);
  static QCoro::Task<bool> buildPeerConnection(ConferenceCallController* self, async::Alive alive,
                                               ActivePtr conf, PairPtr pair);
  static QCoro::Task<> runOffer(ConferenceCallController* self, async::Alive alive,
                                ActivePtr conf, PairPtr pair);
  static QCoro::Task<> runAnswer(ConferenceCallController* self, async::Alive alive,
                                 ActivePtr conf, PairPtr pair, std::string sdp);
  static QCoro::Task<> takeAnswer(ConferenceCallController* self, async::Alive alive,
                                  ActivePtr conf, PairPtr pair, std::string sdp);
  static QCoro::Task<> renegotiate(ConferenceCallController* self, async::Alive alive,
                                   ActivePtr conf, PairPtr pair);
  static QCoro::Task<> takeRenegotiationAnswer(ConferenceCallController* self, async::Alive alive,
                                               ActivePtr conf, PairPtr pair, std::string sdp);
  static QCoro::Task<> answerRenegotiation(ConferenceCallController* self, async::Alive alive,
                                           ActivePtr conf, PairPtr pair, std::string sdp);
  static QCoro::Task<> attachScreen(ConferenceCallController* self, async::Alive alive,
                                    ActivePtr conf, PairPtr pair);
  static QCoro::Task<> syncRendererTask(ConferenceCallController* self, async::Alive alive);
  static QCoro::Task<> createRenderer(ConferenceCallController* self, async::Alive alive,
                                      async::Completion<std::shared_ptr<RtcVideoRenderer>> done);

  std::shared_ptr<CallRpc> callRpc_;
  std::shared_ptr<ConferenceRpc> confRpc_;
  std::function<std::int64_t()> currentUserId_;
  std::shared_ptr<WebRtcAdapter> adapter_;
  std::shared_ptr<ErrorReporter> reporter_;
  // Not owned, so the scheduler has to outlive the controller.
  async::Scheduler* scheduler_;
  ConferenceControllerOptions options_;
  std::string selfPartyId_;
  async::Subscription subscription_;
  bool disposed_ = false;

  conference::ConferenceCallState state_ = conference::ConferenceCallIdle{};
  // Null without a call. A coroutine's own copy can outlive this pointer, so comparing the two
  // tells whether its call is still the current one.
  ActivePtr active_;
  std::optional<Incoming> incoming_;
  // A deque keeps the order of arrival, so the oldest ids can be dropped from the front; the price
  // is a linear search on lookup.
  std::deque<std::string> handled_;
  std::vector<proto::MessengerEvent> bufferedInvites_;
  // Holds one event where invites get a list: a roster names the members as a whole, while each
  // invite concerns one pair.
  std::optional<proto::MessengerEvent> bufferedRoster_;
  bool muted_ = false;
  bool speakerOn_ = false;
  bool shareStarting_ = false;
  // Goes with shareBusyTimer_ and shareBusyFor, which is 4 seconds by default: the notice is
  // temporary, so setting it again has to deal with a timer that is already running.
  std::optional<std::int64_t> shareBusyUserId_;
  async::TimerHandle shareBusyTimer_;
  std::map<std::int64_t, conference::ConferenceRoomInfo> liveRooms_;
  // Roster events seen per room: a fetched answer is dropped when one arrived while it was
  // in flight, as the event stream then carries news at least as fresh as the answer.
  std::map<std::int64_t, std::uint64_t> rosterEventsSeen_;

  std::shared_ptr<RtcVideoRenderer> renderer_;
  std::optional<async::Completion<std::shared_ptr<RtcVideoRenderer>>> rendererCreation_;
  std::shared_ptr<RtcMediaStream> shownStream_;

  // The bool never reaches onChanged listeners, whose callback takes no argument; they read the
  // new values through the accessors.
  async::Broadcast<bool> changes_;
  // Members are destroyed in reverse order, so being last makes this the first to go, while the
  // other fields still exist. Keep new members above it.
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
