/*
 * Keeps the chat list's current state, reloads it when something changes and derives folders and
 * rows from it on demand. Events, a session turning active and the facade's list tick lead to
 * scheduleRefresh, which lets one runRefresh loop work at a time and folds further requests into a
 * single rerun. Results go through publish, which replaces the state and then emits changed().
 * Room actions publish the expected list before the server answers and undo it or reload on
 * failure. Coroutines hold the controller through a QPointer, since it may be destroyed while they
 * wait.
 */
#include "chatlist/chats_list_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "async/detach.h"

namespace kiv::messenger {
namespace {

using proto::RoomSummary;
using Rooms = std::vector<RoomSummary>;

RoomList share(Rooms rooms) { return std::make_shared<const RoomRows>(std::move(rooms)); }
// Shares the row objects with the list they came from; the overload above takes over room values
// instead.
RoomList share(std::vector<RoomRows::Row> rows) {
  return std::make_shared<const RoomRows>(RoomRows::ofRows(std::move(rows)));
}

// Drops the result so the call fits a Task<>. The task is taken by value and so lives in this
// coroutine's frame until it has finished.
QCoro::Task<> withoutValue(QCoro::Task<proto::ChatFolderView> call) { co_await call; }

}  // namespace

std::shared_ptr<const ChatsListLoading> ChatsListLoading::instance() {
  static const std::shared_ptr<const ChatsListLoading> loading(new ChatsListLoading());
  return loading;
}

ChatsListController::ChatsListController(MessengerEventSource events, KivMessengerRooms& rooms,
                                         SessionStateSource sessionStates,
                                         async::Scheduler* scheduler, QObject* parent)
    : ChatsListController(std::move(events), SessionBound<KivMessengerRooms>::unbound(rooms),
                          std::move(sessionStates), scheduler, parent) {}

// Leaves the controller in the loading state and asks for nothing; loading begins with init(). A
// null scheduler stands for the real one.
ChatsListController::ChatsListController(MessengerEventSource events,
                                         SessionBound<KivMessengerRooms> rooms,
                                         SessionStateSource sessionStates,
                                         async::Scheduler* scheduler, QObject* parent)
    : QObject(parent),
      rooms_(std::move(rooms)),
      events_(std::move(events)),
      sessionStates_(std::move(sessionStates)),
      scheduler_(scheduler ? scheduler : &async::Scheduler::real()),
      state_(ChatsListLoading::instance()) {}

ChatsListController::~ChatsListController() { dispose(); }

// Works once, and not after dispose(). The subscriptions come before the first run, so a change
// that arrives while it loads is noted as a rerun and not lost.
void ChatsListController::init() {
  if (started_ || disposed_) return;
  started_ = true;
  QPointer<ChatsListController> self(this);
  if (events_) {
    eventSubscription_ = events_([self](const proto::MessengerEvent&) {
      if (self) self->scheduleRefresh();
    });
  }
  if (sessionStates_) {
    sessionSubscription_ = sessionStates_([self](const MessengerSessionState& s) {
      // Other session states are ignored: a reload is worth trying once the session is active.
      if (self && s == MessengerSessionState::active) self->scheduleRefresh();
    });
  }
  if (auto* rooms = rooms_.getOrNull()) {
    listSubscription_ = rooms->listTick().changes().listen([self](const int&) {
      if (self) self->scheduleRefresh();
    });
  }
  startRun();
}

// The flag is set before the waiters are woken, so code they resume already finds the controller
// disposed. A run in progress is not cancelled here; it sees the flag after its next await and
// stops.
void ChatsListController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  eventSubscription_.cancel();
  sessionSubscription_.cancel();
  listSubscription_.cancel();
  retryTimer_.cancel();
  wakeIdleWaiters();
  disconnect(this, &ChatsListController::changed, nullptr, nullptr);
}

void ChatsListController::publish(ChatsListStatePtr state) {
  // Stored before the signal, so a slot that asks for folders() or rootRows() gets the new state's
  // answer.
  state_ = std::move(state);
  notify();
}

void ChatsListController::notify() {
  if (!disposed_) Q_EMIT changed();
}

