/*
 * Holds the state and behaviour behind one chat page and leaves the drawing to whoever listens to
 * its signals. start() makes the room's messages controller and subscribes to connection,
 * lifecycle and call changes; the first loads then run at once for an active page or through
 * PaneLoadQueue for a hidden one. Controller changes enter at onStateChanged and scroll notices at
 * onScroll, and both feed the read marks, the jump button and the scroll position through shared
 * flags such as atBottom_ and userScrolled_. Loads that write results back hold a QPointer and
 * check it together with disposed_ after waiting. dispose() ends the subscriptions, timers and
 * retries, and the destructor calls it too.
 */
#include "chat/chat_screen_model.h"

#include <cmath>

#include "async/completion.h"
#include "async/detach.h"
#include "chat/chat_header.h"
#include "i18n/kiv_l10n.h"
#include "runtime/active_room.h"
#include "runtime/messenger_calls_feature.h"
#include "session/auth_retry.h"
#include "widgets/pane_load_queue.h"

namespace kiv::messenger {

namespace {

constexpr int kNoticeMs = 3'000;

// Awaited work whose failure the caller does not care about.
QCoro::Task<> quietly(QCoro::Task<> work) {
  // Catches what the awaited task throws while it runs. A throw while the task is being made
  // happens in the caller, before this coroutine is entered.
  try {
    co_await std::move(work);
  } catch (...) {
  }
}

std::optional<std::int64_t> millisOf(const std::optional<proto::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->millis();
}

}  // namespace

// Only stores parameters and sets up timers; nothing loads or subscribes before start(). The
// timers and back-offs share one scheduler, so one passed in the services drives all the delays
// here.
ChatScreenModel::ChatScreenModel(ChatScreenParams params, ChatScreenServices services, QObject* parent)
    : QObject(parent),
      params_(std::move(params)),
      services_(std::move(services)),
      scheduler_(services_.scheduler ? services_.scheduler : &async::Scheduler::real()),
      markReadTimer_(*scheduler_, [this] { flushMarkRead(false); }),
      detailsRetry_(*scheduler_),
      presenceRetry_(*scheduler_),
      introCardRetry_(*scheduler_),
      botCommandsRetry_(*scheduler_),
      taskStatsRetry_(*scheduler_),
      presenceRefreshTimer_(*scheduler_,
                            [this] {
                              // Before the room details arrive there is no peer to ask about, so
                              // the tick does nothing.
                              if (!disposed_ && roomDetails_)
                                async::detach(fetchPeerLastSeen(QPointer(this), *roomDetails_));
                            }),
      stickyHideTimer_(*scheduler_, [this] {
        if (disposed_ || !stickyVisible_) return;
        stickyVisible_ = false;
        Q_EMIT stickyChanged();
      }) {
  // An unknown lifecycle state counts as resumed. Otherwise a host that reports none would leave
  // canMarkRead() false for good.
  const auto state = services_.lifecycleState ? services_.lifecycleState() : std::nullopt;
  appResumed_ = state.value_or(AppLifecycleState::resumed) == AppLifecycleState::resumed;
}

ChatScreenModel::~ChatScreenModel() {
  dispose();
}

// ---- start-up

void ChatScreenModel::start() {
  // A second call, or one after dispose(), does nothing.
  if (started_ || disposed_) return;
  // Steps 1 to 5: the runtime's parts (their state errors stop the page) and the controller.
  controller_ = services_.makeController(params_.roomId);
  myMessengerUserId_ = services_.myMessengerUserId ? services_.myMessengerUserId() : 0;
  // Set only after the parts above were obtained: if one of them throws, started_ stays false and
  // dispose() will not withdraw a presence that was never announced.
  started_ = true;
  // The handler found on the controller keeps running, before the page's own.
  auto previous = controller_->onError();
  controller_->setOnError([this, previous](const ErrorValue& error) {
    if (previous) previous(error);
    if (sendErrorHandler_) sendErrorHandler_(error);
  });
  stateConnection_ = connect(controller_.get(), &MessagesController::stateChanged, this, &ChatScreenModel::onStateChanged);
  if (params_.isActive) {
    async::detach(startInitialLoad(QPointer(this)));
  } else {
    // A hidden pane waits its turn in the queue; update() promotes it when it becomes active, and
    // dispose() cancels it.
    PaneLoadQueue::enqueue(this, [self = QPointer(this)]() { return startInitialLoad(self); });
  }
  connectionState_ = services_.connectionState ? services_.connectionState() : MessengerConnectionState::healthy;
  if (services_.connectionChanges)
    connectionSubscription_ =
        services_.connectionChanges([this](const MessengerConnectionState& s) { onConnectionChange(s); });
  if (services_.lifecycleChanges)
    lifecycleSubscription_ = services_.lifecycleChanges([this](const AppLifecycleState& s) { onLifecycle(s); });
  if (auto calls = callsFeature())
    callsSubscription_ = calls->onChanged([this](const bool&) { Q_EMIT callsChanged(); });
  if (params_.isActive) firePresence(params_.roomId);
}

// The flag lets the load run once per model. QCoro tasks start when they are created, so all five
// requests are under way before the first co_await, and the returned task ends only when the last
// of them has. After the waits self is not touched again, since the page may have closed
// meanwhile.
QCoro::Task<> ChatScreenModel::startInitialLoad(QPointer<ChatScreenModel> self) {
  if (!self || self->disposed_ || self->initialLoadStarted_) co_return;
  self->initialLoadStarted_ = true;
  auto init = quietly(self->controller_->init());
  auto details = fetchRoomDetails(self);
  auto bots = fetchBotCommands(self);
  auto tasks = loadRoomTaskStats(self);
  auto conference = refreshConference(self);
  co_await std::move(init);
  co_await std::move(details);
  co_await std::move(bots);
  co_await std::move(tasks);
  co_await std::move(conference);
}

QCoro::Task<> ChatScreenModel::refreshConference(QPointer<ChatScreenModel> self) {
  auto calls = self->callsFeature();
  if (!calls) co_return;
  co_await quietly(calls->refreshRoomConference(self->params_.roomId));
}

// ---- routes, lifecycle and parameters

void ChatScreenModel::setRoute(const NavRoute* route) {
  if (disposed_ || route == subscribedRoute_) return;
  // The old observers are left before new ones are joined, so the model is not notified for two
  // routes. A null route just ends the subscription.
  for (const auto& o : routeObservers_)
    if (o) o->unsubscribe(this);
  routeObservers_.clear();
  subscribedRoute_ = nullptr;
  if (!route) return;
  const auto observers = services_.routeObservers ? services_.routeObservers() : QList<KivRouteObserver*>{};
  for (auto* o : observers) {
    // The list keeps exactly the observers subscribed to, so a later unsubscribe reaches them even
    // if the service then returns others.
    routeObservers_.append(o);
    o->subscribe(this, route);
  }
  subscribedRoute_ = route;
}

// Another page now lies over this one. The covered flag stops read marks through canMarkRead(),
// and the room's presence is withdrawn if this page was the one showing it.
void ChatScreenModel::didPushNext() {
  if (disposed_) return;
  coveredByRoute_ = true;
  Q_EMIT coveredChanged();
  if (params_.isActive && appResumed_) firePresence(std::nullopt);
}

// The flag is cleared before the flush, because canMarkRead() refuses while the page is covered.
// The forced flush marks the newest message again even if it was marked before.
void ChatScreenModel::didPopNext() {
  if (disposed_) return;
  coveredByRoute_ = false;
  Q_EMIT coveredChanged();
  if (params_.isActive && appResumed_) firePresence(params_.roomId);
  flushMarkRead(true);
}

// Leaving the foreground only records the flag, which blocks further read marks. Coming back
// claims the room again unless another page covers it, fetches what arrived meanwhile and forces a
// read mark.
void ChatScreenModel::onLifecycle(AppLifecycleState state) {
  if (disposed_) return;
  appResumed_ = state == AppLifecycleState::resumed;
  if (!appResumed_) return;
  if (params_.isActive && !coveredByRoute_) firePresence(params_.roomId);
  async::detach(quietly(controller_->refreshLatest()));
  flushMarkRead(true);
}

// Replaces the parameters of a living page but keeps its room, because the controller was made for
// that room: an update naming room 9 on the page of room 7 leaves it on 7.
void ChatScreenModel::update(ChatScreenParams params) {
  if (disposed_) return;
  const ChatScreenParams old = std::exchange(params_, std::move(params));
  params_.roomId = old.roomId;
  // Only the change from inactive to active acts here; a page turning inactive sends no presence
  // from this method.
  if (!old.isActive && params_.isActive) {
    PaneLoadQueue::promote(this);
    firePresence(coveredByRoute_ ? std::nullopt : std::optional(params_.roomId));
    flushMarkRead(true);
  }
  const auto& target = params_.initialTargetEventId;
  // Only a different, non-empty target arms the jump again, so passing the same parameters twice
  // does not pull the user back to a message already visited.
  if (target && !target->isEmpty() && target != old.initialTargetEventId) {
    initialTargetHandled_ = false;
    afterFrame([this] { maybeJumpToInitialTarget(); });
  }
}

// Acts only when a known unhealthy state turns healthy. Repeated healthy reports, or a first
// report with no earlier state, cause no extra requests.
void ChatScreenModel::onConnectionChange(MessengerConnectionState state) {
  if (disposed_) return;
  const auto previous = std::exchange(connectionState_, state);
  if (state != MessengerConnectionState::healthy || !previous || *previous == MessengerConnectionState::healthy)
    return;
  // Loads waiting out their back-off try at once, as the reason for waiting is gone.
  for (auto* retry : retries()) retry->retryNow();
  // The controller comes in as a parameter, not a capture: a parameter is copied into the
  // coroutine's frame, while captures would die with the lambda at the end of this method. Failed
  // sends are retried before the refresh, and the pointer is checked again between the two.
  auto recover = [](QPointer<MessagesController> c) -> QCoro::Task<> {
    if (!c) co_return;
    co_await quietly(c->retryAllFailed());
    if (!c || c->isDisposed()) co_return;
    co_await quietly(c->refreshLatest());
  };
  async::detach(recover(QPointer(controller_.get())));
}

// Tells first the local active-room record and then the server which room is open. An empty roomId
// releases this page's own room.
void ChatScreenModel::firePresence(std::optional<std::int64_t> roomId) {
  if (services_.activeRoom) {
    if (roomId) services_.activeRoom->claim(*roomId);
    else services_.activeRoom->release(params_.roomId);
  }
  if (!services_.setPresence) return;
  // The call that makes the task can itself throw before quietly() takes over, so it needs its own
  // try.
  try {
    async::detach(quietly(services_.setPresence(roomId)));
  } catch (...) {
    // No client: nothing to tell.
  }
}

// Runs once, from the owner or the destructor. disposed_ is set first, so a callback arriving
// during the teardown returns at its own check.
void ChatScreenModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  PaneLoadQueue::cancel(this);
  presenceRefreshTimer_.stop();
  for (auto* retry : retries()) retry->stop();
  presenceEventsSubscription_.cancel();
  markReadTimer_.stop();
  stickyHideTimer_.stop();
  frameCallbacks_.clear();
  connectionSubscription_.cancel();
  QObject::disconnect(stateConnection_);
  lifecycleSubscription_.cancel();
  callsSubscription_.cancel();
  for (const auto& o : routeObservers_)
    if (o) o->unsubscribe(this);
  routeObservers_.clear();
  subscribedRoute_ = nullptr;
  // Only the page of the room the user had open withdraws it: a hidden pane closing must not
  // tell the server that no room is open while another page shows one.
  if (started_ && (!services_.activeRoom || services_.activeRoom->current() == params_.roomId))
    firePresence(std::nullopt);
  // Comes last, after the state connection is cut, so changes the controller makes while closing
  // no longer reach onStateChanged(). It is null when start() never got that far.
  if (controller_) controller_->dispose();
}

