#pragma once
// The state and logic of the one-to-one call layer: which view a call state shows, its texts,
// the ringing, the ringback, the ended notice, the call timer and the caller's card.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "calls/call_sounds.h"
#include "calls/call_state.h"
#include "i18n/kiv_l10n.h"
#include "protocol/contact_card_info.h"
#include "protocol/room_summary.h"

namespace quorvale {

// "MM:SS" under an hour, "H:MM:SS" from an hour on.
QString formatCallElapsed(std::chrono::milliseconds elapsed);

// The elapsed time of a call as shown: never behind the wall clock, never backwards.
class CallClock {
 public:
  // The wall-clock elapsed time since `sinceMs`, at least zero.
  void start(std::int64_t sinceMs, std::int64_t nowMs);
  // One second on, or the wall clock when it is further.
  void tick(std::int64_t nowMs);
  std::chrono::milliseconds elapsed() const { return elapsed_; }

 private:
  std::int64_t since_ = 0;
  std::chrono::milliseconds elapsed_{0};
};

// The shown call timer: a CallClock moved on every second.
class CallTimer {
 public:
  // Starts the clock at `sinceMs` by `wallMs`; `ticked` runs after each second's step.
  void start(kiv::async::Scheduler& scheduler, std::function<std::int64_t()> wallMs, std::int64_t sinceMs,
             std::function<void()> ticked);
  void stop() { timer_.cancel(); }
  QString text() const { return formatCallElapsed(clock_.elapsed()); }

 private:
  void arm();

  kiv::async::Scheduler* scheduler_ = nullptr;
  std::function<std::int64_t()> wallMs_;
  std::function<void()> ticked_;
  CallClock clock_;
  kiv::async::TimerHandle timer_;
};

// The notice of an ended call, hidden once its time on screen is over.
class CallEndedNotice {
 public:
  // While `shown`, hides the notice once after `visible` and then runs `hidden`; a state
  // without the notice readies it for the next end.
  void sync(bool shown, kiv::async::Scheduler& scheduler, kiv::async::Duration visible,
            std::function<void()> hidden);
  bool hidden() const { return hidden_; }
  void cancel() { timer_.cancel(); }

 private:
  kiv::async::TimerHandle timer_;
  bool started_ = false;
  bool hidden_ = false;
};

// A layer's deps with what was left out filled in: the real scheduler, the scheduler's clock.
template <class Deps>
Deps withCallLayerDefaults(Deps deps) {
  if (!deps.scheduler) deps.scheduler = &kiv::async::Scheduler::real();
  if (!deps.wallMs) deps.wallMs = [s = deps.scheduler] { return s->systemMillis(); };
  return deps;
}

// Takes `offered` when it is another language than `held` (tables are made afresh on each
// look-up, so only another language is a change); true when it took it.
bool takeCallLayerStrings(std::shared_ptr<const kiv::messenger::KivL10n>& held,
                          std::shared_ptr<const kiv::messenger::KivL10n> offered);

// What the layer needs of a one-to-one controller; the program's is the session's
// CallController, tests pass a fake.
class CallControlSurface {
 public:
  virtual ~CallControlSurface() = default;
  virtual const kiv::messenger::call::CallState& state() const = 0;
  [[nodiscard]] virtual kiv::async::Subscription onChanged(std::function<void()> listener) = 0;
  // Started, not awaited.
  virtual void accept() = 0;
  virtual void decline() = 0;
  virtual void hangup() = 0;
  virtual void toggleMute() = 0;
  virtual void toggleSpeaker() = 0;
};

// The room and caller of a call, for the name resolver.
struct CallPeerRef {
  std::optional<QString> callerMatrixUserId;
  std::int64_t roomId = 0;
};

// The steps of fetching an incoming caller's contact card.
struct CallCardSteps {
  std::function<bool()> isInitialized;
  std::function<QCoro::Task<bool>()> showCardsOnCall;
  // The first page of rooms (50, archived left out).
  std::function<QCoro::Task<std::vector<kiv::proto::RoomSummary>>()> listRooms;
  std::function<QCoro::Task<std::optional<kiv::proto::ContactCardInfo>>(std::int64_t)>
      prefetchCard;
};

struct CallOverlayDeps {
  kiv::async::Scheduler* scheduler = nullptr;
  // Asked on every rebuild, so a new session's controller is picked up.
  std::function<std::shared_ptr<CallControlSurface>()> controller;
  std::function<std::optional<QString>(const CallPeerRef&)> peerName;
  CallAlertTick alert;
  // The ringback player, made on first need; none: AssetRingbackPlayer.
  std::function<std::shared_ptr<CallRingbackPlayer>()> ringback;
  // An existing player the host uses but does not own (never disposed by the host).
  std::shared_ptr<CallRingbackPlayer> sharedRingback;
  CallCardSteps cards;
  // Whether a card could be drawn at all; false: every incoming call shows without one.
  std::function<bool()> canShowCard;
  // Session-state events rebuild; none in tests that rebuild by hand.
  std::function<kiv::async::Subscription(std::function<void()>)> sessionEvents;
  kiv::async::Duration endedVisible = std::chrono::seconds(3);
  // The wall clock the call timer compares with (ms since the epoch); none: the scheduler's.
  std::function<std::int64_t()> wallMs;
};

class CallOverlayModel : public QObject {
  Q_OBJECT
 public:
  enum class View { none, outgoing, incoming, connecting, inCall, ended };