RoomList ChatsListController::applyFilter(RoomList rooms) const {
  // The active and unfiltered lists differ by what is asked of the facade, so nothing is removed
  // here for them. For the archived view the facade is asked to include archived rooms, and the
  // others are taken out below.
  if (filter_ != ChatsListFilter::archived || !rooms) return rooms;
  std::vector<RoomRows::Row> kept;
  for (const auto& r : rooms->rows()) {
    if (r->archived) kept.push_back(r);
  }
  return share(std::move(kept));
}

proto::Timestamp ChatsListController::nowUtc() const {
  return proto::Timestamp::fromMillisUtc(scheduler_->systemMillis());
}

// ---- refresh runs

void ChatsListController::scheduleRefresh() {
  if (disposed_) return;
  if (refreshing_) {
    // A flag and not a counter: five events during one run cause one more run.
    rerunPending_ = true;
  } else {
    startRun();
  }
}

void ChatsListController::startRun() {
  if (disposed_) return;
  if (refreshing_) {
    rerunPending_ = true;
    return;
  }
  async::detach(runRefresh(QPointer<ChatsListController>(this)));
}

// Each turn of the loop is one run. The first part runs without suspending, as QCoro tasks start
// at once, so refreshing_ is set before startRun returns and a second loop can't begin beside this
// one.
QCoro::Task<> ChatsListController::runRefresh(QPointer<ChatsListController> self) {
  while (true) {
    ++self->runsStarted_;
    self->refreshing_ = true;
    if (self->invalidateBeforeNextRun_) {
      self->invalidateBeforeNextRun_ = false;
      self->dropFacadeCaches();
    }
    const bool withArchived = self->filter_ != ChatsListFilter::active;
    // The facade keeps the list current: publish it only when it changed.
    if (auto* rooms = self->rooms_.getOrNull(); RoomList live = rooms ? rooms->liveList(withArchived) : nullptr) {
      // Compared by pointer with the unfiltered list last shown, because applyFilter may have made
      // a new object from it. After an error or while loading it is published even if it is the
      // same list.
      if (live != self->shownSource_ || self->state_->kind() != ChatsListState::Kind::ready) {
        self->shownSource_ = live;
        self->publish(std::make_shared<ChatsListReady>(self->applyFilter(std::move(live)), false));
      }
      self->cancelRetry();
      // Folders as the run below reloads them, once the facade dropped its copy.
      if (!rooms->hasFolderCache()) async::detach(reloadFolders(self, false, true));
      if (self->endRun()) continue;
      co_return;
    }
    RoomList previous = self->state_->rooms();
    // Shows the same rooms marked as cached while the server is asked. Rooms already marked so are
    // not published again.
    if (self->state_->kind() == ChatsListState::Kind::ready &&
        !static_cast<const ChatsListReady&>(*self->state_).fromCache) {
      self->publish(std::make_shared<ChatsListReady>(previous, true));
    }
    // Slots run by the publish above may have changed the filter, so it is read again here.
    const bool includeArchived = self->filter_ != ChatsListFilter::active;
    async::detach(reloadFolders(self, false, true));

    RoomList loaded;
    std::exception_ptr failure;
    try {
      // Made inside the try because the call itself can fail when the session has ended, and
      // awaited later so that the kept rooms can be read alongside.
      auto loading = self->rooms_->listAll(includeArchived);
      // A first load shows the rooms kept from the last session while the server is asked, and
      // only until its answer is in: the cache is read alongside, not before.
      if (self->state_->kind() == ChatsListState::Kind::loading && !loading.isReady()) {
        async::detach(showKeptRooms(self, includeArchived));
      }
      auto got = co_await loading;
      loaded = std::move(got);
    } catch (...) {
      failure = std::current_exception();
    }
    // Destroyed and disposed are different cases after an await: a destroyed controller can't be
    // touched, while a disposed one still gets its flag cleared and its waiters released.
    if (!self) co_return;
    if (self->disposed_) {
      self->refreshing_ = false;
      self->wakeIdleWaiters();
      co_return;
    }
    if (!failure) {
      // The list is remembered before filtering. If the next run is offered this same object as
      // the live list, it sees that nothing changed.
      self->shownSource_ = loaded;
      self->publish(std::make_shared<ChatsListReady>(self->applyFilter(std::move(loaded)), false));
      self->cancelRetry();
    } else {
      // The rooms held when this run began, never a cached list shown by this same run.
      self->publish(std::make_shared<ChatsListError>(previous));
      self->scheduleRetry();
    }
    if (self->endRun()) continue;
    co_return;
  }
}