// Runs fn later, and only if the model is still alive and not disposed by then. Callers may
// therefore capture this, but must check other state again inside fn.
void ChatScreenModel::afterFrame(std::function<void()> fn) {
  auto guarded = [self = QPointer(this), fn = std::move(fn)] {
    if (self && !self->disposed_) fn();
  };
  if (services_.afterFrame) {
    services_.afterFrame(std::move(guarded));
    return;
  }
  // Without a frame hook a zero-delay callback does the job; its handle stays in frameCallbacks_
  // until dispose() clears the list.
  frameCallbacks_.push_back(scheduler_->callAfter(async::Duration::zero(), std::move(guarded)));
}

// ---- the controller's state

const MessagesReady* ChatScreenModel::shownList() const {
  // After a failed load the earlier list counts as shown, if the error carries one. Methods that
  // need a settled list ask for MessagesReady instead.
  if (!controller_) return nullptr;
  const auto& state = controller_->state();
  if (const auto* ready = std::get_if<MessagesReady>(&state)) return ready;
  if (const auto* error = std::get_if<MessagesError>(&state); error && error->previous) return &*error->previous;
  return nullptr;
}

// A target message takes precedence over the read boundary: maybeAnchorAtReadBoundary() gives up
// once a target is set or handled. The jump button's signal goes out on every change, since the
// badge depends on the list.
void ChatScreenModel::onStateChanged() {
  if (disposed_) return;
  notePeerActivity();
  maybeJumpToInitialTarget();
  maybeAnchorAtReadBoundary();
  scheduleMarkRead();
  Q_EMIT jumpButtonChanged();
}

