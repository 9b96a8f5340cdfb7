/*
 * Drives one call at a time by turning server events, timer expiries and WebRTC callbacks into
 * steps on the ActiveCall in current_. An outgoing call runs through startCall and place, then
 * takeAnswer once the far side picks up; an incoming one runs through onInvite, accept and answer.
 * These steps are coroutines, and since the call may end during any wait, they test isLive after a
 * co_await before going on. Sending the invite or the answer leads to markSignalled, which opens
 * the way for local candidates and for a later hang-up. Most ends go through endCall, while glare
 * and dispose have shorter paths of their own.
 */
#include "calls/call_controller.h"

#include <utility>
#include <vector>


#include "async/detach.h"
#include "calls/call_signalling.h"
#include "protocol/errors/peer_unavailable_exception.h"

namespace kiv::messenger {

using namespace std::chrono_literals;
using namespace call;
using proto::CallEventType;
using proto::MessengerEventType;

namespace {

// Runs from accept() or from the far side's answer until the first connected state, so on the
// answering side it also covers opening the microphone and sending the answer.
constexpr async::Duration kConnectTimeout = 45s;
// The caller's patience with a dropped link: if it reconnects within this time, no ICE restart is
// made.
constexpr async::Duration kDisconnectDebounce = 5s;
// How long the called side waits for the caller's restart offer and the reconnect; each
// armRecoveryWindow starts it anew.
constexpr async::Duration kRecoveryWindow = 20s;
// Limit from the start of one ICE restart to the next connected state, including any repeated
// sends of its offer.
constexpr async::Duration kRestartRecovery = 15s;
// Counted since the last connected state, which sets the count back to 0.
constexpr int kMaxIceRestarts = 2;
// Waits after the first and second failed negotiate send; the third entry is never reached.
constexpr async::Duration kNegotiateWaits[] = {1s, 2s, 4s};

template <class S>
bool holds(const CallState& s) {
  return std::holds_alternative<S>(s);
}

}  // namespace

// Everything that belongs to one call. Coroutines hold it by shared pointer, so it can outlive its
// place in current_; `ended` then tells them to stop.
struct CallController::ActiveCall {
  std::string callId;
  std::int64_t roomId = 0;
  bool isOutgoing = false;
  std::shared_ptr<RtcPeerConnection> peerConnection;
  std::shared_ptr<RtcMediaStream> localStream;
  // The SDP of the invite, kept until accept() because no connection exists while the call rings.
  std::optional<std::string> remoteOffer;
  // Set by the first answer taken; onEvent drops later answers, for instance from another device
  // of the same user.
  bool answered = false;
  std::optional<std::string> answeredPartyId;
  // True once the invite or the answer has been sent. Before that, local candidates are queued and
  // endCall sends no hang-up.
  bool signalled = false;
  // The caller sets this after applying the answer, the called side in markSignalled, once its own
  // answer is out.
  bool remoteDescriptionSet = false;
  // Goes from false to true once and never back; it makes a second end do nothing and late
  // callbacks harmless.
  bool ended = false;
  std::vector<RtcIce> pendingLocalCandidates;
  std::vector<RtcIce> pendingRemoteCandidates;
  async::TimerHandle inviteTimer;
  async::TimerHandle connectTimer;
  // Decides what a failed link means: before the first connect it ends the call, afterwards it
  // leads to recovery.
  bool everConnected = false;
  // Serves two purposes: the short debounce on the caller's side and the longer recovery window on
  // the called side.
  async::TimerHandle recoveryTimer;
  async::TimerHandle restartTimer;
  int iceRestarts = 0;