// Fills the first wait with rooms from the cache. A failed read counts as an empty cache, and an
// empty one leaves the loading state in place rather than showing a list with no rooms.
QCoro::Task<> ChatsListController::showKeptRooms(QPointer<ChatsListController> self,
                                                 bool includeArchived) {
  // Kept from before the await: rooms read for one filter must not appear under another.
  const ChatsListFilter filter = self->filter_;
  Rooms cached;
  try {
    auto reading = self->rooms_->cachedRoomsOrEmpty(includeArchived);
    auto got = co_await reading;
    cached = std::move(got);
  } catch (...) {
    cached.clear();
  }
  // Too late once the server answered (or failed), or the list shows other rooms now.
  if (!self || self->disposed_ || cached.empty() || self->filter_ != filter ||
      self->state_->kind() != ChatsListState::Kind::loading) {
    co_return;
  }
  self->publish(std::make_shared<ChatsListReady>(self->applyFilter(share(std::move(cached))), true));
}

// Ends a run and tells the loop whether to go round again. Waiters are released only when no rerun
// follows, so whoever awaits refresh() also waits for the runs queued behind the current one.
bool ChatsListController::endRun() {
  refreshing_ = false;
  if (rerunPending_ && !disposed_) {
    rerunPending_ = false;
    return true;
  }
  wakeIdleWaiters();
  return false;
}

// Unlike scheduleRefresh, drops the facade's caches so the lists are asked for afresh. The task
// finishes when the controller is idle, whether or not loading succeeded; a failure shows in the
// state and is not thrown here.
QCoro::Task<> ChatsListController::refresh() {
  if (disposed_) return waitIdle(nullptr);
  if (refreshing_) {
    // The caches are not dropped under the run in progress; the next run does it at its start.
    invalidateBeforeNextRun_ = true;
    rerunPending_ = true;
  } else {
    dropFacadeCaches();
    startRun();
  }
  return waitIdle(QPointer<ChatsListController>(this));
}

bool ChatsListController::hasMoreRooms() const {
  auto* rooms = rooms_.getOrNull();
  return !disposed_ && rooms && rooms->hasMoreRooms(filter_ != ChatsListFilter::active);
}

QCoro::Task<> ChatsListController::loadMoreRooms() {
  auto* rooms = rooms_.getOrNull();
  if (disposed_ || !rooms) return waitIdle(nullptr);
  return rooms->loadMoreRooms();
}

// Finishes at once for a null, disposed or idle controller. Nothing of the controller is touched
// after the wait, as it may be gone by then.
QCoro::Task<> ChatsListController::waitIdle(QPointer<ChatsListController> self) {
  if (!self || self->disposed_) co_return;
  if (!self->refreshing_ && !self->rerunPending_) co_return;
  async::Completion<> waiter;
  self->idleWaiters_.push_back(waiter);
  co_await waiter;
}

void ChatsListController::wakeIdleWaiters() {
  // The list is emptied before completing the waiters, so one that resumes and waits again joins a
  // new list instead of changing the one being walked.
  auto waiters = std::exchange(idleWaiters_, {});
  for (auto& w : waiters) w.complete();
}

void ChatsListController::scheduleRetry() {
  // A session that has ended never answers again: no timer keeps knocking on it.
  if (disposed_ || retryTimer_.isPending() || !rooms_.alive()) return;
  // The first four attempts take delays 0 to 3 in turn, and later ones stay at entry 3. A
  // successful run resets the count through cancelRetry.
  const auto delay = kRetryDelays[std::min(retryAttempt_, 3)];
  ++retryAttempt_;
  QPointer<ChatsListController> self(this);
  retryTimer_ = scheduler_->callAfter(delay, [self] {
    if (!self) return;
    // Cleared before the refresh, so that if this run fails too, scheduleRetry doesn't take the
    // fired timer for a pending one.
    self->retryTimer_ = {};
    if (!self->disposed_) self->scheduleRefresh();
  });
}

