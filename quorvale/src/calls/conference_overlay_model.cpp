/*
 * Keeps a copy of the group-call controller's state and derives from it what the overlay shows. A
 * controller event stores the new state, brings the ended notice, ringtone and active view in line
 * with it, then goes through rebuild(), which looks up the controller again, schedules the room
 * details request and emits changed(). Session events enter at rebuild() directly. The getters
 * only read the stored state, so a view is expected to read them again after changed(). Two
 * detached coroutines fetch room details and screen sources, and test a lifetime token after
 * waiting before they touch the model.
 */
#include "calls/conference_overlay_model.h"

#include <QTimer>

#include "async/detach.h"
#include "async/timeout.h"
#include "calls/call_layer.h"
#include "i18n/kiv_l10n.h"

namespace quorvale {

namespace conf = kiv::messenger::conference;

// The ringtone takes its scheduler and alert from deps_, not from the moved-from parameter, so
// deps_ must stay declared before ringtone_. The controller is not read here: state_ stays idle
// until rebuild() runs.
ConferenceOverlayModel::ConferenceOverlayModel(ConferenceOverlayDeps deps, QObject* parent)
    : QObject(parent),
      deps_(withCallLayerDefaults(std::move(deps))),
      strings_(kiv::messenger::KivL10n::forLanguage(kiv::messenger::UiLanguage::en)),
      ringtone_(*deps_.scheduler, deps_.alert) {
  if (deps_.sessionEvents) sessionSub_ = deps_.sessionEvents([this] { rebuild(); });
}

ConferenceOverlayModel::~ConferenceOverlayModel() {
  // Ending both lifetimes first makes coroutines and deferred callbacks still pending see a dead
  // token instead of using the destroyed model.
  lifetime_.end();
  viewLifetime_->end();
  sessionSub_.cancel();
  endedNotice_.cancel();
  timer_.stop();
  ringtone_.stop();
  controllerSub_.cancel();
}

void ConferenceOverlayModel::setStrings(std::shared_ptr<const kiv::messenger::KivL10n> strings) {
  if (takeCallLayerStrings(strings_, std::move(strings))) Q_EMIT changed();
}

void ConferenceOverlayModel::rebuild() {
  // The subscription comes first, so that the room is chosen from the current controller's state.
  syncSubscription();
  scheduleRoomInfo();
  Q_EMIT changed();
}

void ConferenceOverlayModel::syncSubscription() {
  auto next = deps_.controller ? deps_.controller() : nullptr;
  // With the same controller the subscription stays and state_ is not read again; later changes
  // arrive through onConferenceChanged().
  if (next == controller_) return;
  controllerSub_.cancel();
  controller_ = std::move(next);
  if (controller_) controllerSub_ = controller_->onChanged([this] { onConferenceChanged(); });
  const auto previous = state_;
  // Without a controller the state is idle, which stops the ringtone and the timer in the calls
  // below.
  state_ = controller_ ? controller_->state() : conf::ConferenceCallState{conf::ConferenceCallIdle{}};
  syncEndedHide();
  syncRingtone();
  syncActive(previous);
}

void ConferenceOverlayModel::onConferenceChanged() {
  const auto previous = state_;
  state_ = controller_ ? controller_->state() : conf::ConferenceCallState{conf::ConferenceCallIdle{}};
  syncEndedHide();
  syncRingtone();
  // Once the call is over the room is forgotten, so the next call in the same room asks for its
  // details anew, and a request still running finds its room no longer wanted.
  if (std::holds_alternative<conf::ConferenceCallIdle>(state_) ||
      std::holds_alternative<conf::ConferenceCallEnded>(state_)) {
    askedRoom_.reset();
    details_.reset();
  }
  syncActive(previous);
  rebuild();
}

void ConferenceOverlayModel::syncRingtone() {
  // Every state other than an incoming ring silences the tone, including the idle state used when
  // there is no controller.
  if (std::holds_alternative<conf::ConferenceIncomingRinging>(state_)) {
    ringtone_.start();
  } else {
    ringtone_.stop();
  }
}

void ConferenceOverlayModel::syncEndedHide() {
  const auto* ended = std::get_if<conf::ConferenceCallEnded>(&state_);
  // view() tests the same two reasons, so a change to this pair must be made there as well.
  const bool notice = ended && (ended->reason == conf::ConferenceEndReason::conferenceFull ||
                                ended->reason == conf::ConferenceEndReason::micDenied);
  endedNotice_.sync(notice, *deps_.scheduler, deps_.endedVisible, [this] { rebuild(); });
}

void ConferenceOverlayModel::syncActive(const conf::ConferenceCallState& previous) {
  const auto* now = std::get_if<conf::ConferenceActive>(&state_);
  // Forgetting the id makes a later return to the same conference count as a new one, which resets
  // the rest of the view's state.
  if (!now) {
    timer_.stop();
    activeConfId_.reset();
    return;
  }
  // An empty activeConfId_ differs from every id, so the first active state also takes this
  // branch.
  if (activeConfId_ != now->confId) {
    // A new conference gets a fresh view.
    activeConfId_ = now->confId;
    viewLifetime_->end();
    viewLifetime_ = std::make_unique<kiv::async::Lifetime>();
    showScreen_ = true;
    // A source load dropped with the old lifetime never clears this flag itself; left set, it
    // would keep the share button busy in the new view.
    loadingSources_ = false;
    sources_.reset();
    timer_.start(*deps_.scheduler, deps_.wallMs, now->startedAt, [this] { Q_EMIT timerChanged(); });
    return;
  }
  const auto* before = std::get_if<conf::ConferenceActive>(&previous);
  const bool had = before && before->presenterUserId.has_value();
  const bool has = now->presenterUserId.has_value();
  // Only the arrival or departure of a presenter resets the switch. When presenting passes from
  // user 7 to user 9, both flags are true and a screen the viewer has hidden stays hidden.
  if (had == has) return;
  showScreen_ = has;
  if (!has) sources_.reset();
}

// Idle and ended states have no room, so nothing is requested for them.
std::optional<std::int64_t> ConferenceOverlayModel::roomOfInterest() const {
  if (const auto* s = std::get_if<conf::ConferenceIncomingRinging>(&state_)) return s->roomId;
  if (const auto* s = std::get_if<conf::ConferenceJoining>(&state_)) return s->roomId;
  if (const auto* s = std::get_if<conf::ConferenceActive>(&state_)) return s->roomId;
  return std::nullopt;
}

void ConferenceOverlayModel::scheduleRoomInfo() {
  const auto room = roomOfInterest();
  // rebuild() runs on every change; this test keeps it from asking again for a room already asked
  // about.
  if (!room || room == askedRoom_) return;
  // The token travels with the callback because afterFrame knows nothing of this object and may
  // run the work after it is gone.
  auto alive = lifetime_.watch();
  const std::int64_t roomId = *room;
  auto run = [this, alive, roomId] {
    if (!alive) return;
    kiv::async::detach(fetchRoomInfo(this, alive, roomId));
  };
  if (deps_.afterFrame) {
    deps_.afterFrame(std::move(run));
  } else {
    QTimer::singleShot(0, this, std::move(run));
  }
}

QCoro::Task<> ConferenceOverlayModel::fetchRoomInfo(ConferenceOverlayModel* self, kiv::async::Alive alive,
                                                    std::int64_t roomId) {
  // Several rebuilds may queue a callback before the first one runs, so the test is repeated here.
  if (self->askedRoom_ == roomId) co_return;
  // Marked before the wait, so rebuilds during the request start no second one. A failed request
  // leaves the mark too and is not repeated for this call's room.
  self->askedRoom_ = roomId;
  if (!self->deps_.isInitialized || !self->deps_.isInitialized() || !self->deps_.roomDetails) co_return;
  try {
    auto details = co_await kiv::async::withTimeout(*self->deps_.scheduler, std::chrono::seconds(3),
                                                    self->deps_.roomDetails(roomId));
    // The token is tested first, since self may be gone. If the call ended or moved from room 5 to
    // room 8 meanwhile, the details of room 5 are dropped.
    if (!alive || self->askedRoom_ != roomId) co_return;
    self->details_ = std::move(details);
    self->rebuild();
  } catch (...) {
    // Names stay at their fallbacks.
  }
}

ConferenceOverlayModel::View ConferenceOverlayModel::view() const {
  return std::visit(
      [this](const auto& s) -> View {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, conf::ConferenceIncomingRinging>) return View::incoming;
        if constexpr (std::is_same_v<S, conf::ConferenceJoining>) return View::joining;
        if constexpr (std::is_same_v<S, conf::ConferenceActive>) return View::active;
        if constexpr (std::is_same_v<S, conf::ConferenceCallEnded>) {
          const bool notice = s.reason == conf::ConferenceEndReason::conferenceFull ||
                              s.reason == conf::ConferenceEndReason::micDenied;
          // The state stays ended after the notice has been hidden; hidden() is what takes the
          // view back to none.
          return notice && !endedNotice_.hidden() ? View::ended : View::none;
        }
        return View::none;
      },
      state_);
}

