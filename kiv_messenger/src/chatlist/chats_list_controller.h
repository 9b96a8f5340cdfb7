#pragma once
// The observable model behind one chat list: the list state (loading, ready, error), the
// active/archived filter, the user's custom folders and the products available to the user.
//
//   ChatsListController list(eventSource, rooms, sessionStateSource);
//   QObject::connect(&list, &ChatsListController::changed, view, &View::rebuild);
//   list.init();
//   kiv::async::detach(list.loadAvailableProducts());
//   ...
//   list.dispose();
//
// Refresh runs load the whole room list from the rooms facade; the offline cache is shown
// first only on the very first load. Every event of the user event stream, every change of the
// facade's kept list and every return of the session to the active state schedules a run; a
// burst collapses into one run in flight plus one pending. A run that finds the facade's kept
// list publishes it only when it changed, and asks the server nothing. Failed loads retry after 2, 6, 20, 60, 60, ... seconds on the scheduler.
// Room actions change the list at once and put it back when the server call fails.
//
// The controller words nothing: callers report failures and show texts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/latest.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "chatlist/chat_folders.h"
#include "protocol/all.h"
#include "rooms/kiv_messenger_rooms.h"
#include "runtime/session_bound.h"
#include "session/messenger_session_state.h"

namespace kiv::messenger {

using RoomList = KivMessengerRooms::RoomList;

// The closed family of list states. States are immutable and shared; identity matters (a
// rollback republishes the very object it started from).
class ChatsListState {
 public:
  enum class Kind : std::uint8_t { loading, ready, error };
  virtual ~ChatsListState() = default;
  Kind kind() const { return kind_; }
  // The rooms of a ready state, of an error state when it kept some; null otherwise.
  const RoomList& rooms() const { return rooms_; }

 protected:
  ChatsListState(Kind kind, RoomList rooms) : kind_(kind), rooms_(std::move(rooms)) {}

 private:
  Kind kind_;
  RoomList rooms_;
};

class ChatsListLoading final : public ChatsListState {
 public:
  // The one shared constant.
  static std::shared_ptr<const ChatsListLoading> instance();

 private:
  ChatsListLoading() : ChatsListState(Kind::loading, nullptr) {}
};

class ChatsListReady final : public ChatsListState {
 public:
  ChatsListReady(RoomList rooms, bool fromCache)
      : ChatsListState(Kind::ready, rooms ? std::move(rooms) : std::make_shared<const RoomRows>()),
        fromCache(fromCache) {}
  // True while the list is not the result of the latest completed server load.
  const bool fromCache;
};

class ChatsListError final : public ChatsListState {
 public:
  explicit ChatsListError(RoomList rooms) : ChatsListState(Kind::error, std::move(rooms)) {}
};

using ChatsListStatePtr = std::shared_ptr<const ChatsListState>;

enum class ChatsListFilter : std::uint8_t { active, archived };

using MessengerEventSource =
    std::function<async::Subscription(std::function<void(const proto::MessengerEvent&)>)>;
using SessionStateSource =
    std::function<async::Subscription(std::function<void(const MessengerSessionState&)>)>;

class ChatsListController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kRetryDelays[] = {
      std::chrono::seconds(2), std::chrono::seconds(6), std::chrono::seconds(20),
      std::chrono::seconds(60)};

  // `rooms` is the session's facade (MessengerRuntime::boundRooms): once that session ends,
  // every load and action fails with its state error and no retry is scheduled. `scheduler`
  // (the real one when null) drives the retry timer and the clock of pins and mutes.
  ChatsListController(MessengerEventSource events, SessionBound<KivMessengerRooms> rooms,
                      SessionStateSource sessionStates, async::Scheduler* scheduler = nullptr,
                      QObject* parent = nullptr);
  // A facade that outlives the controller (tests, stand-alone facades).
  ChatsListController(MessengerEventSource events, KivMessengerRooms& rooms,
                      SessionStateSource sessionStates, async::Scheduler* scheduler = nullptr,
                      QObject* parent = nullptr);
  ~ChatsListController() override;

  void init();
  void dispose();
  bool isDisposed() const { return disposed_; }

  const ChatsListStatePtr& state() const { return state_; }
  ChatsListFilter filter() const { return filter_; }
  const std::optional<std::vector<proto::ChatFolderView>>& customFolders() const {
    return customFolders_;
  }
  const std::optional<std::vector<proto::Product>>& products() const { return products_; }

  // Derived views; the same inputs give the same shared result.
  std::shared_ptr<const std::vector<ChatFolder>> folders() const;
  std::shared_ptr<const std::vector<ChatRootRow>> rootRows() const;
  RoomList roomsInFolder(
      const std::string& selectionKey) const;
  RoomList savedChats() const {
    return roomsInFolder("__saved__");
  }
  bool savedChatsAvailable() const {
    auto* rooms = rooms_.getOrNull();
    return rooms && rooms->savedChatsWired();
  }

  // ---- list
  // Completes once no run is in flight and none is pending.
  QCoro::Task<> refresh();
  // Rooms past the first walk's page cap: whether there are more, and paging them in (the
  // list follows once they are in).
  bool hasMoreRooms() const;
  QCoro::Task<> loadMoreRooms();
  void setFilter(ChatsListFilter filter);
  QCoro::Task<> loadAvailableProducts();