void ChatsListController::cancelRetry() {
  retryTimer_.cancel();
  retryTimer_ = {};
  retryAttempt_ = 0;
}

void ChatsListController::setFilter(ChatsListFilter filter) {
  if (disposed_ || filter == filter_) return;
  // Set first, so a run started by scheduleRefresh already asks for the right rooms. Until its
  // result arrives the state can still hold the rooms of the former filter; the notify() below
  // announces the filter itself.
  filter_ = filter;
  dropFacadeCaches();
  scheduleRefresh();
  notify();
}

// ---- folders and products

QCoro::Task<> ChatsListController::reloadFolders(QPointer<ChatsListController> self, bool force,
                                                 bool notifyWhenSettled) {
  if (!self) co_return;
  if (auto* rooms = self->rooms_.getOrNull(); !rooms || !rooms->chatFoldersWired()) co_return;
  // Every run and every folder change reloads: a list asked before a change may answer last.
  const auto turn = self->folderReads_.take();
  try {
    auto listing = self->rooms_->listChatFolders(force);
    auto folders = co_await listing;
    if (turn.current() && !self->disposed_) {
      self->customFolders_ = std::move(folders);
      // syncMemo compares this number, so new folders must come with a new value or the derived
      // folders would stay as they were.
      ++self->foldersGeneration_;
    }
  } catch (...) {
    // The previous folders stay.
  }
  // Signals even after a failed or outdated read: the reload has settled either way.
  if (notifyWhenSettled && self) self->notify();
}

QCoro::Task<> ChatsListController::loadAvailableProducts() {
  return loadProducts(QPointer<ChatsListController>(this));
}

// Loads the products once. A call made while another is loading ends immediately without waiting
// for it. After a failure products_ stays empty, so a later call tries again.
QCoro::Task<> ChatsListController::loadProducts(QPointer<ChatsListController> self) {
  if (!self || self->disposed_ || self->products_ || self->productsLoading_) co_return;
  self->productsLoading_ = true;
  std::optional<std::vector<proto::Product>> loaded;
  try {
    auto loading = self->rooms_->availableProducts();
    auto got = co_await loading;
    loaded = std::move(got);
  } catch (...) {
    loaded.reset();
  }
  if (!self) co_return;
  self->productsLoading_ = false;
  if (loaded && !self->disposed_) {
    self->products_ = std::move(loaded);
    ++self->productsGeneration_;
    self->notify();
  }
}

void ChatsListController::dropFacadeCaches() {
  if (auto* rooms = rooms_.getOrNull()) rooms->invalidate();
}

template <class T>
QCoro::Task<T> ChatsListController::thenRefresh(QPointer<ChatsListController> self,
                                                std::function<QCoro::Task<T>()> start) {
  auto call = start();  // inside the task: an ended session fails it like any server error
  T result = co_await call;
  if (self) {
    auto refreshing = self->refresh();
    co_await refreshing;
  }
  co_return result;
}

template <class T>
QCoro::Task<T> ChatsListController::thenReloadFolders(QPointer<ChatsListController> self,
                                                      std::function<QCoro::Task<T>()> start) {
  auto call = start();
  // There is no void variable to hold a result, hence the two branches; both do the same
  // otherwise.
  if constexpr (std::is_void_v<T>) {
    co_await call;
    if (!self) co_return;
    // Forced, since the folders have just changed on the server. The reload is told not to notify
    // because this function does so itself, which also covers the case where the reload returns
    // early.
    auto reloading = reloadFolders(self, true, false);
    co_await reloading;
    if (self) self->notify();
  } else {
    T result = co_await call;
    if (self) {
      auto reloading = reloadFolders(self, true, false);
      co_await reloading;
      if (self) self->notify();
    }
    co_return result;
  }
}