// ---- read marks

bool ChatScreenModel::canMarkRead() const {
  // Every condition must hold: a message that arrives while the user reads older ones, or while
  // another page covers the chat, stays unmarked until one of the flushes finds them all true.
  return !disposed_ && params_.isActive && appResumed_ && atBottom_ && !coveredByRoute_ && onScreen_;
}

void ChatScreenModel::setOnScreen(bool onScreen) {
  if (disposed_ || onScreen == onScreen_) return;
  onScreen_ = onScreen;
  if (onScreen_) flushMarkRead(false);
}

// The list runs from newest to oldest, so the first message with an event id is the newest that
// can be marked. With a pending message without an id ahead of b and a, the result is b.
std::optional<QString> ChatScreenModel::newestMarkableEventId() const {
  if (!controller_) return std::nullopt;
  const auto* ready = std::get_if<MessagesReady>(&controller_->state());
  if (!ready) return std::nullopt;
  for (const auto& m : ready->messages)
    if (m.matrixEventId()) return m.matrixEventId();
  return std::nullopt;
}

// The first mark goes out at once so that opening a chat clears it quickly; later ones wait
// kMarkReadDelay, so a burst of arrivals does not send one mark each.
void ChatScreenModel::scheduleMarkRead() {
  if (!canMarkRead()) return;
  const auto newest = newestMarkableEventId();
  if (!newest || newest == lastMarkedEventId_) return;
  if (firstMarkPending_) {
    firstMarkPending_ = false;
    flushMarkRead(false);
    return;
  }
  markReadTimer_.start(kMarkReadDelay);
}

