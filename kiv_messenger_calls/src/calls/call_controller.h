/*
 * Callers read state(), listen through onChanged and steer the call with a few actions, which do
 * nothing when the present state does not fit them. Server events come in through subscription_
 * and work on the same current_ and state_ as those actions. No lock guards these members, so
 * actions, events and timers must run on one thread. Work that waits is written as static
 * coroutines that carry a watch on lifetime_, which lets them notice that the controller has gone.
 */
#pragma once
// Runs one-to-one voice calls of one signed-in session: places and answers calls over the
// WebRTC adapter, carries the signalling through the server and publishes one CallState.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "calls/call_rpc.h"
#include "calls/call_state.h"
#include "calls/webrtc_adapter.h"
#include "errors/error_reporter.h"
#include "events/observed_broadcast.h"
#include "protocol/messenger_event.h"

namespace kiv::messenger {

struct CallControllerOptions {
  // Source of call and party ids; random version-4 UUIDs when empty.
  std::function<std::string()> idGen;
  // Limits outgoing calls only, counted from the sent invite; an incoming call rings for the
  // lifetime its invite carries.
  async::Duration inviteTimeout = std::chrono::seconds(60);
};

class CallController {
 public:
  // The scheduler is kept as a plain pointer and must outlive the controller.
  CallController(ObservedBroadcast<proto::MessengerEvent>& events, std::shared_ptr<CallRpc> rpc,
                 std::shared_ptr<WebRtcAdapter> adapter, std::shared_ptr<ErrorReporter> reporter,
                 async::Scheduler& scheduler, CallControllerOptions options = {});
  ~CallController();
  // Subscriptions, timers and coroutines hold this object's address, so it can be neither copied
  // nor moved.
  CallController(const CallController&) = delete;
  CallController& operator=(const CallController&) = delete;

  // The reference shows later changes too; copy the state to keep an old one. After a call it
  // stays CallEnded until the next call starts.
  const call::CallState& state() const { return state_; }
  // This device's id in every event it sends.
  const std::string& partyId() const { return selfPartyId_; }
  bool speakerOn() const { return speakerOn_; }
  bool isDisposed() const { return disposed_; }

  // Called after every state change.
  [[nodiscard]] async::Subscription onChanged(std::function<void()> listener);

  // The task finishes when the invite is out or the attempt has failed, not when the call is over.
  QCoro::Task<> startCall(std::optional<std::string> peerDisplayName,
                          std::optional<std::int64_t> peerMessengerUserId, std::int64_t roomId);
  QCoro::Task<> accept();
  QCoro::Task<> decline();
  QCoro::Task<> hangup();
  // Returns the new mute setting, or false without a change when no call is connected.
  bool toggleMute();
  // Returns the setting in force afterwards; outside a connected call it changes nothing.
  bool toggleSpeaker();
  // Ends the session's calling at once: no hang-up is sent and nothing is published after.
  void dispose();

 private:
  struct ActiveCall;
  using CallPtr = std::shared_ptr<ActiveCall>;

  void publish(call::CallState state);
  bool isLive(const async::Alive& alive, const CallPtr& call) const;
  void onEvent(const proto::MessengerEvent& event);
  void onInvite(const proto::MessengerEvent& event);
  void onCandidates(const CallPtr& call, const proto::MessengerEvent& event);
  void onSelectAnswer(const CallPtr& call, const proto::MessengerEvent& event);
  void onRemoteHangup(const CallPtr& call, const proto::MessengerEvent& event);
  void onConnectionState(const CallPtr& call, RtcConnState state);
  void onLocalCandidate(const CallPtr& call, const RtcIce& ice);
  void yieldForGlare(const CallPtr& call);
  void markSignalled(const CallPtr& call);
  void applyPendingRemote(const CallPtr& call);
  void armRecoveryWindow(const CallPtr& call);
  // The slot is a pointer to member, so one function serves all four timers of a call and checks
  // their expiries in the same way.
  void arm(const CallPtr& call, async::TimerHandle ActiveCall::*slot, async::Duration delay,
           void (CallController::*onExpiry)(const CallPtr&));
  void onRingingTimeout(const CallPtr& call);
  void onConnectTimeout(const CallPtr& call);
  void onDisconnectDebounce(const CallPtr& call);
  void onRecoveryTimeout(const CallPtr& call);
  void onRestartTimeout(const CallPtr& call);
  void releaseMedia(const CallPtr& call);
  void endCallDetached(const CallPtr& call, call::CallEndReason reason, bool sendHangup);

  // Static, with `self` passed in, so that each step after a wait can test `alive` before it
  // touches the controller.
  static QCoro::Task<bool> buildPeerConnection(CallController* self, async::Alive alive,
                                               CallPtr call);
  static QCoro::Task<> place(CallController* self, async::Alive alive, CallPtr call);
  static QCoro::Task<> answer(CallController* self, async::Alive alive, CallPtr call);
  static QCoro::Task<> takeAnswer(CallController* self, async::Alive alive, CallPtr call,
                                  std::string sdp, std::optional<std::string> partyId);
  static QCoro::Task<> restartIce(CallController* self, async::Alive alive, CallPtr call);
  static QCoro::Task<bool> sendNegotiateWithRetry(CallController* self, async::Alive alive,
                                                  CallPtr call, std::string sdp);
  static QCoro::Task<> renegotiate(CallController* self, async::Alive alive, CallPtr call,
                                   std::string sdp, std::optional<std::string> sdpType);
  static QCoro::Task<> endCall(CallController* self, async::Alive alive, CallPtr call,
                               call::CallEndReason reason, bool sendHangup);
  QCoro::Task<> safeSend(const CallPtr& call, proto::CallEventType type, CallEventExtras extras);

  std::shared_ptr<CallRpc> rpc_;
  std::shared_ptr<WebRtcAdapter> adapter_;
  std::shared_ptr<ErrorReporter> reporter_;
  async::Scheduler* scheduler_;
  CallControllerOptions options_;
  std::string selfPartyId_;
  async::Subscription subscription_;
  bool disposed_ = false;
  bool speakerOn_ = false;
  call::CallState state_ = call::CallIdle{};
  // Null when no call is running; emptied just before CallEnded is published.
  CallPtr current_;
  async::Broadcast<bool> changes_;
  // Declared last and so destroyed first: its watches lapse before the other members go.
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
