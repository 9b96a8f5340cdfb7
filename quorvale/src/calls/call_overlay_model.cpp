/*
 * Turns the state of a call controller into what the call layer shows and plays. On a change the
 * model copies the state, brings the ended notice, ringtone, ringback and timer into line with it,
 * and emits changed(); the view and its texts are then read from that copy. The ringback, timer
 * and notice remember what they were last started for, so a repeated state does not restart them.
 * The controller is looked up anew at each rebuild, which lets a replacement take over. A caller's
 * card is fetched by a coroutine that can outlive the model and so checks for it after its waits.
 */
#include "calls/call_overlay_model.h"

#include <algorithm>

#include "async/detach.h"
#include "async/timeout.h"
#include "calls/call_layer.h"

namespace quorvale {

namespace call = kiv::messenger::call;

// Whole seconds, rounded down, with negative input shown as zero. Example: 3725000 ms is 3725 s,
// so 1 hour, 62 % 60 = 2 minutes and 5 seconds, giving "1:02:05"; 65999 ms gives "01:05".
QString formatCallElapsed(std::chrono::milliseconds elapsed) {
  const std::int64_t total = std::max<std::int64_t>(0, elapsed.count() / 1000);
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = (total / 60) % 60;
  const std::int64_t seconds = total % 60;
  const auto two = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (hours > 0) return QStringLiteral("%1:%2:%3").arg(hours).arg(two(minutes), two(seconds));
  return two(minutes) + QLatin1Char(':') + two(seconds);
}

void CallClock::start(std::int64_t sinceMs, std::int64_t nowMs) {
  since_ = sinceMs;
  // A start that lies ahead of this clock counts as zero instead of a negative time.
  elapsed_ = std::chrono::milliseconds(std::max<std::int64_t>(0, nowMs - sinceMs));
}

void CallClock::tick(std::int64_t nowMs) {
  const std::chrono::milliseconds wall(std::max<std::int64_t>(0, nowMs - since_));
  // Example: at 10 s shown, a wall clock set back to 4 s still gives 11 s, while one that reads 60
  // s after a long pause gives 60 s at once.
  elapsed_ = std::max(elapsed_ + std::chrono::seconds(1), wall);
}

void CallTimer::start(kiv::async::Scheduler& scheduler, std::function<std::int64_t()> wallMs, std::int64_t sinceMs,
                      std::function<void()> ticked) {
  scheduler_ = &scheduler;
  wallMs_ = std::move(wallMs);
  ticked_ = std::move(ticked);
  // Uses the member, because the parameter was moved from above.
  clock_.start(sinceMs, wallMs_());
  arm();
}

// A one-shot timer that re-arms itself. It captures this, so the object must stay in place and be
// stopped before it goes.
void CallTimer::arm() {
  timer_ = scheduler_->callAfter(std::chrono::seconds(1), [this] {
    clock_.tick(wallMs_());
    // Armed before the callback runs, so that a callback that calls stop() cancels the next second
    // too; the other way round, the timer would start again after being stopped.
    arm();
    ticked_();
  });
}

void CallEndedNotice::sync(bool shown, kiv::async::Scheduler& scheduler, kiv::async::Duration visible,
                           std::function<void()> hidden) {
  if (shown) {
    // A repeated ended state neither extends the running time nor brings a hidden notice back.
    if (started_ || hidden_) return;
    started_ = true;
    timer_ = scheduler.callAfter(visible, [this, hidden = std::move(hidden)] {
      // Set before the callback, because that rebuilds the view and view() reads this flag.
      hidden_ = true;
      hidden();
    });
    return;
  }
  // A new call may begin while the notice is still up. Cancelling keeps the old timer from hiding
  // the next notice early, and clearing the flags gives that one its full time.
  timer_.cancel();
  started_ = false;
  hidden_ = false;
}

bool takeCallLayerStrings(std::shared_ptr<const kiv::messenger::KivL10n>& held,
                          std::shared_ptr<const kiv::messenger::KivL10n> offered) {
  // With nothing held yet, a table in whatever language is accepted; a null offer leaves the held
  // one in place.
  if (!offered || (held && offered->language() == held->language())) return false;
  held = std::move(offered);
  return true;
}

// Members are initialised in the order they are declared, so deps_ has its scheduler filled in
// before ringtone_ dereferences it. The controller is not read here: the owner connects to
// changed() and then calls rebuild().
CallOverlayModel::CallOverlayModel(CallOverlayDeps deps, QObject* parent)
    : QObject(parent),
      deps_(withCallLayerDefaults(std::move(deps))),
      strings_(kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en)),
      ringtone_(*deps_.scheduler, deps_.alert) {
  if (deps_.sessionEvents) sessionSub_ = deps_.sessionEvents([this] { rebuild(); });
}