QCoro::Task<proto::RoomDetails> ChatsListController::ensureDefaultSavedChat() {
  // A copy for the lambda to own, so it doesn't reach through `this`, which may be destroyed. The
  // methods below do the same.
  auto rooms = rooms_;
  return thenRefresh<proto::RoomDetails>(QPointer<ChatsListController>(this),
                                         [rooms] { return rooms->getOrCreateSelfRoom(); });
}

QCoro::Task<proto::RoomDetails> ChatsListController::createSavedChat(std::string title) {
  auto rooms = rooms_;
  return thenRefresh<proto::RoomDetails>(
      QPointer<ChatsListController>(this),
      [rooms, title = std::move(title)] { return rooms->createSavedChat(title); });
}

QCoro::Task<proto::RoomDetails> ChatsListController::setSavedChatAutoCleanup(
    std::int64_t roomId, std::optional<std::chrono::microseconds> ttl) {
  auto rooms = rooms_;
  return thenRefresh<proto::RoomDetails>(
      QPointer<ChatsListController>(this),
      [rooms, roomId, ttl] { return rooms->setRoomAutoCleanupTtl(roomId, ttl); });
}

QCoro::Task<proto::ChatFolderView> ChatsListController::createChatFolder(std::string name) {
  auto rooms = rooms_;
  return thenReloadFolders<proto::ChatFolderView>(
      QPointer<ChatsListController>(this),
      [rooms, name = std::move(name)] { return rooms->createChatFolder(name); });
}

QCoro::Task<> ChatsListController::renameChatFolder(std::int64_t folderId, std::string name) {
  auto rooms = rooms_;
  return thenReloadFolders<void>(
      QPointer<ChatsListController>(this), [rooms, folderId, name = std::move(name)] {
        // The renamed folder in the answer is dropped; the reload that follows brings the new
        // name.
        return withoutValue(rooms->renameChatFolder(folderId, name));
      });
}

QCoro::Task<> ChatsListController::deleteChatFolder(std::int64_t folderId) {
  auto rooms = rooms_;
  return thenReloadFolders<void>(QPointer<ChatsListController>(this),
                                 [rooms, folderId] { return rooms->deleteChatFolder(folderId); });
}

QCoro::Task<> ChatsListController::setRoomInChatFolder(std::int64_t folderId, bool inFolder,
                                                       std::int64_t roomId) {
  auto rooms = rooms_;
  return thenReloadFolders<void>(QPointer<ChatsListController>(this), [rooms, folderId, inFolder, roomId] {
    return rooms->setRoomInChatFolder(folderId, inFolder, roomId);
  });
}

// ---- room actions

QCoro::Task<> ChatsListController::runAction(QPointer<ChatsListController> self,
                                             std::int64_t roomId, bool leaves, RoomChange change,
                                             FacadeCall call) {
  if (!self || self->state_->kind() != ChatsListState::Kind::ready) co_return;
  ChatsListStatePtr earlier = self->state_;
  const bool fromCache = static_cast<const ChatsListReady&>(*earlier).fromCache;
  // The other rooms stay shared with the list shown before.
  std::vector<RoomRows::Row> next;
  next.reserve(earlier->rooms()->size());
  for (const auto& r : earlier->rooms()->rows()) {
    if (r->id != roomId) {
      next.push_back(r);
    } else if (!leaves) {
      // Changed on a copy, because the row is shared with the earlier state, which must stay
      // intact for the undo below.
      RoomSummary changed = *r;
      change(changed);
      next.push_back(std::make_shared<const RoomSummary>(std::move(changed)));
    }
  }
  auto optimistic = std::make_shared<const ChatsListReady>(share(std::move(next)), fromCache);
  self->publish(optimistic);

  std::exception_ptr failure;
  try {
    auto running = call();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // After success the published list stands until a later run replaces it.
  if (!failure) co_return;
  if (!self || self->disposed_) co_return;
  // True only while this action's list is still the one shown. If a second action has published
  // since, putting `earlier` back would wipe out its change as well, so the list is loaded again.
  if (self->state_ == optimistic) {
    self->publish(earlier);
  } else {
    // A newer list arrived meanwhile; putting the old one back would show stale rooms until
    // the next event, so load again instead.
    self->scheduleRefresh();
  }
  // Thrown after the list was put right, so the caller learns of the failure with the state
  // already corrected.
  std::rethrow_exception(failure);
}

namespace {
template <class Fn>
std::function<QCoro::Task<>()> facadeCall(Fn fn) {
  return std::function<QCoro::Task<>()>(std::move(fn));
}
}  // namespace

QCoro::Task<> ChatsListController::leaveRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(this, roomId, true, {}, facadeCall([rooms, roomId] { return rooms->leaveRoom(roomId); }));
}