// Points into state_, so it must not be kept past the next state change.
const conf::ConferenceActive* ConferenceOverlayModel::active() const {
  return std::get_if<conf::ConferenceActive>(&state_);
}

// The name from the injected lookup wins over the fetched details. A name of blanks alone counts
// as missing in both places.
std::optional<QString> ConferenceOverlayModel::roomName() const {
  const auto room = roomOfInterest();
  if (room && deps_.roomName) {
    if (auto name = deps_.roomName(*room)) {
      const QString trimmed = name->trimmed();
      if (!trimmed.isEmpty()) return trimmed;
    }
  }
  if (details_ && details_->name) {
    const QString trimmed = QString::fromStdString(*details_->name).trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return std::nullopt;
}

QString ConferenceOverlayModel::participantName(std::int64_t userId) const {
  if (details_) {
    for (const auto& p : details_->participants) {
      if (p.messengerUserId != userId) continue;
      const QString display = p.displayName ? QString::fromStdString(*p.displayName).trimmed() : QString();
      if (!display.isEmpty()) return display;
      const QString username = p.username ? QString::fromStdString(*p.username).trimmed() : QString();
      if (!username.isEmpty()) return username;
      // The id was found but has no usable name, so the generic contact word is used.
      break;
    }
  }
  return strings_->callOverlayContact();
}

QString ConferenceOverlayModel::participantAvatar(std::int64_t userId) const {
  if (details_) {
    for (const auto& p : details_->participants) {
      if (p.messengerUserId == userId && p.avatarUrl) return QString::fromStdString(*p.avatarUrl);
    }
  }
  return {};
}

QString ConferenceOverlayModel::incomingTitle() const {
  const auto name = roomName();
  return name ? strings_->conferenceGroupCallIn(*name) : strings_->conferenceGroupCall();
}

// An initiator and a member count of 5 give two parts joined by a dot; with no initiator and a
// count of 0 the plain incoming text is shown.
QString ConferenceOverlayModel::incomingSubtitle() const {
  const auto* s = std::get_if<conf::ConferenceIncomingRinging>(&state_);
  if (!s) return {};
  QStringList parts;
  if (s->initiatorUserId) parts << strings_->conferenceInviting(participantName(*s->initiatorUserId));
  if (s->memberCount > 0) parts << strings_->conferenceMemberCount(s->memberCount);
  return parts.isEmpty() ? strings_->callOverlayIncoming() : parts.join(QStringLiteral(" · "));
}

QString ConferenceOverlayModel::activeTitle() const {
  return roomName().value_or(strings_->conferenceGroupCall());
}

QString ConferenceOverlayModel::endedText() const {
  const auto* ended = std::get_if<conf::ConferenceCallEnded>(&state_);
  if (!ended) return {};
  if (ended->reason == conf::ConferenceEndReason::micDenied) return strings_->callEndedMicDenied();
  // Every reason except micDenied gets this text, which fits because view() shows no other reason
  // than conferenceFull beside it. A missing limit is shown as 4.
  return strings_->conferenceFull(QString::number(ended->maxParticipants.value_or(4)));
}

QString ConferenceOverlayModel::endedReason() const {
  const auto* ended = std::get_if<conf::ConferenceCallEnded>(&state_);
  return ended ? callEndedReason(ended->reason == conf::ConferenceEndReason::micDenied, *strings_) : QString();
}

// An open picker takes precedence over the presenter's screen.
bool ConferenceOverlayModel::screenAreaShown() const {
  const auto* a = active();
  return a && !sources_ && showScreen_ && a->presenterUserId.has_value();
}

bool ConferenceOverlayModel::shareBusy() const {
  const auto* a = active();
  return a && (a->shareStarting || loadingSources_);
}

// The commands change nothing in the model; their effect comes back as a controller event. Without
// a controller they do nothing.
void ConferenceOverlayModel::accept() {
  if (controller_) controller_->accept();
}
void ConferenceOverlayModel::decline() {
  if (controller_) controller_->decline();
}
void ConferenceOverlayModel::leave() {
  if (controller_) controller_->leave();
}
void ConferenceOverlayModel::toggleMute() {
  if (controller_) controller_->toggleMute();
}
void ConferenceOverlayModel::toggleSpeaker() {
  if (controller_) controller_->toggleSpeaker();
}

void ConferenceOverlayModel::toggleScreenView() {
  showScreen_ = !showScreen_;
  Q_EMIT changed();
}

void ConferenceOverlayModel::shareTapped() {
  const auto* a = active();
  if (!a || !controller_) return;
  if (a->shareStarting || loadingSources_) return;
  if (a->isPresenting) {
    controller_->stopScreenShare();
    return;
  }
  // Set before the coroutine starts, because it may finish without suspending and clear the flag
  // at once.
  loadingSources_ = true;
  Q_EMIT changed();
  // The controller is passed as a shared pointer, so it outlives the wait even if the session
  // replaces it.
  kiv::async::detach(loadSources(this, viewLifetime_->watch(), controller_));
}

QCoro::Task<> ConferenceOverlayModel::loadSources(ConferenceOverlayModel* self, kiv::async::Alive alive,
                                                  std::shared_ptr<ConferenceControlSurface> controller) {
  std::vector<kiv::messenger::ScreenShareSource> list;
  try {
    auto awaited = co_await controller->listScreenShareSources();
    list = std::move(awaited);
  } catch (...) {
    // None listed: the picker says so.
  }
  if (!alive) co_return;
  self->loadingSources_ = false;
  // After a failure the list is empty but present, which still opens the picker; only an unset
  // value means that it is closed.
  self->sources_ = std::move(list);
  Q_EMIT self->changed();
}

void ConferenceOverlayModel::pickSource(const std::string& sourceId) {
  sources_.reset();
  Q_EMIT changed();
  if (controller_) controller_->startScreenShare(sourceId);
}

void ConferenceOverlayModel::closePicker() {
  sources_.reset();
  Q_EMIT changed();
}

}  // namespace quorvale