// The lifetime ends first, so a card fetch that resumes later finds the model gone. Then the
// sources of callbacks that capture this are cut off. A shared ringback player is left to its
// owner; one made here is disposed of.
CallOverlayModel::~CallOverlayModel() {
  lifetime_.end();
  sessionSub_.cancel();
  endedNotice_.cancel();
  timer_.stop();
  ringtone_.stop();
  if (ringback_ && ringbackOwned_) ringback_->dispose();
  controllerSub_.cancel();
}

void CallOverlayModel::setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings) {
  if (takeCallLayerStrings(strings_, std::move(strings))) Q_EMIT changed();
}

// Emits even if the controller is the same, because the card or the ended notice may be what
// changed.
void CallOverlayModel::rebuild() {
  syncSubscription();
  Q_EMIT changed();
}

void CallOverlayModel::syncSubscription() {
  auto next = deps_.controller ? deps_.controller() : nullptr;
  // Controllers are compared by identity; for the same one, the state is left to onCallChanged.
  if (next == controller_) return;
  controllerSub_.cancel();
  controller_ = std::move(next);
  if (controller_) controllerSub_ = controller_->onChanged([this] { onCallChanged(); });
  // A new controller may already be in a call and would not report it until its next change, so
  // its state is read now. Without a controller the state is idle, and syncAll() then stops the
  // ringtone and the timer.
  state_ = controller_ ? controller_->state() : call::CallState{call::CallIdle{}};
  syncAll();
  // A new session starts with no card of the old one.
  if (!std::holds_alternative<call::CallIncomingRinging>(state_) &&
      !std::holds_alternative<call::CallConnecting>(state_) &&
      !std::holds_alternative<call::CallConnected>(state_)) {
    card_.reset();
    cardCallId_.reset();
  }
}

// Works from state_, so callers must update that first.
void CallOverlayModel::syncAll() {
  syncEndedHide();
  if (std::holds_alternative<call::CallIncomingRinging>(state_)) {
    ringtone_.start();
  } else {
    ringtone_.stop();
  }
  syncRingback();
  syncTimer();
}

void CallOverlayModel::onCallChanged() {
  state_ = controller_ ? controller_->state() : call::CallState{call::CallIdle{}};
  syncAll();
  if (const auto* ringing = std::get_if<call::CallIncomingRinging>(&state_)) {
    // A QCoro task runs at once up to its first wait, so a previous call's card is already dropped
    // when rebuild() runs below. The ringing state is passed by value because state_ may change
    // during the waits.
    kiv::async::detach(prefetchCard(this, lifetime_.watch(), *ringing));
  }
  // The card survives the step from ringing to connecting and connected, and is forgotten in the
  // other states together with the id that blocks a second fetch.
  if (!std::holds_alternative<call::CallIncomingRinging>(state_) &&
      !std::holds_alternative<call::CallConnecting>(state_) &&
      !std::holds_alternative<call::CallConnected>(state_)) {
    card_.reset();
    cardCallId_.reset();
  }
  rebuild();
}

void CallOverlayModel::syncEndedHide() {
  endedNotice_.sync(std::holds_alternative<call::CallEnded>(state_), *deps_.scheduler, deps_.endedVisible,
                    [this] { rebuild(); });
}