QCoro::Task<> ChatsListController::dismissRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(this, roomId, true, {},
                   facadeCall([rooms, roomId] { return rooms->dismissRoom(roomId); }));
}

QCoro::Task<> ChatsListController::releaseSupportOperator(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(
      this, roomId, false,
      [](RoomSummary& r) {
        r.supportOperatorRequestedAt.reset();
        r.supportOperatorRequestReason.reset();
        r.supportAwaitingSince.reset();
      },
      facadeCall([rooms, roomId] { return rooms->releaseSupportOperator(roomId); }));
}

QCoro::Task<> ChatsListController::archiveRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  // Under the active filter an archived room has no place in the list and leaves it; under the
  // other filters it stays with the flag set. unarchiveRoom mirrors this for the archived filter.
  return runAction(this, roomId, filter_ == ChatsListFilter::active,
                   [](RoomSummary& r) { r.archived = true; },
                   facadeCall([rooms, roomId] { return rooms->archiveRoom(roomId); }));
}

QCoro::Task<> ChatsListController::unarchiveRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(this, roomId, filter_ == ChatsListFilter::archived,
                   [](RoomSummary& r) { r.archived = false; },
                   facadeCall([rooms, roomId] { return rooms->unarchiveRoom(roomId); }));
}

QCoro::Task<> ChatsListController::pinRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  const auto now = nowUtc();
  // Pinned rooms are ordered by oldest pin first, so with pins at 10 and 20 a room pinned at 30
  // becomes the third row.
  return runAction(this, roomId, false, [now](RoomSummary& r) { r.pinnedAt = now; },
                   facadeCall([rooms, roomId] { return rooms->setRoomPinned(roomId, true); }));
}

QCoro::Task<> ChatsListController::unpinRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  // Without the pin the room goes back to its place by activity, or loses its top-level row if a
  // folder hides it.
  return runAction(this, roomId, false, [](RoomSummary& r) { r.pinnedAt.reset(); },
                   facadeCall([rooms, roomId] { return rooms->setRoomPinned(roomId, false); }));
}

QCoro::Task<> ChatsListController::muteRoom(std::int64_t roomId,
                                            std::optional<std::chrono::seconds> duration) {
  // The null controller makes runAction return before it would use the empty functions.
  if (disposed_) return runAction(nullptr, roomId, false, {}, {});
  // The end time is fixed once, before the list changes.
  const proto::Timestamp until =
      duration ? proto::Timestamp::fromMillisUtc(
                     scheduler_->systemMillis() +
                     std::chrono::duration_cast<std::chrono::milliseconds>(*duration).count())
               : kMuteForever;
  auto rooms = rooms_;
  return runAction(this, roomId, false, [](RoomSummary& r) { r.muted = true; },
                   facadeCall([rooms, roomId, until] { return rooms->muteRoom(roomId, until); }));
}

QCoro::Task<> ChatsListController::unmuteRoom(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(this, roomId, false, [](RoomSummary& r) { r.muted = false; },
                   facadeCall([rooms, roomId] { return rooms->unmuteRoom(roomId); }));
}

QCoro::Task<> ChatsListController::markRoomRead(std::int64_t roomId) {
  auto rooms = rooms_;
  return runAction(this, roomId, false, [](RoomSummary& r) { r.unreadCount = 0; },
                   facadeCall([rooms, roomId] { return rooms->markRoomRead(roomId); }));
}

// ---- derived views