// Looks up the newest id itself, so a delayed call marks what is newest when it fires. Stopping
// the timer first keeps a waiting mark from following this one. With force, an id already marked
// is sent again.
void ChatScreenModel::flushMarkRead(bool force) {
  markReadTimer_.stop();
  if (!canMarkRead() || !controller_) return;
  const auto newest = newestMarkableEventId();
  if (!newest) return;
  if (!force && newest == lastMarkedEventId_) return;
  // Recorded before the request is sent, so state changes during the request do not start another
  // for the same id.
  lastMarkedEventId_ = newest;
  async::detach(controller_->markRead(*newest));
}

// ---- scrolling

void ChatScreenModel::onScroll(ScrollNotice notice) {
  if (disposed_) return;
  // Only a drag counts as the user's own scrolling. It ends the automatic positioning at the read
  // boundary.
  if (notice.kind == ScrollKind::start && notice.drag) userScrolled_ = true;
  if (notice.kind != ScrollKind::update && notice.kind != ScrollKind::end) return;
  if (!viewport_ || !viewport_->hasPosition()) return;
  const double offset = viewport_->offset();
  // Offset 0 is the newest message and offsets grow towards older ones, so nearing the maximum
  // extent means that older history is needed.
  if (offset >= viewport_->maxExtent() - kLoadMoreThresholdPx && controller_)
    async::detach(quietly(controller_->loadMore()));
  const bool bottom = offset <= kBottomSlackPx;
  bool changed = false;
  if (bottom != atBottom_) {
    atBottom_ = bottom;
    changed = true;
    if (bottom) {
      // atBottom_ is already updated here; flushMarkRead() would refuse to mark otherwise.
      flushMarkRead(false);
      jumpAnchorEventId_.reset();
    } else {
      // Remembers what was newest when the user left the bottom; jumpBadge() counts against this
      // message.
      jumpAnchorEventId_ = newestMarkableEventId();
    }
  }
  const double extent = viewport_->viewportExtent();
  // Before the first layout the extent is zero and the button keeps its state. The current
  // visibility is passed in as well, so the decision may depend on it.
  if (extent > 0) {
    const bool show = jumpButtonVisible(showJumpButton_, offset, extent);
    if (show != showJumpButton_) {
      showJumpButton_ = show;
      changed = true;
    }
  }
  if (changed) Q_EMIT jumpButtonChanged();
  onScrollSticky();
}

int ChatScreenModel::jumpBadge() const {
  if (!controller_) return 0;
  const auto* ready = std::get_if<MessagesReady>(&controller_->state());
  if (!ready) return 0;
  return jumpBadgeCount(ready->messages, jumpAnchorEventId_, myMessengerUserId_);
}

// The date is worked out before the label is shown, so the label does not appear with an old day.
// Each scroll starts the hide delay again.
void ChatScreenModel::onScrollSticky() {
  updateStickyDate();
  if (!stickyVisible_) {
    stickyVisible_ = true;
    Q_EMIT stickyChanged();
  }
  stickyHideTimer_.start(kStickyHideDelay);
}

// Collects each day once. Days stay in the list after their separator leaves the screen, and
// updateStickyDate() filters them by what is laid out.
void ChatScreenModel::noteSeparatorDay(const QDateTime& day) {
  if (std::find(separatorDays_.begin(), separatorDays_.end(), day) == separatorDays_.end())
    separatorDays_.push_back(day);
}

// Separators without a laid-out position are left out, and the day is derived from the rest
// together with the loaded messages.
void ChatScreenModel::updateStickyDate() {
  if (!viewport_ || !viewport_->hasPosition()) return;
  std::vector<LaidOutSeparator> laidOut;
  for (const auto& day : separatorDays_)
    if (auto top = viewport_->separatorTop(day)) laidOut.push_back({day, *top});
  const auto* ready = controller_ ? std::get_if<MessagesReady>(&controller_->state()) : nullptr;
  auto day = stickyDayFor(laidOut, ready ? ready->messages : QList<ChatMessage>{});
  // Only while no date was ever set does the newest message's day fill in; later, a missing result
  // keeps the last date.
  if (!day && !stickyDate_ && ready && !ready->messages.isEmpty()) day = messageDay(ready->messages.first());
  const bool covered = separatorUnderLabel(laidOut, kStickyTopPx, viewport_->separatorChipHeight());
  if ((day && day != stickyDate_) || covered != stickyCovered_) {
    if (day) stickyDate_ = day;
    stickyCovered_ = covered;
    Q_EMIT stickyChanged();
  }
}

QCoro::Task<> ChatScreenModel::jumpToLatest() {
  if (disposed_ || !viewport_ || !viewport_->hasPosition()) co_return;
  QPointer self(this);
  const double offset = viewport_->offset();
  // The button and its badge disappear at once, without waiting for the scroll to end.
  showJumpButton_ = false;
  jumpAnchorEventId_.reset();
  Q_EMIT jumpButtonChanged();
  // A long way is jumped without animation, which would otherwise run through a great many rows.
  if (offset > kInstantJumpPx) {
    viewport_->jumpTo(0);
  } else {
    co_await viewport_->animateTo(0, kScrollAnimation);
    // The page can close during the animation. self is tested first because reading disposed_
    // needs a living model.
    if (!self || disposed_) co_return;
  }
  // Set by hand rather than left to a scroll notice, because the flush below needs it.
  atBottom_ = true;
  flushMarkRead(false);
}