  void cancelTimers() {
    inviteTimer.cancel();
    connectTimer.cancel();
    recoveryTimer.cancel();
    restartTimer.cancel();
  }
};

CallController::CallController(ObservedBroadcast<proto::MessengerEvent>& events,
                               std::shared_ptr<CallRpc> rpc,
                               std::shared_ptr<WebRtcAdapter> adapter,
                               std::shared_ptr<ErrorReporter> reporter,
                               async::Scheduler& scheduler, CallControllerOptions options)
    : rpc_(std::move(rpc)),
      adapter_(std::move(adapter)),
      reporter_(std::move(reporter)),
      scheduler_(&scheduler),
      options_(std::move(options)) {
  // Reads options_, not the parameter, which has been moved from by now. The id is drawn before
  // subscribing because event handlers send it and compare against it.
  selfPartyId_ = drawPartyId(options_.idGen);
  subscription_ = events.listen([this](const proto::MessengerEvent& e) { onEvent(e); });
}

CallController::~CallController() {
  dispose();
}

async::Subscription CallController::onChanged(std::function<void()> listener) {
  return listenToChanges(changes_, std::move(listener));
}

// A state equal to the present one is swallowed and nothing goes out after dispose(). state_ is
// replaced before listeners are told, so a listener that reads state() sees the new value.
void CallController::publish(CallState state) {
  if (disposed_ || state == state_) return;
  state_ = std::move(state);
  changes_.publish(true);
}

// The test after each wait: the controller still exists, is not disposed, and this call is still
// the current, unfinished one. `alive` comes first so that no member is read once the controller
// is gone.
bool CallController::isLive(const async::Alive& alive, const CallPtr& call) const {
  return alive && !disposed_ && !call->ended && current_ == call;
}

void CallController::dispose() {
  if (disposed_) return;
  // Set before anything is released, so that callbacks set off by the teardown find the controller
  // disposed and publish nothing.
  disposed_ = true;
  subscription_.cancel();
  if (CallPtr call = std::exchange(current_, nullptr)) {
    call->ended = true;
    call->cancelTimers();
    releaseMedia(call);
  }
  changes_.close();
}

// ---- timers

void CallController::arm(const CallPtr& call, async::TimerHandle ActiveCall::*slot,
                         async::Duration delay, void (CallController::*onExpiry)(const CallPtr&)) {
  // The call owns the timer handle; a strong pointer in the callback would make the call keep
  // itself alive until the timer ran.
  std::weak_ptr<ActiveCall> weak = call;
  (*call).*slot = scheduler_->callAfter(delay, [this, alive = lifetime_.watch(), weak, onExpiry] {
    CallPtr c = weak.lock();
    // An expiry that comes after the call ended or was replaced is dropped here, so the handlers
    // below can take a live call for granted.
    if (!c || !isLive(alive, c)) return;
    (this->*onExpiry)(c);
  });
}

void CallController::onRingingTimeout(const CallPtr& call) {
  // The state check is needed because an answer can arrive before place() returns from sending the
  // invite; place() then arms this timer after takeAnswer has cancelled it. On an incoming call
  // nothing is sent, as it is not signalled yet.
  if (holds<CallOutgoingRinging>(state_) || holds<CallIncomingRinging>(state_))
    endCallDetached(call, CallEndReason::timeout, true);
}

void CallController::onConnectTimeout(const CallPtr& call) {
  if (holds<CallConnecting>(state_)) endCallDetached(call, CallEndReason::failed, true);
}

void CallController::onDisconnectDebounce(const CallPtr& call) {
  // Reached on the caller's side only. With a limit of 2, counts 0 and 1 start a restart, and a
  // drop at count 2 ends the call.
  if (call->iceRestarts < kMaxIceRestarts) {
    async::detach(restartIce(this, lifetime_.watch(), call));
  } else {
    endCallDetached(call, CallEndReason::failed, true);
  }
}

void CallController::onRecoveryTimeout(const CallPtr& call) {
  endCallDetached(call, CallEndReason::failed, true);
}

void CallController::onRestartTimeout(const CallPtr& call) {
  if (!holds<CallEnded>(state_)) endCallDetached(call, CallEndReason::failed, true);
}

void CallController::armRecoveryWindow(const CallPtr& call) {
  // Cancelled first so that the full window counts from now, even when an earlier one is still
  // running.
  call->recoveryTimer.cancel();
  arm(call, &ActiveCall::recoveryTimer, kRecoveryWindow, &CallController::onRecoveryTimeout);
}

// ---- sending

QCoro::Task<> CallController::safeSend(const CallPtr& call, CallEventType type,
                                       CallEventExtras extras) {
  // Quiet sends never carry a session description. Invite, answer and negotiate go through rpc_
  // directly instead, because their callers must learn of a failure.
  extras.sdp.reset();
  return sendCallEventQuietly(rpc_, call->callId, type, selfPartyId_, call->roomId,
                              std::move(extras));
}

// ---- events

void CallController::onEvent(const proto::MessengerEvent& event) {
  if (disposed_) return;
  // Handled ahead of the match below, since an invite brings a call id that current_ does not have
  // yet.
  if (event.eventType == MessengerEventType::callInvite) {
    onInvite(event);
    return;
  }
  CallPtr call = current_;
  // The event must name both this room and this call; a missing id compares unequal and is dropped
  // as well.
  if (!call || event.roomId != call->roomId || event.callId != call->callId) return;
  // Ended here, its hang-up still on the way: the far side's late steps change nothing.
  if (call->ended) return;
  switch (event.eventType) {
    case MessengerEventType::callAnswer:
      // takeAnswer sets `answered` before its first wait, and QCoro tasks start running when
      // called, so a second answer already fails this test.
      if (!call->isOutgoing || !event.callSdp || call->answered) return;
      async::detach(takeAnswer(this, lifetime_.watch(), call, *event.callSdp, event.callPartyId));
      return;
    case MessengerEventType::callCandidates:
      onCandidates(call, event);
      return;
    case MessengerEventType::callHangup:
    case MessengerEventType::callReject:
      onRemoteHangup(call, event);
      return;
    case MessengerEventType::callSelectAnswer:
      onSelectAnswer(call, event);
      return;
    case MessengerEventType::callNegotiate:
      if (!event.callSdp || !call->peerConnection) return;
      async::detach(
          renegotiate(this, lifetime_.watch(), call, *event.callSdp, event.callSdpType));
      return;
    default:
      return;
  }
}

void CallController::onInvite(const proto::MessengerEvent& event) {
  if (!event.callId || !event.roomId || !event.callSdp) return;
  const std::string& callId = *event.callId;
  // A prefix test: rfind at position 0 looks nowhere else in the id. Such invites are ignored
  // without a reject.
  if (callId.rfind("conf:", 0) == 0) return;
  if (isStaleInvite(event, scheduler_->systemMillis())) return;
  const std::int64_t lifetime = event.callLifetime.value_or(kDefaultCallLifetimeMs);

  CallPtr current = current_;
  // current_ and state_ are read together: a call counts as running from ringing until its end is
  // published.
  const bool running = current && !holds<CallEnded>(state_);
  if (running && current->callId == callId) return;  // a repeated delivery
  if (running && current->isOutgoing && current->roomId == *event.roomId) {
    // Glare: the smaller call id survives on both sides.
    if (current->callId < callId) return;
    // Example: our call is "b7" and the invite is "a3". Here "b7" < "a3" is false, so ours yields
    // and the code below rings for "a3". The other side compares its own "a3" with our "b7",
    // returns above and keeps its call.
    yieldForGlare(current);
  } else if (running) {
    // Busy with another call: the new caller gets a reject, and the running call is left
    // untouched.
    async::detach(
        sendCallEventQuietly(rpc_, callId, CallEventType::reject, selfPartyId_, *event.roomId, {}));
    return;
  }

  auto call = std::make_shared<ActiveCall>();
  call->callId = callId;
  call->roomId = *event.roomId;
  call->isOutgoing = false;
  call->remoteOffer = event.callSdp;
  // Set before publishing, so that a listener which accepts or declines at once finds the call.
  current_ = call;
  publish(CallIncomingRinging{callId, *event.roomId, event.callSenderMatrixUserId});
  // An incoming call rings for the lifetime given in the invite, not for options_.inviteTimeout.
  arm(call, &ActiveCall::inviteTimer, async::Duration(lifetime), &CallController::onRingingTimeout);
}

void CallController::yieldForGlare(const CallPtr& call) {
  // Ends the call without a wait, unlike endCall, because onInvite installs the incoming call
  // straight afterwards and needs current_ free.
  call->ended = true;
  call->cancelTimers();
  if (call->signalled) {
    async::detach(safeSend(call, CallEventType::hangup,
                           {.hangupReason = hangupCode(CallEndReason::glareLost)}));
  }
  releaseMedia(call);
  current_ = nullptr;
  publish(CallEnded{CallEndReason::glareLost, call->callId});
}

void CallController::onCandidates(const CallPtr& call, const proto::MessengerEvent& event) {
  takeRemoteCandidates(*call, event);
}

void CallController::onSelectAnswer(const CallPtr& call, const proto::MessengerEvent& event) {
  // Matters only while this device rings; once accept() has moved the state on, a selection is
  // ignored here.
  if (call->isOutgoing || !holds<CallIncomingRinging>(state_)) return;
  // Another device took the call. No hang-up is sent, since that would concern a call that goes on
  // there. A missing party id changes nothing.
  if (event.callSelectedPartyId && *event.callSelectedPartyId != selfPartyId_)
    endCallDetached(call, CallEndReason::answeredElsewhere, false);
}

void CallController::onRemoteHangup(const CallPtr& call, const proto::MessengerEvent& event) {
  // A device whose answer was not chosen does not end the caller's call.
  if (call->isOutgoing && call->answered && call->answeredPartyId && event.callPartyId &&
      *call->answeredPartyId != *event.callPartyId)
    return;
  // No hang-up goes back, as the far side has already ended. Before an answer is taken, or when a
  // party id is missing, a hang-up or reject from any device gets here.
  endCallDetached(call, CallEndReason::remoteHangup, false);
}

// ---- candidates

void CallController::onLocalCandidate(const CallPtr& call, const RtcIce& ice) {
  if (disposed_ || call->ended || current_ != call) return;
  // Gathering can begin as soon as the local description is set, before the far side has heard of
  // the call, so early candidates wait for markSignalled.
  if (!call->signalled) {
    call->pendingLocalCandidates.push_back(ice);
    return;
  }
  proto::CallIceCandidate c;
  c.candidate = ice.candidate;
  c.sdpMid = ice.sdpMid;
  if (ice.sdpMLineIndex) c.sdpMLineIndex = *ice.sdpMLineIndex;
  async::detach(safeSend(call, CallEventType::candidates,
                         {.candidates = std::vector<proto::CallIceCandidate>{std::move(c)}}));
}

void CallController::markSignalled(const CallPtr& call) {
  // Must come before the loop below: onLocalCandidate would otherwise put every candidate back in
  // the queue.
  call->signalled = true;
  // The called side applied the offer at the start of answer(), so its remote description is in
  // place by now.
  if (!call->isOutgoing) call->remoteDescriptionSet = true;
  std::vector<RtcIce> queued = std::exchange(call->pendingLocalCandidates, {});
  for (const auto& ice : queued) onLocalCandidate(call, ice);
  applyPendingRemote(call);
}

void CallController::applyPendingRemote(const CallPtr& call) {
  if (!call->peerConnection || call->pendingRemoteCandidates.empty()) return;
  // The exchange empties the queue as it hands it over, so no candidate is added twice.
  async::detach(addIceCandidatesQuietly(call->peerConnection,
                                        std::exchange(call->pendingRemoteCandidates, {})));
}

// ---- connection state

void CallController::onConnectionState(const CallPtr& call, RtcConnState s) {
  // Also stops the states caused by our own close: endCall marks the call ended before it releases
  // the connection.
  if (disposed_ || call->ended || current_ != call) return;
  switch (s) {
    case RtcConnState::connected: {
      call->connectTimer.cancel();
      call->recoveryTimer.cancel();
      call->restartTimer.cancel();
      call->everConnected = true;
      // A link that recovered gets the full number of restarts again for its next drop.
      call->iceRestarts = 0;
      async::detach(adapter_->setSpeakerphone(speakerOn_));
      // After a recovery the state is still CallConnected; leaving it alone keeps the time of the
      // first connect and the mute setting.
      if (!holds<CallConnected>(state_)) {
        publish(CallConnected{call->callId, call->roomId, scheduler_->systemMillis(), false,
                              speakerOn_});
      }
      return;
    }
    case RtcConnState::disconnected:
      // Before the first connect the connect timer decides. Later, a repeated disconnected state
      // must not prolong a wait that is already running.
      if (!call->everConnected || call->recoveryTimer.isPending()) return;
      // Only the caller offers restarts and the called side waits for them, so the two never send
      // competing offers.
      if (call->isOutgoing) {
        arm(call, &ActiveCall::recoveryTimer, kDisconnectDebounce,
            &CallController::onDisconnectDebounce);
      } else {
        armRecoveryWindow(call);
      }
      return;
    case RtcConnState::failed:
      // Without this, a pending debounce could start a second restart beside the one begun below.
      call->recoveryTimer.cancel();
      if (!call->everConnected) {
        endCallDetached(call, CallEndReason::failed, true);
      } else if (call->isOutgoing) {
        if (call->iceRestarts < kMaxIceRestarts) {
          async::detach(restartIce(this, lifetime_.watch(), call));
        } else {
          endCallDetached(call, CallEndReason::failed, true);
        }
      } else {
        armRecoveryWindow(call);
      }
      return;
    case RtcConnState::closed:
      // No hang-up is asked for when the connection closes by itself.
      if (!holds<CallEnded>(state_)) endCallDetached(call, CallEndReason::failed, false);
      return;
    case RtcConnState::connecting:
      return;
  }
}

// ---- building

QCoro::Task<bool> CallController::buildPeerConnection(CallController* self, async::Alive alive,
                                                      CallPtr call) {
  auto resolving = resolveIceServers(self->rpc_, self->reporter_);
  auto servers = co_await resolving;
  // False tells the caller that the call ended meanwhile; a real failure leaves as an exception
  // and is handled there.
  if (!self->isLive(alive, call)) co_return false;
  auto creating = self->adapter_->createPeerConnection(std::move(servers));
  auto pc = co_await creating;
  if (!self->isLive(alive, call)) {
    // Nobody else would ever close it.
    async::detach(pc->close());
    co_return false;
  }
  call->peerConnection = pc;
  // The call owns the connection and the connection owns these callbacks, so a strong pointer
  // would close a cycle and neither would be freed.
  std::weak_ptr<ActiveCall> weak = call;
  pc->onIceCandidate = [self, alive, weak](const RtcIce& ice) {
    CallPtr c = weak.lock();
    if (alive && c) self->onLocalCandidate(c, ice);
  };
  pc->onConnectionState = [self, alive, weak](RtcConnState s) {
    CallPtr c = weak.lock();
    if (alive && c) self->onConnectionState(c, s);
  };
  pc->onRemoteTrack = [] {};
  co_return true;
}

namespace {

// The microphone for a call; none when `live` says the call ended meanwhile, the stream then
// released at once (nobody else would release it).
QCoro::Task<std::optional<std::shared_ptr<RtcMediaStream>>> openMicrophone(
    std::shared_ptr<WebRtcAdapter> adapter, std::function<bool()> live) {
  auto opening = adapter->getUserMediaAudio();
  auto stream = co_await opening;
  if (!live()) {
    async::detach(stream->dispose());
    co_return std::nullopt;
  }
  co_return stream;
}

}  // namespace

QCoro::Task<> CallController::place(CallController* self, async::Alive alive, CallPtr call) {
  // C++ allows no co_await inside a catch block, so the exception is kept and the call is ended
  // after it.
  std::exception_ptr failure;
  try {
    auto building = buildPeerConnection(self, alive, call);
    const bool built = co_await building;
    if (!built) co_return;
    auto opening =
        openMicrophone(self->adapter_, [self, alive, call] { return self->isLive(alive, call); });
    const auto opened = co_await opening;
    if (!opened) co_return;
    const std::shared_ptr<RtcMediaStream> stream = *opened;
    // From here on releaseMedia disposes of the stream; until now openMicrophone did so if the
    // call had ended.
    call->localStream = stream;
    auto routing = self->adapter_->setSpeakerphone(self->speakerOn_);
    co_await routing;
    if (!self->isLive(alive, call)) co_return;
    auto adding = call->peerConnection->addLocalStream(stream);
    co_await adding;
    if (!self->isLive(alive, call)) co_return;
    auto describing =
        setLocalDescriptionOf(call->peerConnection, LocalDescription::offer,
                              [self, alive, call] { return self->isLive(alive, call); });
    const auto offer = co_await describing;
    // No offer means that the call ended while it was being made; endCall or dispose has already
    // cleaned up.
    if (!offer) co_return;
    auto sending = self->rpc_->sendCallEvent(call->callId, CallEventType::invite,
                                             self->selfPartyId_, call->roomId, {.sdp = offer->sdp});
    co_await sending;
    if (!self->isLive(alive, call)) co_return;
    // The answer may have arrived during the send and moved the state to CallConnecting, which
    // must not be turned back into ringing.
    if (const auto* ringing = std::get_if<CallOutgoingRinging>(&self->state_)) {
      CallOutgoingRinging sent = *ringing;
      sent.inviteSent = true;
      self->publish(std::move(sent));
    }
    self->markSignalled(call);
    // Ringing time counts from the sent invite, so slow setup or a microphone prompt does not use
    // it up.
    self->arm(call, &ActiveCall::inviteTimer, self->options_.inviteTimeout,
              &CallController::onRingingTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !alive || self->disposed_) co_return;
  // The default for unlisted errors. Asking for a hang-up is no promise of one: endCall sends it
  // only if the call was signalled.
  CallEndReason reason = CallEndReason::failed;
  bool sendHangup = true;
  try {
    std::rethrow_exception(failure);
  } catch (const MicPermissionDeniedException&) {
    reason = CallEndReason::micDenied;
    sendHangup = false;
  } catch (const proto::PeerUnavailableException&) {
    reason = CallEndReason::peerUnavailable;
    sendHangup = false;
  } catch (...) {
  }
  auto ending = endCall(self, alive, call, reason, sendHangup);
  co_await ending;
}

QCoro::Task<> CallController::startCall(std::optional<std::string> peerDisplayName,
                                        std::optional<std::int64_t> peerMessengerUserId,
                                        std::int64_t roomId) {
  // A second call is ignored without an error while one is running.
  if (disposed_ || (current_ && !holds<CallEnded>(state_))) co_return;
  auto call = std::make_shared<ActiveCall>();
  call->callId = options_.idGen();
  call->roomId = roomId;
  call->isOutgoing = true;
  current_ = call;
  // Published before any media is opened, so ringing shows at once; the last value turns true when
  // place() has sent the invite.
  publish(CallOutgoingRinging{call->callId, roomId, peerMessengerUserId,
                              std::move(peerDisplayName), false});
  auto placing = place(this, lifetime_.watch(), call);
  co_await placing;
}

QCoro::Task<> CallController::answer(CallController* self, async::Alive alive, CallPtr call) {
  std::exception_ptr failure;
  try {
    auto building = buildPeerConnection(self, alive, call);
    const bool built = co_await building;
    if (!built) co_return;
    // The offer must be applied before an answer can be made from it. accept() has checked that
    // remoteOffer is present.
    auto remote = call->peerConnection->setRemoteDescription({SdpType::offer, *call->remoteOffer});
    co_await remote;
    if (!self->isLive(alive, call)) co_return;
    auto opening =
        openMicrophone(self->adapter_, [self, alive, call] { return self->isLive(alive, call); });
    const auto opened = co_await opening;
    if (!opened) co_return;
    const std::shared_ptr<RtcMediaStream> stream = *opened;
    call->localStream = stream;
    auto adding = call->peerConnection->addLocalStream(stream);
    co_await adding;
    if (!self->isLive(alive, call)) co_return;
    auto describing =
        setLocalDescriptionOf(call->peerConnection, LocalDescription::answer,
                              [self, alive, call] { return self->isLive(alive, call); });
    const auto answer = co_await describing;
    if (!answer) co_return;
    auto sending =
        self->rpc_->sendCallEvent(call->callId, CallEventType::answer, self->selfPartyId_,
                                  call->roomId, {.sdp = answer->sdp});
    co_await sending;
    if (!self->isLive(alive, call)) co_return;
    // Sends the candidates gathered while the answer was being prepared, then applies those the
    // caller sent early.
    self->markSignalled(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !alive || self->disposed_) co_return;
  CallEndReason reason = CallEndReason::failed;
  try {
    std::rethrow_exception(failure);
  } catch (const MicPermissionDeniedException&) {
    reason = CallEndReason::micDenied;
  } catch (...) {
  }
  // The hang-up goes out only when the answer did.
  auto ending = endCall(self, alive, call, reason, true);
  co_await ending;
}

QCoro::Task<> CallController::accept() {
  CallPtr call = current_;
  if (disposed_ || !call || !holds<CallIncomingRinging>(state_) || !call->remoteOffer) co_return;
  call->inviteTimer.cancel();
  // Leaving the ringing state before the first wait makes a second accept() or a late decline() do
  // nothing.
  publish(CallConnecting{call->callId, call->roomId});
  arm(call, &ActiveCall::connectTimer, kConnectTimeout, &CallController::onConnectTimeout);
  auto answering = answer(this, lifetime_.watch(), call);
  co_await answering;
}

QCoro::Task<> CallController::decline() {
  CallPtr call = current_;
  if (disposed_ || !call || !holds<CallIncomingRinging>(state_)) co_return;
  auto alive = lifetime_.watch();
  call->inviteTimer.cancel();
  // Ended here first, so the ringing stops and nothing can accept it while the reject is sent.
  // Whoever hears the end may dispose this controller: the send takes what it needs first.
  auto rpc = rpc_;
  const std::string party = selfPartyId_;
  // No hang-up is asked for, and an unanswered incoming call is not signalled anyway; the reject
  // below is what tells the caller.
  auto ending = endCall(this, alive, call, CallEndReason::declined, false);
  co_await ending;
  auto rejecting =
      sendCallEventQuietly(rpc, call->callId, CallEventType::reject, party, call->roomId, {});
  co_await rejecting;
}

QCoro::Task<> CallController::hangup() {
  CallPtr call = current_;
  if (disposed_ || !call) co_return;
  // On an incoming call that still rings this sends nothing, since endCall requires a signalled
  // call; decline() is the way to tell the caller.
  auto ending = endCall(this, lifetime_.watch(), call, CallEndReason::localHangup, true);
  co_await ending;
}

QCoro::Task<> CallController::takeAnswer(CallController* self, async::Alive alive, CallPtr call,
                                         std::string sdp, std::optional<std::string> partyId) {
  // Set before the first wait so that further answers are refused while this one is being applied.
  call->answered = true;
  call->answeredPartyId = partyId;
  call->inviteTimer.cancel();
  self->publish(CallConnecting{call->callId, call->roomId});
  self->arm(call, &ActiveCall::connectTimer, kConnectTimeout, &CallController::onConnectTimeout);
  // A listener that hears CallConnecting may hang up at once, and releaseMedia then leaves this
  // empty.
  if (!call->peerConnection) co_return;
  bool failed = false;
  try {
    auto setting = call->peerConnection->setRemoteDescription({SdpType::answer, std::move(sdp)});
    co_await setting;
    if (!self->isLive(alive, call)) co_return;
    // Candidates need a remote description to be added to, so the queued ones go in only now.
    call->remoteDescriptionSet = true;
    self->applyPendingRemote(call);
    // Tells the far side's devices which answer won; those still ringing stop through
    // onSelectAnswer.
    if (partyId) {
      async::detach(self->safeSend(call, CallEventType::selectAnswer,
                                   {.selectedPartyId = *partyId}));
    }
  } catch (...) {
    failed = true;
  }
  if (!failed || !alive || self->disposed_) co_return;
  auto ending = endCall(self, alive, call, CallEndReason::failed, true);
  co_await ending;
}

// ---- ICE restart

QCoro::Task<bool> CallController::sendNegotiateWithRetry(CallController* self,
                                                         async::Alive alive, CallPtr call,
                                                         std::string sdp) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Asked again in each round, because the call may have ended during the wait. The caller tells
    // this false from three failed sends by its own isLive test.
    if (!alive || self->disposed_ || call->ended || self->current_ != call) co_return false;
    bool sent = false;
    try {
      auto sending = self->rpc_->sendCallEvent(call->callId, CallEventType::negotiate,
                                               self->selfPartyId_, call->roomId,
                                               {.sdp = sdp, .sdpType = "offer"});
      co_await sending;
      sent = true;
    } catch (...) {
    }
    if (sent) co_return true;
    if (!alive) co_return false;
    if (attempt == 2) break;
    // If every send fails, the order is send, 1 s, send, 2 s, send, then false.
    co_await async::delay(*self->scheduler_, kNegotiateWaits[attempt]);
  }
  co_return false;
}

QCoro::Task<> CallController::restartIce(CallController* self, async::Alive alive,
                                         CallPtr call) {
  if (!self->isLive(alive, call) || !call->peerConnection) co_return;
  // Counted before the offer is made, so a restart that fails on the way also uses up one of the
  // two.
  ++call->iceRestarts;
  self->arm(call, &ActiveCall::restartTimer, kRestartRecovery,
            &CallController::onRestartTimeout);
  bool failed = false;
  try {
    auto describing =
        setLocalDescriptionOf(call->peerConnection, LocalDescription::iceRestartOffer,
                              [self, alive, call] { return self->isLive(alive, call); });
    const auto offer = co_await describing;
    if (!offer) co_return;
    auto sending = sendNegotiateWithRetry(self, alive, call, offer->sdp);
    const bool sent = co_await sending;
    if (!self->isLive(alive, call)) co_return;
    // While restarts are left, the restart timer or the next state change decides.
    if (!sent && call->iceRestarts >= kMaxIceRestarts) failed = true;
  } catch (...) {
    failed = true;
  }
  if (!failed || !alive || self->disposed_) co_return;
  auto ending = endCall(self, alive, call, CallEndReason::failed, true);
  co_await ending;
}

// Handles both halves of a restart: the called side answers the caller's offer, and the caller
// applies that answer. Any type other than "answer", or none, counts as an offer.
QCoro::Task<> CallController::renegotiate(CallController* self, async::Alive alive, CallPtr call,
                                          std::string sdp, std::optional<std::string> sdpType) {
  // Held separately because releaseMedia may empty call->peerConnection during a wait.
  auto pc = call->peerConnection;
  try {
    if (sdpType == "answer") {
      if (!call->isOutgoing) co_return;
      // If this throws, the call goes on for now, and the caller's restart timer ends it unless
      // the link comes back.
      auto setting = pc->setRemoteDescription({SdpType::answer, std::move(sdp)});
      co_await setting;
      co_return;
    }
    if (call->isOutgoing) co_return;
    // Gives the new offer a full window, replacing what was left of the one started by the drop.
    self->armRecoveryWindow(call);
    auto remote = pc->setRemoteDescription({SdpType::offer, std::move(sdp)});
    co_await remote;
    if (!self->isLive(alive, call)) co_return;
    auto describing = setLocalDescriptionOf(
        pc, LocalDescription::answer, [self, alive, call] { return self->isLive(alive, call); });
    const auto answer = co_await describing;
    if (!answer) co_return;
    auto sending =
        self->rpc_->sendCallEvent(call->callId, CallEventType::negotiate, self->selfPartyId_,
                                  call->roomId, {.sdp = answer->sdp, .sdpType = "answer"});
    co_await sending;
  } catch (...) {
    // A failed renegotiation leaves the recovery window to decide.
  }
}

// ---- ending

void CallController::releaseMedia(const CallPtr& call) {
  // Both members are emptied before the work starts, so a second release finds nothing to close.
  if (auto pc = std::exchange(call->peerConnection, nullptr)) async::detach(pc->close());
  if (auto stream = std::exchange(call->localStream, nullptr)) async::detach(stream->dispose());
}

void CallController::endCallDetached(const CallPtr& call, CallEndReason reason, bool sendHangup) {
  async::detach(endCall(this, lifetime_.watch(), call, reason, sendHangup));
}

QCoro::Task<> CallController::endCall(CallController* self, async::Alive alive, CallPtr call,
                                      CallEndReason reason, bool sendHangup) {
  if (!alive || call->ended) co_return;
  // Set before any other step, so that a second end, a late timer or a callback from the closing
  // connection stops at its own check.
  call->ended = true;
  call->cancelTimers();
  // The hang-up starts first, but the call ends here at once, not when a slow or unreachable
  // server answers. Whoever hears the end may dispose this controller: the send already holds
  // what it needs.
  std::optional<QCoro::Task<>> hangingUp;
  if (sendHangup && call->signalled) {
    hangingUp.emplace(
        self->safeSend(call, CallEventType::hangup, {.hangupReason = hangupCode(reason)}));
  }
  self->releaseMedia(call);
  // Cleared before publishing, so a listener may start the next call at once. A call that is no
  // longer current publishes nothing.
  if (self->current_ == call) {
    self->current_ = nullptr;
    self->publish(CallEnded{reason, call->callId});
  }
  // Lets hangup() finish only when the send has; the controller is not touched after this wait.
  if (hangingUp) co_await *hangingUp;
}

// ---- mute and speaker

bool CallController::toggleMute() {
  // Points into state_, so it must not be read after publish() replaces the state.
  const auto* connected = std::get_if<CallConnected>(&state_);
  // False therefore means either "now unmuted" or "not connected, nothing changed".
  if (!connected || !current_) return false;
  const bool muted = !connected->muted;
  if (current_->localStream) {
    for (const auto& track : current_->localStream->audioTracks()) track->setEnabled(!muted);
  }
  publish(connected->copyWith(muted, std::nullopt));
  return muted;
}

bool CallController::toggleSpeaker() {
  const auto* connected = std::get_if<CallConnected>(&state_);
  if (!connected) return speakerOn_;
  // Kept in the controller, not in the call: place() and each connected state apply it again, so
  // the choice carries over to the next call.
  speakerOn_ = !speakerOn_;
  async::detach(adapter_->setSpeakerphone(speakerOn_));
  publish(connected->copyWith(std::nullopt, speakerOn_));
  return speakerOn_;
}

}  // namespace kiv::messenger