  // ---- saved chats
  QCoro::Task<proto::RoomDetails> ensureDefaultSavedChat();
  QCoro::Task<proto::RoomDetails> createSavedChat(std::string title);
  QCoro::Task<proto::RoomDetails> setSavedChatAutoCleanup(
      std::int64_t roomId, std::optional<std::chrono::microseconds> ttl);

  // ---- custom folders
  QCoro::Task<proto::ChatFolderView> createChatFolder(std::string name);
  QCoro::Task<> renameChatFolder(std::int64_t folderId, std::string name);
  QCoro::Task<> deleteChatFolder(std::int64_t folderId);
  QCoro::Task<> setRoomInChatFolder(std::int64_t folderId, bool inFolder, std::int64_t roomId);

  // ---- room actions: optimistic; on failure the earlier list comes back and the failure is
  // rethrown (swallowed after dispose).
  QCoro::Task<> leaveRoom(std::int64_t roomId);
  QCoro::Task<> dismissRoom(std::int64_t roomId);
  QCoro::Task<> releaseSupportOperator(std::int64_t roomId);
  QCoro::Task<> archiveRoom(std::int64_t roomId);
  QCoro::Task<> unarchiveRoom(std::int64_t roomId);
  QCoro::Task<> pinRoom(std::int64_t roomId);
  QCoro::Task<> unpinRoom(std::int64_t roomId);
  // No duration: muted until kMuteForever.
  QCoro::Task<> muteRoom(std::int64_t roomId,
                         std::optional<std::chrono::seconds> duration = std::nullopt);
  QCoro::Task<> unmuteRoom(std::int64_t roomId);
  QCoro::Task<> markRoomRead(std::int64_t roomId);

  // ---- diagnostics
  int runsStarted() const { return runsStarted_; }
  int retryAttempt() const { return retryAttempt_; }
  bool retryPending() const { return retryTimer_.isPending(); }

 Q_SIGNALS:
  void changed();

 private:
  using RoomChange = std::function<void(proto::RoomSummary&)>;
  using FacadeCall = std::function<QCoro::Task<>()>;

  void publish(ChatsListStatePtr state);
  void notify();
  void scheduleRefresh();
  void startRun();
  // Ends a refresh run: true when another one must follow at once.
  bool endRun();
  void scheduleRetry();
  void cancelRetry();
  void wakeIdleWaiters();
  RoomList applyFilter(RoomList rooms) const;
  proto::Timestamp nowUtc() const;

  static QCoro::Task<> runRefresh(QPointer<ChatsListController> self);
  static QCoro::Task<> waitIdle(QPointer<ChatsListController> self);
  // The rooms kept from the last session, shown while the first load waits for the server.
  static QCoro::Task<> showKeptRooms(QPointer<ChatsListController> self, bool includeArchived);
  static QCoro::Task<> reloadFolders(QPointer<ChatsListController> self, bool force,
                                     bool notifyWhenSettled);
  static QCoro::Task<> loadProducts(QPointer<ChatsListController> self);
  static QCoro::Task<> runAction(QPointer<ChatsListController> self, std::int64_t roomId,
                                 bool leaves, RoomChange change, FacadeCall call);
  template <class T>
  static QCoro::Task<T> thenRefresh(QPointer<ChatsListController> self,
                                    std::function<QCoro::Task<T>()> start);
  template <class T>
  static QCoro::Task<T> thenReloadFolders(QPointer<ChatsListController> self,
                                          std::function<QCoro::Task<T>()> start);
  // The facade's cached list and details; nothing once the session has ended.
  void dropFacadeCaches();

  SessionBound<KivMessengerRooms> rooms_;
  MessengerEventSource events_;
  SessionStateSource sessionStates_;
  async::Scheduler* scheduler_;
  async::Subscription eventSubscription_;
  async::Subscription sessionSubscription_;
  async::Subscription listSubscription_;
  ChatsListStatePtr state_;
  // The facade's list behind the published state, to tell a changed kept list from the same.
  RoomList shownSource_;
  bool started_ = false;
  bool disposed_ = false;
  ChatsListFilter filter_ = ChatsListFilter::active;
  async::TimerHandle retryTimer_;
  int retryAttempt_ = 0;
  std::optional<std::vector<proto::Product>> products_;
  bool productsLoading_ = false;
  bool refreshing_ = false;
  bool rerunPending_ = false;
  bool invalidateBeforeNextRun_ = false;
  std::vector<async::Completion<>> idleWaiters_;
  std::optional<std::vector<proto::ChatFolderView>> customFolders_;

  // Generations of the inputs of the derived views, for their memo.
  std::uint64_t foldersGeneration_ = 0;
  kiv::async::LatestRead folderReads_;  // only the latest folder list is kept
  std::uint64_t productsGeneration_ = 0;
  struct Memo {
    const ChatsListState* state = nullptr;
    std::uint64_t folders = ~0ULL;
    std::uint64_t products = ~0ULL;
    std::shared_ptr<const std::vector<ChatFolder>> folderList;
    std::shared_ptr<const std::vector<ChatRootRow>> rootRows;
    std::map<std::string, RoomList> inFolder;
  };
  // Brought up to date on read; holds the state it was built for, so identity stays valid.
  mutable Memo memo_;
  mutable ChatsListStatePtr memoState_;
  void syncMemo() const;

  int runsStarted_ = 0;
};

}  // namespace kiv::messenger