// True with no anchor yet, and true once more if the anchor was set before the server's first page
// was in, as that page may shift the boundary. After an anchor that followed the server page it
// stays false.
bool ChatScreenModel::shouldAnchorAtBoundary(const std::optional<QString>& anchored, bool anchoredAfterServerPage) {
  // The boundary is counted from the newest message, so every arrival or send names a newer
  // one; anchoring at it again would push each new message below the visible area.
  return !(anchored && anchoredAfterServerPage);
}

void ChatScreenModel::maybeAnchorAtReadBoundary() {
  // A pending bubble at the newest end is the user's send: the feed went down to it.
  if (const auto* list = shownList();
      list && !list->messages.isEmpty() && list->messages.first().status() == ChatMessageStatus::pending)
    sentSinceOpening_ = true;
  // Automatic positioning gives way to anything the user chose: a drag, a send or a target
  // message.
  if (userScrolled_ || sentSinceOpening_ || initialTargetHandled_ || params_.initialTargetEventId) return;
  const auto boundary = controller_->readBoundaryEventId();
  if (!boundary) return;
  if (!shouldAnchorAtBoundary(anchoredBoundaryEventId_, anchoredAfterServerPage_)) return;
  // Read now, not in the callback, so the anchor is credited to the list that named this boundary.
  const bool afterServerPage = controller_->initialLoadDone();
  afterFrame([this, id = *boundary, afterServerPage] {
    // The user may have scrolled or sent something before the frame came, so the checks are
    // repeated.
    if (userScrolled_ || sentSinceOpening_ || !viewport_ || !viewport_->hasPosition()) return;
    const bool moved = jumpTowardsMessage(id);
    // A false result can also mean the feed already stands there; a loaded message therefore
    // counts as anchored. If it is neither moved to nor loaded, nothing is recorded and the next
    // state change tries again.
    if (moved || controller_->findByEventId(id)) {
      anchoredBoundaryEventId_ = id;
      anchoredAfterServerPage_ = afterServerPage;
    }
  });
}

// Moves the feed close to a message whose row may not be laid out, by estimating its offset.
// Returns true only if the feed really moved, which revealLoadedMessage() relies on to stop.
bool ChatScreenModel::jumpTowardsMessage(const QString& eventId) {
  if (!viewport_ || !viewport_->hasPosition() || !controller_) return false;
  const auto* ready = std::get_if<MessagesReady>(&controller_->state());
  if (!ready) return false;
  const auto& list = ready->messages;
  int m = -1;
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].matrixEventId() == eventId) {
      m = i;
      break;
    }
  }
  if (m < 0) return false;
  const auto rows = buildFeedRows(list);
  if (rows.size() <= 1) return false;
  // Maps message indexes to feed rows, since rows also hold entries that are not messages. A
  // message without a row of its own keeps -1.
  std::vector<int> rowOf(static_cast<std::size_t>(list.size()), -1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (const auto* row = std::get_if<MessageFeedRow>(&rows[r])) rowOf[static_cast<std::size_t>(row->index)] = static_cast<int>(r);
  const int t = rowOf[static_cast<std::size_t>(m)];
  if (t < 0) return false;
  // Average row height: the maximum offset plus one viewport is the full content height. With 3600
  // and 400 over 40 rows, h is 100.
  const double h = (viewport_->maxExtent() + viewport_->viewportExtent()) / static_cast<double>(rows.size());
  if (!std::isfinite(h) || h <= 0) return false;
  // Gives the exact offset and row of a message usable as a reference, or nothing if the index is
  // out of range, it has no row or event id, or the viewport knows no offset for it.
  auto anchorAt = [&](int index) -> std::optional<std::pair<double, int>> {
    if (index < 0 || index >= list.size() || rowOf[static_cast<std::size_t>(index)] < 0) return std::nullopt;
    const auto& id = list[index].matrixEventId();
    if (!id) return std::nullopt;
    auto offset = viewport_->revealOffset(*id, 0);
    if (!offset) return std::nullopt;
    return std::pair{*offset, rowOf[static_cast<std::size_t>(index)]};
  };
  // First guess by average alone: with h of 100, row 30 lands at 3000.
  double target = t * h;
  // Searches outwards for the nearest reference, trying the newer side first: for message 20 that
  // is 19, 21, 18, 22. If one at row 28 really sits at 2700, row 30 is expected at 2700 + 2 * 100
  // = 2900, which corrects the average by a measured position.
  for (int k = 1; k < list.size(); ++k) {
    auto hit = anchorAt(m - k);
    if (!hit) hit = anchorAt(m + k);
    if (hit) {
      target = hit->first + (t - hit->second) * h;
      break;
    }
  }
  target = std::clamp(target, viewport_->minExtent(), viewport_->maxExtent());
  // A move below one pixel counts as none, so a caller that repeats the jump does not loop without
  // progress.
  if (std::abs(target - viewport_->offset()) < 1) return false;
  viewport_->jumpTo(target);
  return true;
}