void ChatsListController::syncMemo() const {
  if (memo_.state == state_.get() && memo_.folders == foldersGeneration_ &&
      memo_.products == productsGeneration_) {
    return;
  }
  Memo last = std::move(memo_);
  // Holding the state here keeps its address from being reused, so the raw pointer in memo_ can't
  // match a newer state by chance. It also keeps the last rooms available for comparison.
  const ChatsListStatePtr lastState = std::exchange(memoState_, state_);
  memo_ = Memo{};
  memo_.state = state_.get();
  memo_.folders = foldersGeneration_;
  memo_.products = productsGeneration_;
  // A message changes one room of thousands: the folders and rows are mended where that room
  // was and is, not built again from every room.
  if (!lastState || !last.folderList || last.folders != memo_.folders ||
      last.products != memo_.products || !lastState->rooms() || !state_->rooms()) {
    return;
  }
  const auto change = oneRoomChanged(*lastState->rooms(), *state_->rooms());
  if (!change) return;
  const RoomRows::Row& was = lastState->rooms()->row(change->was);
  const RoomRows::Row& now = state_->rooms()->row(change->now);
  auto folders = foldersAfterRoomChange(*last.folderList, *was, *now);
  if (!folders) return;
  // Stored even if the rows can't be mended; rootRows() then builds its rows on these folders.
  memo_.folderList = std::make_shared<const std::vector<ChatFolder>>(std::move(*folders));
  if (!last.rootRows) return;
  // The last rows are mended in place when nothing else holds them.
  std::vector<ChatRootRow> rows =
      last.rootRows.use_count() == 1
          ? std::move(const_cast<std::vector<ChatRootRow>&>(*last.rootRows))
          : *last.rootRows;
  last.rootRows.reset();
  // last.folderList must still be alive here, as the old rows are matched to their folders by
  // address within it.
  auto mended = rootRowsAfterRoomChange(std::move(rows), *last.folderList, memo_.folderList, was, now);
  if (mended) memo_.rootRows = std::make_shared<std::vector<ChatRootRow>>(std::move(*mended));
}

// Built on first use and then kept until the state, the custom folders or the products change. A
// state without rooms gives an empty list, not null.
std::shared_ptr<const std::vector<ChatFolder>> ChatsListController::folders() const {
  syncMemo();
  if (!memo_.folderList) {
    const RoomList& rooms = state_->rooms();
    memo_.folderList = rooms ? std::make_shared<const std::vector<ChatFolder>>(
                                   buildFolders(*rooms, customFolders_, products_))
                             : std::make_shared<const std::vector<ChatFolder>>();
  }
  return memo_.folderList;
}

std::shared_ptr<const std::vector<ChatRootRow>> ChatsListController::rootRows() const {
  // Goes first because it also syncs the memo; checking the rows before it could return those of
  // an older state.
  auto folderList = folders();
  if (!memo_.rootRows) {
    const RoomList& rooms = state_->rooms();
    // Not const where made: syncMemo may take the rows over to mend them.
    memo_.rootRows = rooms ? std::make_shared<std::vector<ChatRootRow>>(buildRootRows(rooms, folderList))
                           : std::make_shared<std::vector<ChatRootRow>>();
  }
  return memo_.rootRows;
}

// The rooms of one folder in the list's order, kept per key until the memo is reset. A key that
// matches no current folder gives an empty list, which is remembered too.
RoomList ChatsListController::roomsInFolder(
    const std::string& selectionKey) const {
  auto folderList = folders();
  auto it = memo_.inFolder.find(selectionKey);
  if (it != memo_.inFolder.end()) return it->second;
  std::vector<RoomRows::Row> out;
  const auto found = std::find_if(folderList->begin(), folderList->end(), [&](const ChatFolder& f) {
    return f.selectionKey() == selectionKey;
  });
  if (found != folderList->end() && state_->rooms()) {
    for (const auto& r : state_->rooms()->rows()) {
      if (found->matches(*r)) out.push_back(r);
    }
  }
  auto shared = share(std::move(out));
  memo_.inFolder.emplace(selectionKey, shared);
  return shared;
}

}  // namespace kiv::messenger