// An outgoing call wants the connecting tone until its invite is sent and the ringing tone after
// that; other states want silence.
void CallOverlayModel::syncRingback() {
  std::optional<CallRingbackTone> wanted;
  if (const auto* out = std::get_if<call::CallOutgoingRinging>(&state_)) {
    wanted = out->inviteSent ? CallRingbackTone::ringing : CallRingbackTone::connecting;
  }
  // An empty ringbackTone_ could mean silence or not yet asked, and ringbackAsked_ tells them
  // apart. On the first run a shared player is therefore told to stop even though no tone is
  // wanted.
  if (ringbackAsked_ && wanted == ringbackTone_) return;
  ringbackAsked_ = true;
  ringbackTone_ = wanted;
  if (!ringback_) {
    if (deps_.sharedRingback) {
      ringback_ = deps_.sharedRingback;
    } else {
      // Nothing to stop before the first tone: no player yet.
      if (!wanted) return;
      ringback_ = deps_.ringback ? deps_.ringback() : std::make_shared<AssetRingbackPlayer>();
      ringbackOwned_ = true;
    }
  }
  // If the factory gave no player the wanted tone is still recorded, and the factory is asked
  // again at the next change of tone.
  if (!ringback_) return;
  if (wanted) {
    ringback_->play(*wanted);
  } else {
    ringback_->stop();
  }
}

void CallOverlayModel::syncTimer() {
  const auto* connected = std::get_if<call::CallConnected>(&state_);
  if (!connected) {
    timer_.stop();
    timerCallId_.reset();
    return;
  }
  // Muting or switching the speaker yields another connected state with the same call id.
  // Restarting then would reset the clock to wall time and could make the shown time jump back.
  if (timerCallId_ == connected->callId) return;
  timerCallId_ = connected->callId;
  timer_.start(*deps_.scheduler, deps_.wallMs, connected->connectedAt, [this] { Q_EMIT timerChanged(); });
}

// A state type without a line of its own, such as idle, falls through to none, so a newly added
// one would show nothing and raise no compile error.
CallOverlayModel::View CallOverlayModel::view() const {
  return std::visit(
      [this](const auto& s) -> View {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, call::CallOutgoingRinging>) return View::outgoing;
        if constexpr (std::is_same_v<S, call::CallIncomingRinging>) return View::incoming;
        if constexpr (std::is_same_v<S, call::CallConnecting>) return View::connecting;
        if constexpr (std::is_same_v<S, call::CallConnected>) return View::inCall;
        if constexpr (std::is_same_v<S, call::CallEnded>) return endedNotice_.hidden() ? View::none : View::ended;
        return View::none;
      },
      state_);
}

// Tries the resolver's name first, then the part of the user id between "@" and ":", then a
// general word. "@anna:host" gives "anna"; "@:host" leaves nothing and falls to the general word.
// A name of blanks counts as missing.
QString CallOverlayModel::resolvePeerName(const CallPeerRef& ref) const {
  if (deps_.peerName) {
    if (auto name = deps_.peerName(ref)) {
      const QString trimmed = name->trimmed();
      if (!trimmed.isEmpty()) return trimmed;
    }
  }
  if (ref.callerMatrixUserId && ref.callerMatrixUserId->startsWith(QLatin1Char('@'))) {
    QString local = ref.callerMatrixUserId->mid(1);
    const auto colon = local.indexOf(QLatin1Char(':'));
    if (colon >= 0) local = local.left(colon);
    if (!local.isEmpty()) return local;
  }
  return strings_->callOverlayContact();
}

QString CallOverlayModel::title() const {
  if (const auto* out = std::get_if<call::CallOutgoingRinging>(&state_)) {
    QString name = out->peerDisplayName ? QString::fromStdString(*out->peerDisplayName).trimmed() : QString();
    // No caller id is known for an outgoing call, so the resolver has the room alone to go by.
    if (name.isEmpty()) name = resolvePeerName(CallPeerRef{std::nullopt, out->roomId});
    return strings_->callOverlayCalling(name);
  }
  if (const auto* in = std::get_if<call::CallIncomingRinging>(&state_)) {
    std::optional<QString> caller;
    if (in->callerMatrixUserId) caller = QString::fromStdString(*in->callerMatrixUserId);
    return strings_->callOverlayIsCalling(resolvePeerName(CallPeerRef{caller, in->roomId}));
  }
  return {};
}