namespace {

QCoro::Task<> frameOf(const std::function<void(std::function<void()>)>& schedule) {
  // The callback holds a copy of the completion, and the coroutine resumes once the scheduled
  // callback has run.
  async::Completion<bool> done;
  schedule([done]() mutable { done.complete(true); });
  co_await done;
}

}  // namespace

// Closes in on a message in rounds: wait a frame so the rows around the new position are laid out,
// ask for the exact offset and, if there is none yet, jump nearer by estimate. False means the
// page went away, the estimate no longer moves the feed, or kRevealRounds were used up.
QCoro::Task<bool> ChatScreenModel::revealLoadedMessage(QString eventId) {
  QPointer self(this);
  auto schedule = [self](std::function<void()> fn) {
    if (!self) return;
    if (self->services_.afterFrame) self->services_.afterFrame(std::move(fn));
    else self->scheduler_->callAfter(async::Duration::zero(), std::move(fn)).release();
  };
  for (int round = 0; round < kRevealRounds; ++round) {
    co_await frameOf(schedule);
    if (!self || disposed_ || !viewport_) co_return false;
    if (auto offset = viewport_->revealOffset(eventId, 0.3)) {
      co_await viewport_->animateTo(*offset, kScrollAnimation);
      co_return true;
    }
    if (!jumpTowardsMessage(eventId)) co_return false;
  }
  co_return false;
}

// Looks for the message in the loaded list and fetches older pages until it turns up, history ends
// or the attempts run out. The last two end in a notice to the user.
QCoro::Task<> ChatScreenModel::scrollToMessage(QString eventId) {
  QPointer self(this);
  // Taken before the first wait and kept for every notice below; English serves when no strings
  // are supplied.
  const auto s = strings ? strings() : KivL10n::forLanguage(UiLanguage::en);
  for (int attempt = 0; attempt < kScrollToMessageAttempts; ++attempt) {
    if (!self || disposed_ || !controller_) co_return;
    const auto* ready = std::get_if<MessagesReady>(&controller_->state());
    if (ready && controller_->findByEventId(eventId)) {
      const bool shown = co_await revealLoadedMessage(eventId);
      if (!self) co_return;
      if (!shown) Q_EMIT notice(s->chatScrollFailed(), kNoticeMs);
      co_return;
    }
    // With no list, or no older page left, further loading cannot bring the message.
    if (!ready || !ready->hasMore) {
      Q_EMIT notice(s->chatScrollTooFar(), kNoticeMs);
      co_return;
    }
    // A failed page is swallowed here; the next attempt sees the resulting state and decides
    // again.
    co_await quietly(controller_->loadMore());
    if (!self || disposed_) co_return;
  }
  Q_EMIT notice(s->chatScrollFailed(), kNoticeMs);
}

void ChatScreenModel::maybeJumpToInitialTarget() {
  const auto& target = params_.initialTargetEventId;
  if (initialTargetHandled_ || !target || target->isEmpty()) return;
  if (!std::holds_alternative<MessagesReady>(controller_->state())) return;
  // Set before the scroll starts, because the pages it loads change the state and lead back into
  // this method.
  initialTargetHandled_ = true;
  async::detach(scrollToMessage(*target));
}

// ---- selection and back

void ChatScreenModel::setSelectedIds(QSet<QString> ids) {
  if (ids == selectedIds_) return;
  selectedIds_ = std::move(ids);
  Q_EMIT selectionChanged();
}

// Only the close outcome lets the caller close the page. The others handle the step here, by
// clearing the selection or calling onBack, or ignore it.
bool ChatScreenModel::handleBack() {
  switch (chatBackOutcome(!selectedIds_.isEmpty(), params_.backReturnsToPreviousPane,
                          static_cast<bool>(params_.onBack))) {
    case BackOutcome::close: return true;
    case BackOutcome::clearSelection: setSelectedIds({}); return false;
    case BackOutcome::previousPane: params_.onBack(); return false;
    case BackOutcome::nothing: return false;
  }
  return false;
}

// ---- room data

std::shared_ptr<MessengerCallsFeature> ChatScreenModel::callsFeature() const {
  return services_.calls ? services_.calls() : nullptr;
}

bool ChatScreenModel::isObjectRoom() const {
  return kiv::messenger::isObjectRoom(roomDetails_ ? &*roomDetails_ : nullptr);
}

bool ChatScreenModel::showsSenderNames() const {
  return kiv::messenger::showsSenderNames(roomDetails_ ? &*roomDetails_ : nullptr);
}

bool ChatScreenModel::isGroup() const {
  return roomDetails_ && roomDetails_->roomType == proto::RoomType::group;
}

// A peer exists only in a direct room: the first participant who is not the user. With 5 and 9 in
// the room and the user being 5, it is 9.
std::optional<std::int64_t> ChatScreenModel::peerMessengerUserId() const {
  if (!roomDetails_ || roomDetails_->roomType != proto::RoomType::direct) return std::nullopt;
  for (const auto& p : roomDetails_->participants)
    if (p.messengerUserId != myMessengerUserId_) return p.messengerUserId;
  return std::nullopt;
}