  explicit CallOverlayModel(CallOverlayDeps deps, QObject* parent = nullptr);
  ~CallOverlayModel() override;

  // Controller tracking, then changed().
  void rebuild();
  void setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings);

  View view() const;
  QString title() const;
  QString subtitle() const;
  QString endedText() const;
  // Why the call ended, under the notice; empty where the notice says it all.
  QString endedReason() const;
  QString timerText() const { return timer_.text(); }
  bool muted() const;
  bool speakerOn() const;
  const std::optional<kiv::proto::ContactCardInfo>& card() const { return card_; }
  const kiv::messenger::call::CallState& state() const { return state_; }
  const kiv::messenger::KivL10n& strings() const { return *strings_; }
  bool ringing() const { return ringtone_.isRinging(); }
  std::optional<CallRingbackTone> ringbackTone() const { return ringbackTone_; }

  void accept();
  void decline();
  void hangup();
  void toggleMute();
  void toggleSpeaker();

 Q_SIGNALS:
  void changed();
  // Only the call timer's text.
  void timerChanged();

 private:
  void syncSubscription();
  void onCallChanged();
  void syncAll();
  void syncEndedHide();
  void syncRingback();
  void syncTimer();
  QString resolvePeerName(const CallPeerRef& ref) const;
  static QCoro::Task<> prefetchCard(CallOverlayModel* self, kiv::async::Alive alive,
                                    kiv::messenger::call::CallIncomingRinging ringing);

  CallOverlayDeps deps_;
  std::shared_ptr<const kiv::messenger::KivL10n> strings_;
  std::shared_ptr<CallControlSurface> controller_;
  kiv::async::Subscription controllerSub_;
  kiv::async::Subscription sessionSub_;
  kiv::messenger::call::CallState state_ = kiv::messenger::call::CallIdle{};
  IncomingRingtone ringtone_;
  CallEndedNotice endedNotice_;
  std::shared_ptr<CallRingbackPlayer> ringback_;
  bool ringbackOwned_ = false;
  std::optional<CallRingbackTone> ringbackTone_;
  bool ringbackAsked_ = false;
  std::optional<kiv::proto::ContactCardInfo> card_;
  std::optional<std::string> cardCallId_;
  std::optional<std::string> timerCallId_;
  CallTimer timer_;
  kiv::async::Lifetime lifetime_;
};

}  // namespace quorvale