QString CallOverlayModel::subtitle() const {
  if (std::holds_alternative<call::CallIncomingRinging>(state_)) return strings_->callOverlayIncoming();
  if (std::holds_alternative<call::CallConnecting>(state_)) return strings_->callOverlayConnecting();
  return {};
}

QString CallOverlayModel::endedText() const {
  const auto* ended = std::get_if<call::CallEnded>(&state_);
  if (!ended) return {};
  switch (ended->reason) {
    case call::CallEndReason::declined:
      return strings_->callEndedDeclined();
    case call::CallEndReason::micDenied:
      return strings_->callEndedMicDenied();
    case call::CallEndReason::failed:
      return strings_->callEndedFailed();
    case call::CallEndReason::peerUnavailable:
      return strings_->callEndedPeerUnavailable();
    default:
      return strings_->callEndedPlain();
  }
}

QString CallOverlayModel::endedReason() const {
  const auto* ended = std::get_if<call::CallEnded>(&state_);
  return ended ? callEndedReason(ended->reason == call::CallEndReason::micDenied, *strings_) : QString();
}

// Outside a connected call this is false, as is speakerOn().
bool CallOverlayModel::muted() const {
  const auto* c = std::get_if<call::CallConnected>(&state_);
  return c && c->muted;
}

bool CallOverlayModel::speakerOn() const {
  const auto* c = std::get_if<call::CallConnected>(&state_);
  return c && c->speakerOn;
}

// This and the four methods below just forward, and do nothing without a controller. They leave
// state_ alone; the result comes back through onCallChanged().
void CallOverlayModel::accept() {
  if (controller_) controller_->accept();
}
void CallOverlayModel::decline() {
  if (controller_) controller_->decline();
}
void CallOverlayModel::hangup() {
  if (controller_) controller_->hangup();
}
void CallOverlayModel::toggleMute() {
  if (controller_) controller_->toggleMute();
}
void CallOverlayModel::toggleSpeaker() {
  if (controller_) controller_->toggleSpeaker();
}

QCoro::Task<> CallOverlayModel::prefetchCard(CallOverlayModel* self, kiv::async::Alive alive,
                                             call::CallIncomingRinging ringing) {
  // The id is noted before the first wait, so further changes during the same ringing start no
  // second fetch. A failed fetch is not repeated for that call either.
  if (self->cardCallId_ == ringing.callId) co_return;
  self->cardCallId_ = ringing.callId;
  self->card_.reset();
  if (self->deps_.canShowCard && !self->deps_.canShowCard()) co_return;
  // A copy held by the coroutine, because deps_ disappears with the model while a step may still
  // be running.
  const CallCardSteps steps = self->deps_.cards;
  if (!steps.isInitialized || !steps.isInitialized()) co_return;
  if (!steps.showCardsOnCall || !steps.listRooms || !steps.prefetchCard) co_return;
  kiv::async::Scheduler& scheduler = *self->deps_.scheduler;
  try {
    const bool show = co_await kiv::async::withTimeout(scheduler, std::chrono::milliseconds(800),
                                                       steps.showCardsOnCall());
    // After a wait self may be gone, so alive is tested before self is used again.
    if (!alive || !show) co_return;
    const auto rooms = co_await kiv::async::withTimeout(scheduler, std::chrono::milliseconds(900),
                                                        steps.listRooms());
    if (!alive) co_return;
    const auto room = std::find_if(rooms.begin(), rooms.end(),
                                   [&](const auto& r) { return r.id == ringing.roomId; });
    // A room outside the fetched list, or one without a direct peer, gets no card.
    if (room == rooms.end() || !room->directPeerMessengerUserId) co_return;
    auto card = co_await steps.prefetchCard(*room->directPeerMessengerUserId);
    if (!alive || !card) co_return;
    // The card fetch has no time limit here, so the call may have been answered, ended or replaced
    // by another meanwhile; the card is kept only if the same call is still ringing.
    const auto* still = std::get_if<call::CallIncomingRinging>(&self->state_);
    if (!still || still->callId != ringing.callId) co_return;
    self->card_ = std::move(card);
    self->rebuild();
  } catch (...) {
    // No card: the call shows without one.
  }
}

}  // namespace quorvale