std::optional<QString> ChatScreenModel::peerDisplayName() const {
  if (!roomDetails_ || roomDetails_->roomType != proto::RoomType::direct) return std::nullopt;
  for (const auto& p : roomDetails_->participants) {
    if (p.messengerUserId == myMessengerUserId_) continue;
    // Only the first other participant is considered; a missing or blank name gives no result, so
    // callers can choose their own fallback.
    if (!p.displayName) return std::nullopt;
    QString name = QString::fromStdString(*p.displayName).trimmed();
    if (name.isEmpty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Falls back to the raw Matrix user id when the sender is not among the known participants or has
// no display name.
QString ChatScreenModel::replySenderName() const {
  if (!controller_ || !controller_->replyTarget()) return {};
  const QString& sender = controller_->replyTarget()->senderMatrixUserId();
  auto it = participantsByMatrixId_.constFind(sender);
  if (it != participantsByMatrixId_.cend() && it->displayName) return QString::fromStdString(*it->displayName);
  return sender;
}

void ChatScreenModel::applyRoomDetails(proto::RoomDetails details) {
  // Both lookups are rebuilt from scratch, so people who left the room drop out.
  participantsById_.clear();
  participantsByMatrixId_.clear();
  for (const auto& p : details.participants) {
    participantsById_.insert(p.messengerUserId, p);
    participantsByMatrixId_.insert(QString::fromStdString(p.matrixUserId), p);
  }
  roomDetails_ = std::move(details);
  // Must follow the assignment above, because peerMessengerUserId() reads roomDetails_.
  peerId_ = peerMessengerUserId();
}

// Schedules another try only for an unreachable server. False tells the caller that no retry will
// come, which loadRoomTaskStats() uses to decide on a report.
bool ChatScreenModel::retryLater(async::Backoff& backoff, const std::exception_ptr& error,
                                 std::function<void()> retry) {
  if (disposed_ || !isUnreachable(error)) return false;
  backoff.retryLater(std::move(retry));
  return true;
}

QCoro::Task<> ChatScreenModel::fetchRoomDetails(QPointer<ChatScreenModel> self) {
  if (!self || self->disposed_ || !self->services_.roomDetails) co_return;
  std::optional<proto::RoomDetails> details;
  // The exception is kept and handled after the try, so success and failure both pass the check
  // that the page still exists before touching it. The other loads follow the same pattern.
  std::exception_ptr failure;
  try {
    auto awaited = co_await self->services_.roomDetails(self->params_.roomId);
    details = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_) co_return;
  if (failure) {
    self->retryLater(self->detailsRetry_, failure, [self] { async::detach(fetchRoomDetails(self)); });
    co_return;
  }
  self->detailsRetry_.reset();
  self->applyRoomDetails(*details);
  Q_EMIT self->roomDataChanged();
  // The details are moved away last, after applyRoomDetails() has taken its own copy.
  async::detach(fetchPeerLastSeen(self, std::move(*details)));
}

// Asks for the peer's presence and, with withCard, the intro card. It runs after the details load,
// on each refresh tick and on its own retries.
QCoro::Task<> ChatScreenModel::fetchPeerLastSeen(QPointer<ChatScreenModel> self, proto::RoomDetails details,
                                                 bool withCard) {
  if (!self || self->disposed_ || details.roomType != proto::RoomType::direct) co_return;
  const std::int64_t me = self->myMessengerUserId_;
  std::optional<std::int64_t> first;
  for (const auto& p : details.participants) {
    if (p.messengerUserId != me) {
      first = p.messengerUserId;
      break;
    }
  }
  if (!first) co_return;
  if (!self->peerId_) self->peerId_ = first;
  // A card already on its back-off comes with that try.
  if (withCard && !self->introCardRetry_.isPending()) async::detach(fetchIntroCard(self, *first));
  if (!self->services_.subscribePresence) co_return;
  std::vector<proto::PresenceInfo> infos;
  const std::vector<std::int64_t> ids{*first};
  std::exception_ptr failure;
  try {
    auto awaited = co_await self->services_.subscribePresence(ids);
    infos = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_) co_return;
  if (failure) {
    self->retryLater(self->presenceRetry_, failure, [self, details = std::move(details)] {
      // The retry passes false so that a presence failure does not request the card again.
      async::detach(fetchPeerLastSeen(self, details, false));
    });
    co_return;
  }
  self->presenceRetry_.reset();
  // An empty answer leaves the last known presence in place.
  if (infos.empty()) co_return;
  self->peerLastActiveMillis_ = millisOf(infos.front().lastActiveAt);
  self->peerOnline_ = infos.front().online;
  Q_EMIT self->roomDataChanged();
  if (!self->presenceEventsSubscription_.isActive() && self->services_.events) {
    // A plain pointer is enough in the handler because the model owns the subscription and
    // dispose() cancels it.
    ChatScreenModel* model = self.data();
    self->presenceEventsSubscription_ = self->services_.events([model](const proto::MessengerEvent& e) {
      if (model->disposed_ || e.eventType != proto::MessengerEventType::presenceUpdated) return;
      if (!e.presenceUserId || e.presenceUserId != model->peerId_) return;
      // An event without an online flag counts as offline, while a missing activity time keeps the
      // earlier one.
      model->peerOnline_ = e.presenceOnline.value_or(false);
      if (e.presenceLastActiveAt) model->peerLastActiveMillis_ = e.presenceLastActiveAt->millis();
      Q_EMIT model->roomDataChanged();
    });
  }
  // The flag starts the periodic refresh once, after the first useful answer; the ticks come back
  // through here and must not start it again.
  if (!self->presenceRefreshStarted_) {
    self->presenceRefreshStarted_ = true;
    self->presenceRefreshTimer_.startPeriodic(kPresenceRefresh);
  }
}

// A peer's message proves activity at its time, so it can raise the last-active time but never
// lower it. With 1000 known, peer messages at 900 and 1500 give 1500; one at 900 alone changes
// nothing.
void ChatScreenModel::notePeerActivity() {
  if (!peerId_ || !controller_) return;
  const auto* ready = std::get_if<MessagesReady>(&controller_->state());
  if (!ready) return;
  std::optional<std::int64_t> newest;
  for (const auto& m : ready->messages) {
    if (m.senderMessengerUserId() != peerId_) continue;
    const auto t = m.serverTimestamp().millis();
    if (!newest || t > *newest) newest = t;
  }
  if (newest && (!peerLastActiveMillis_ || *newest > *peerLastActiveMillis_)) {
    peerLastActiveMillis_ = newest;
    Q_EMIT roomDataChanged();
  }
}

QCoro::Task<> ChatScreenModel::fetchIntroCard(QPointer<ChatScreenModel> self, std::int64_t userId) {
  if (!self || self->disposed_ || !self->services_.contactCard) co_return;
  std::optional<proto::ContactCardInfo> card;
  std::exception_ptr failure;
  try {
    auto awaited = co_await self->services_.contactCard(userId);
    card = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_) co_return;
  if (failure) {
    self->retryLater(self->introCardRetry_, failure, [self, userId] { async::detach(fetchIntroCard(self, userId)); });
    co_return;
  }
  self->introCardRetry_.reset();
  // Having no card is a valid answer: it ends the retries but changes nothing on the page.
  if (!card) co_return;
  self->introCard_ = std::move(card);
  Q_EMIT self->roomDataChanged();
}

QCoro::Task<> ChatScreenModel::fetchBotCommands(QPointer<ChatScreenModel> self) {
  if (!self || self->disposed_ || !self->services_.botCommands) co_return;
  std::vector<proto::RoomBotCommands> list;
  std::exception_ptr failure;
  try {
    auto awaited = co_await self->services_.botCommands(self->params_.roomId);
    list = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_) co_return;
  if (failure) {
    self->retryLater(self->botCommandsRetry_, failure, [self] { async::detach(fetchBotCommands(self)); });
    co_return;
  }
  self->botCommandsRetry_.reset();
  // An empty list keeps earlier commands and sends no signal.
  if (list.empty()) co_return;
  self->botCommands_ = std::move(list);
  Q_EMIT self->roomDataChanged();
}

QCoro::Task<> ChatScreenModel::loadRoomTaskStats(QPointer<ChatScreenModel> self) {
  if (!self || self->disposed_ || !self->services_.taskStats) co_return;
  auto report = self->services_.reportError;
  std::optional<proto::RoomTaskStats> stats;
  std::exception_ptr failure;
  try {
    auto awaited = co_await self->services_.taskStats(self->params_.roomId);
    stats = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  // A closed page's failure is nobody's: its session (and the reporter's runtime) may be gone.
  if (!self || self->disposed_) co_return;
  if (failure) {
    // An unreachable server is no fault worth a report; the counts come with the next try.
    if (!self->retryLater(self->taskStatsRetry_, failure, [self] { async::detach(loadRoomTaskStats(self)); }) && report)
      report(failure, {{"chat.action", "roomTaskStats"}});
    co_return;
  }
  self->taskStatsRetry_.reset();
  self->taskStats_ = std::move(stats);
  Q_EMIT self->roomDataChanged();
}

// ---- calls

std::optional<int> ChatScreenModel::conferenceBannerCount() const {
  auto calls = callsFeature();
  if (!calls) return std::nullopt;
  auto count = calls->conferenceMemberCount(params_.roomId);
  // No banner when the member count is unknown or the user already takes part in the conference.
  if (!count || calls->isInConference(params_.roomId)) return std::nullopt;
  return count;
}

QCoro::Task<> ChatScreenModel::startCall() {
  auto calls = callsFeature();
  if (!calls) co_return;
  // A running call is not replaced; the page is told through callBusy instead.
  if (calls->isBusy()) {
    Q_EMIT callBusy();
    co_return;
  }
  co_await calls->startCall(peerDisplayName(), peerMessengerUserId(), params_.roomId);
}

QCoro::Task<> ChatScreenModel::startConferenceCall() {
  auto calls = callsFeature();
  if (!calls) co_return;
  if (calls->isBusy()) {
    Q_EMIT callBusy();
    co_return;
  }
  // Joins by room id alone; unlike startCall() it needs no peer, so it also suits rooms without
  // one.
  co_await calls->joinConference(params_.roomId);
}

}  // namespace kiv::messenger
