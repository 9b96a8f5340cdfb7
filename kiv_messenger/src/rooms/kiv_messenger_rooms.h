#pragma once
// The rooms facade of one signed-in session: the one object through which screens list, open,
// create and change rooms, manage members, chat folders and saved chats, and read who types.
//
//   auto rooms = KivMessengerRooms::attach(client, eventBus, environment);   // the runtime
//   rooms->cacheStore = store;                          // once the offline cache is open
//   auto page = co_await rooms->list();                 // 30 s list cache, 6 s limit
//   auto all = co_await rooms->listAll(false);          // pages of 200, at most 50 pages
//   auto room = co_await rooms->get(42);                // 50-entry details cache
//   co_await rooms->dispose();
//
// Server calls go through slots. Slots built by attach check the session manager when called
// (not when built) and run the call through withAuthRetry; attachWithRpcs takes any slots
// (tests pass fakes). Reads of the room list and details fall back to the offline cache when
// the server does not answer in time; every other failure reaches the caller unchanged, and
// the caches are then left as they were.
//
// Everything runs on the application's event loop; no lock. Overlapping list calls with one
// key share one request until an event or a write makes the list stale; otherwise the last
// call to finish leaves its cache entry.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/latest.h"
#include "async/lifetime.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "errors/error_reporter.h"
#include "protocol/all.h"
#include "rooms/room_rows.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::messenger {

class MessengerCacheStore;
class MessengerEventBus;
class MessengerSessionManager;

// A mute without end.
extern const proto::Timestamp kMuteForever;

// The arguments of listRooms and listRoomsPage, in wire order.
struct RoomListQuery {
  std::optional<std::int64_t> productId;
  std::optional<proto::RoomState> state;
  std::optional<std::string> search;
  std::optional<bool> includeArchived;
  std::int64_t limit = 50;
  std::optional<std::string> cursor;
};

template <class T>
using RoomsCall = std::function<QCoro::Task<T>()>;

// The server-call slots, in field order; each takes the wire arguments of its method.
struct KivMessengerRoomsRpcs {
  std::function<QCoro::Task<std::vector<proto::RoomSummary>>(RoomListQuery)> listRooms;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t roomId)> getRoom;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t peer)> createDirect;
  std::function<QCoro::Task<proto::RoomDetails>(std::string name, std::vector<std::int64_t> members,
                                                std::optional<std::int64_t> productId)>
      createGroup;
  std::function<QCoro::Task<proto::RoomDetails>(std::string productExternalKey,
                                                std::string contextId)>
      openSupportChat;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::optional<proto::Timestamp> mutedUntil,
                                  std::optional<std::int64_t> muteForSeconds)>
      muteRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId)> unmuteRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId)> archiveRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId)> unarchiveRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId)> leaveRoom;
  std::function<QCoro::Task<std::vector<proto::Product>>()> getAvailableProducts;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target,
                                  std::optional<std::string> reason)>
      kickUser;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target,
                                  std::optional<std::string> reason)>
      banUser;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target)> unbanUser;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target,
                                  proto::RoomMemberRole newRole)>
      setMemberRole;
  std::function<QCoro::Task<std::vector<proto::RoomParticipant>>(std::int64_t roomId)>
      listBannedUsers;
  std::function<QCoro::Task<proto::RoomParticipant>(std::string email, std::string tenant)>
      findUserByEmail;
  std::function<QCoro::Task<std::vector<proto::RoomParticipant>>(std::string query,
                                                                 std::int64_t limit,
                                                                 std::string tenant)>
      searchUsers;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target)> inviteToRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::string newName)> renameRoom;
  std::function<QCoro::Task<void>(std::int64_t roomId, bool hidden)> setParticipantsHidden;
  std::function<QCoro::Task<void>(std::int64_t roomId)> dissolveRoom;
  std::function<QCoro::Task<std::vector<proto::RoomParticipant>>()> listKnownContacts;
  std::function<QCoro::Task<std::string>(std::int64_t roomId, proto::Bytes bytes,
                                         std::string mimeType)>
      setRoomAvatar;
  // These two run on the runtime's current client when empty (attach leaves them so); a set
  // slot replaces that path (tests).
  std::function<QCoro::Task<void>(std::int64_t roomId, std::int64_t target, bool banned,
                                  std::optional<std::int64_t> untilSeconds)>
      setWriteBan;
  std::function<QCoro::Task<void>(std::int64_t roomId, std::string customName)> setRoomCustomName;
};

using RoomPageRpc = std::function<QCoro::Task<proto::RoomListPage>(RoomListQuery)>;

struct ChatFolderRpcs {
  std::function<QCoro::Task<std::vector<proto::ChatFolderView>>()> list;
  std::function<QCoro::Task<proto::ChatFolderView>(std::string name)> create;
  std::function<QCoro::Task<proto::ChatFolderView>(std::int64_t folderId, std::string name)>
      rename;
  std::function<QCoro::Task<void>(std::int64_t folderId)> remove;
  std::function<QCoro::Task<void>(std::int64_t folderId, bool inFolder, std::int64_t roomId)>
      setRoomInFolder;
};

struct SavedChatRpcs {
  std::function<QCoro::Task<proto::RoomDetails>()> getOrCreateSelfRoom;
  std::function<QCoro::Task<proto::RoomDetails>(std::string name)> createSavedChat;
  std::function<QCoro::Task<proto::RoomDetails>(std::int64_t roomId,
                                                std::optional<std::int64_t> ttlSeconds)>
      setRoomAutoCleanupTtl;
};

// What the facade reads from the runtime at the time of each call.
struct KivMessengerRoomsEnvironment {
  // The session manager; throws the runtime's missing-session-manager state error.
  std::function<std::shared_ptr<MessengerSessionManager>()> sessionManager;
  // The runtime's current client; throws the runtime's not-initialised state error.
  std::function<std::shared_ptr<rpc::Client>()> client;
  // The runtime's error reporter (never throws).
  std::function<void(std::exception_ptr, const ErrorTags&)> reportError;
  // Timers and clocks; Scheduler::real() when null.
  async::Scheduler* scheduler = nullptr;
  // The signed-in user's Matrix id, left out of the typing maps (the server's list names the
  // typer too); empty or null when unknown.
  std::function<std::string()> myMatrixUserId;
};

// An integer that views watch: changes() hears every new value.
class ObservableInt {
 public:
  int value() const { return value_; }
  void set(int v) {
    if (disposed_) return;
    value_ = v;
    changes_.publish(v);
  }
  async::Broadcast<int>& changes() { return changes_; }
  void dispose() {
    disposed_ = true;
    changes_.close();
  }
  bool isDisposed() const { return disposed_; }

 private:
  int value_ = 0;
  bool disposed_ = false;
  async::Broadcast<int> changes_;
};

class KivMessengerRooms {
 public:
  static constexpr std::chrono::milliseconds kListTimeout{6'000};
  static constexpr std::chrono::milliseconds kPageTimeout{10'000};
  static constexpr std::chrono::microseconds kCacheAge{30'000'000};
  // How old a list the per-message look-ups (pop-ups, banners) accept after events dropped it.
  static constexpr std::chrono::milliseconds kRecentListAge{1'000};
  // How long a change that only a new walk can show waits for others to share that walk.
  static constexpr std::chrono::milliseconds kRewalkDelay{1'000};
  static constexpr std::int64_t kDefaultListLimit = 50;
  static constexpr std::int64_t kFullPageSize = 200;
  static constexpr int kMaxFullPages = 50;
  static constexpr std::size_t kDetailsCapacity = 50;
  static constexpr std::int64_t kSearchLimit = 20;
  static constexpr const char* kTenantKey = "kiv";
  static constexpr const char* kSupportProductKey = "quorvale";

  // Shared and read-only: a change to the kept list publishes a new list sharing the rooms it
  // left alone.
  using RoomList = std::shared_ptr<const RoomRows>;

  // The runtime's construction: slots over the client's messenger endpoint with the session
  // check and withAuthRetry, folder and saved-chat wiring, the room-page slot.
  static std::unique_ptr<KivMessengerRooms> attach(std::shared_ptr<rpc::Client> client,
                                                   MessengerEventBus& events,
                                                   KivMessengerRoomsEnvironment environment);
  // Any slots (tests); subscribes to the bus.
  static std::unique_ptr<KivMessengerRooms> attachWithRpcs(
      KivMessengerRoomsRpcs rpcs, MessengerEventBus& events,
      KivMessengerRoomsEnvironment environment);

  ~KivMessengerRooms();
  KivMessengerRooms(const KivMessengerRooms&) = delete;
  KivMessengerRooms& operator=(const KivMessengerRooms&) = delete;

  void wireChatFolders(ChatFolderRpcs rpcs) { folders_ = std::move(rpcs); }
  void wireSavedChats(SavedChatRpcs rpcs) { saved_ = std::move(rpcs); }
  void setRoomPageRpc(RoomPageRpc rpc) { roomPage_ = std::move(rpc); }
  bool chatFoldersWired() const { return folders_.has_value(); }
  bool savedChatsWired() const { return saved_.has_value(); }

  // Set by the runtime once the offline cache is open; never cleared here.
  MessengerCacheStore* cacheStore = nullptr;

  // ---- room list
  // One page of rooms in the server's order. The returned list is shared with the list
  // cache: read-only.
  QCoro::Task<RoomList> list(std::optional<bool> includeArchived = std::nullopt,
                             std::int64_t limit = kDefaultListLimit);
  // Every room: walked page by page once, then kept current by events and by this facade's
  // own writes (the changed room's summary and place, a new room added, a room left dropped)
  // until invalidate(), a reconnection of the event stream or a change it cannot follow.
  QCoro::Task<RoomList> listAll(bool includeArchived);
  // The list listAll would serve without asking the server; null when it would walk.
  RoomList liveList(bool includeArchived) const;
  // Raised whenever the kept list changed or was dropped outside a listAll call.
  ObservableInt& listTick() { return listTick_; }
  // Rooms past the walk's page cap: whether the server holds more of them, and paging the next
  // ones in (the tick announces them; a failure reaches the caller, the list stays).
  bool hasMoreRooms(bool includeArchived) const;
  QCoro::Task<> loadMoreRooms();
  // The first page as a look-up for one incoming message: a list fetched within `maxAge`
  // serves although events dropped the cache since, and a request on its way is shared
  // whatever events came meanwhile; a write makes both stale. Otherwise as list().
  QCoro::Task<RoomList> recentList(std::chrono::milliseconds maxAge = kRecentListAge);
  // At most 50 cached rooms; never fails, never calls the server.
  QCoro::Task<std::vector<proto::RoomSummary>> cachedRoomsOrEmpty(
      std::optional<bool> includeArchived = std::nullopt);
  void invalidate(std::optional<std::int64_t> roomId = std::nullopt);
  static std::string listKey(std::optional<bool> includeArchived, std::int64_t limit);

  // ---- details, creation, settings
  QCoro::Task<proto::RoomDetails> get(std::int64_t roomId);
  QCoro::Task<proto::RoomDetails> createDirect(std::int64_t peerMessengerUserId);
  QCoro::Task<proto::RoomDetails> createGroup(std::vector<std::int64_t> memberIds,
                                              std::string name);
  QCoro::Task<> renameRoom(std::int64_t roomId, std::string newName);
  QCoro::Task<std::string> setRoomAvatar(std::int64_t roomId, proto::Bytes bytes,
                                         std::string mimeType);
  QCoro::Task<> setRoomCustomName(std::int64_t roomId, std::string customName);
  QCoro::Task<> setParticipantsHidden(std::int64_t roomId, bool hidden);
  QCoro::Task<proto::RoomDetails> setRoomAutoCleanupTtl(
      std::int64_t roomId, std::optional<std::chrono::microseconds> period);

  // ---- membership and moderation
  QCoro::Task<> inviteToRoom(std::int64_t roomId, std::int64_t targetUserId);
  QCoro::Task<> kickUser(std::int64_t roomId, std::int64_t targetUserId);
  QCoro::Task<> banUser(std::int64_t roomId, std::int64_t targetUserId);
  QCoro::Task<> unbanUser(std::int64_t roomId, std::int64_t targetUserId);
  QCoro::Task<std::vector<proto::RoomParticipant>> listBannedUsers(std::int64_t roomId);
  QCoro::Task<> setRoomMemberRole(proto::RoomMemberRole newRole, std::int64_t roomId,
                                  std::int64_t targetUserId);
  QCoro::Task<> setWriteBan(bool banned, std::int64_t roomId, std::int64_t targetUserId,
                            std::optional<std::int64_t> untilSeconds = std::nullopt);
  QCoro::Task<std::vector<proto::RoomParticipant>> searchUsers(std::string query);
  QCoro::Task<proto::RoomParticipant> findUserByEmail(std::string email);
  QCoro::Task<std::vector<proto::RoomParticipant>> listKnownContacts();

  // ---- archive, pin, mute, read, leave
  QCoro::Task<> archiveRoom(std::int64_t roomId);
  QCoro::Task<> unarchiveRoom(std::int64_t roomId);
  QCoro::Task<> setRoomPinned(std::int64_t roomId, bool pinned);
  QCoro::Task<> muteRoom(std::int64_t roomId, proto::Timestamp mutedUntil);
  QCoro::Task<> unmuteRoom(std::int64_t roomId);
  QCoro::Task<> markRoomRead(std::int64_t roomId);
  QCoro::Task<> leaveRoom(std::int64_t roomId);
  QCoro::Task<> dismissRoom(std::int64_t roomId);
  QCoro::Task<> dissolveRoom(std::int64_t roomId);

  // ---- folders
  QCoro::Task<std::vector<proto::ChatFolderView>> listChatFolders(bool force = false);
  QCoro::Task<proto::ChatFolderView> createChatFolder(std::string name);
  QCoro::Task<proto::ChatFolderView> renameChatFolder(std::int64_t folderId, std::string name);
  QCoro::Task<> deleteChatFolder(std::int64_t folderId);
  QCoro::Task<> setRoomInChatFolder(std::int64_t folderId, bool inFolder, std::int64_t roomId);
  void invalidateChatFolders();

  // ---- saved chats, support, products
  QCoro::Task<proto::RoomDetails> getOrCreateSelfRoom();
  QCoro::Task<proto::RoomDetails> createSavedChat(std::string name);
  QCoro::Task<proto::RoomDetails> openSupportChat(std::string contextId);
  QCoro::Task<> releaseSupportOperator(std::int64_t roomId);
  QCoro::Task<std::vector<proto::Product>> availableProducts();

  // ---- typing
  std::vector<std::string> typingMatrixUserIdsFor(std::int64_t roomId) const;
  std::vector<std::string> typingDisplayNamesFor(std::int64_t roomId) const;
  std::vector<std::string> typingBotMatrixUserIdsFor(std::int64_t roomId) const;
  ObservableInt& typingTick() { return typingTick_; }

  // Cancels the event subscription and empties the caches and typing maps; calls in flight
  // then leave the facade alone.
  QCoro::Task<> dispose();
  bool isDisposed() const { return lifetime_.ended(); }

  // ---- for diagnostics and tests
  bool hasListCache() const { return listCache_.has_value(); }
  std::optional<std::string> listCacheKey() const {
    return listCache_ ? std::optional(listCache_->key) : std::nullopt;
  }
  std::vector<std::int64_t> detailsCacheOrder() const;
  bool hasFolderCache() const { return folderCache_.has_value(); }

 private:
  struct ListCacheEntry {
    std::string key;
    RoomList rooms;
    std::chrono::microseconds storedAt;
  };
  struct DetailsCacheEntry {
    proto::RoomDetails details;
    std::chrono::microseconds storedAt;
  };
  struct FolderCache {
    std::vector<proto::ChatFolderView> folders;
    std::chrono::microseconds fetchedAt;
  };
  using DetailsOrder = std::list<std::int64_t>;

  KivMessengerRooms(KivMessengerRoomsRpcs rpcs, MessengerEventBus& events,
                    KivMessengerRoomsEnvironment environment);

  std::chrono::microseconds now() const;
  bool isFresh(std::chrono::microseconds storedAt) const;
  // Events make the list stale for readers of the list; a write also for the look-ups of
  // recentList (a mute must count at once).
  void dropListCache(bool byWrite = true) {
    listCache_.reset();
    listFlights_.clear();
    if (!byWrite) return;
    recentList_.reset();
    recentFlights_.clear();
    ++writes_;
  }
  // A change of the kept list; answers whether it changed anything. Rooms that are not in
  // the list are left alone by every change but an insert.
  using LiveChange = std::function<bool(std::vector<RoomRows::Row>& rooms, bool includeArchived)>;
  struct LiveList {
    bool includeArchived = false;
    RoomList rooms;
    // Where the walk stopped at its page cap; none once every room is in.
    std::optional<std::string> nextCursor;
  };
  bool liveHolds(std::int64_t roomId) const;
  // Applies the change to the kept list; during a walk it is applied to the walk's result too.
  void changeLive(LiveChange change, std::optional<std::int64_t> roomId);
  void applyLive(const LiveChange& change, std::optional<std::int64_t> roomId,
                 std::size_t headroom = 1);
  // The list can no longer be followed: the next listAll walks; `announce` raises the tick.
  void dropLive(bool announce = true);
  void onMessageCreated(const proto::MessengerMessage& message);
  bool isMe(std::optional<std::int64_t> messengerUserId,
            const std::optional<std::string>& matrixUserId) const;
  // Brings one room of the kept list up to the server's view of it: its details, or (a new
  // room, or `wholeSummary`) its summary from the head of the list. A summary the head lacks
  // is walked for, after kRewalkDelay, when `wholeSummary`.
  void refetchRoom(std::int64_t roomId, bool wholeSummary = false);
  // One walk for every change heard within kRewalkDelay.
  void rewalkSoon();
  void dropDetails(std::int64_t roomId);
  void clearDetails();
  void putDetails(const proto::RoomDetails& details);
  void storeList(std::string key, RoomList rooms);
  void writeRoomsOffline(const RoomList& rooms, bool reconcile, bool includeArchived);
  void onEvent(const proto::MessengerEvent& event);
  void onTyping(const proto::MessengerEvent& event);
  proto::RoomDetails onCreateResult(const proto::RoomDetails& details);
  std::shared_ptr<MessengerSessionManager> requireSessionManager() const;

  static QCoro::Task<RoomList> runList(KivMessengerRooms* self, async::Alive alive,
                                       std::optional<bool> includeArchived, std::int64_t limit,
                                       bool recent, std::chrono::milliseconds maxAge);
  static QCoro::Task<RoomList> fetchList(KivMessengerRooms* self, async::Alive alive,
                                         std::optional<bool> includeArchived, std::int64_t limit);
  static QCoro::Task<RoomList> runListAll(KivMessengerRooms* self, async::Alive alive,
                                          bool includeArchived);
  static QCoro::Task<> runRefetch(KivMessengerRooms* self, async::Alive alive, std::int64_t roomId,
                                  bool wholeSummary);
  static QCoro::Task<> runLoadMore(KivMessengerRooms* self, async::Alive alive);
  static QCoro::Task<proto::RoomDetails> runGet(KivMessengerRooms* self, async::Alive alive,
                                                std::int64_t roomId);
  static QCoro::Task<std::vector<proto::ChatFolderView>> runListFolders(KivMessengerRooms* self,
                                                                        async::Alive alive,
                                                                        bool force);
  // Runs the call; on success, when the facade still lives, drops the list cache and,
  // when `roomId` is set, that room's details (all details when `allDetails`), and applies
  // `live` (when set) to the kept list.
  static QCoro::Task<> runWrite(KivMessengerRooms* self, async::Alive alive, RoomsCall<void> call,
                                bool dropList, std::optional<std::int64_t> roomId,
                                bool allDetails = false, LiveChange live = {});
  static QCoro::Task<proto::RoomDetails> runCreate(KivMessengerRooms* self, async::Alive alive,
                                                   RoomsCall<proto::RoomDetails> call);
  static QCoro::Task<proto::RoomDetails> runDetailsWrite(KivMessengerRooms* self,
                                                         async::Alive alive,
                                                         RoomsCall<proto::RoomDetails> call);
  static QCoro::Task<> runFolderWrite(KivMessengerRooms* self, async::Alive alive,
                                      RoomsCall<void> call);
  static QCoro::Task<> runMarkRoomRead(KivMessengerRooms* self, async::Alive alive,
                                       std::shared_ptr<rpc::Client> client,
                                       std::shared_ptr<MessengerSessionManager> manager,
                                       std::int64_t roomId);

  KivMessengerRoomsRpcs rpcs_;
  MessengerEventBus* events_;
  KivMessengerRoomsEnvironment env_;
  async::Scheduler* scheduler_;
  std::optional<ChatFolderRpcs> folders_;
  std::optional<FolderCache> folderCache_;
  async::LatestRead folderReads_;
  std::optional<SavedChatRpcs> saved_;
  RoomPageRpc roomPage_;
  async::Subscription subscription_;
  std::optional<ListCacheEntry> listCache_;
  std::optional<LiveList> live_;
  // The kept lists made per change take the memory of those the screens let go.
  RoomRowsRecycler liveRowsSpare_;
  // Walks in flight, and the changes heard meanwhile (replayed on the walk's result).
  int walking_ = 0;
  std::vector<std::pair<LiveChange, std::optional<std::int64_t>>> heldChanges_;
  std::uint64_t liveGeneration_ = 0;
  bool loadingMore_ = false;
  bool streamBroken_ = false;
  ObservableInt listTick_;
  async::TimerHandle rewalk_;
  async::Subscription connectionSubscription_;
  // The last list fetched (for recentList) and the requests on their way, by list key.
  std::optional<ListCacheEntry> recentList_;
  std::map<std::string, async::Completion<RoomList>> listFlights_;
  std::map<std::string, async::Completion<RoomList>> recentFlights_;
  std::uint64_t writes_ = 0;
  // Details in recency order (oldest first), with an index into that order.
  DetailsOrder detailsOrder_;
  std::unordered_map<std::int64_t, std::pair<DetailsCacheEntry, DetailsOrder::iterator>> details_;
  std::unordered_map<std::int64_t, std::vector<std::string>> typingUsers_;
  std::unordered_map<std::int64_t, std::vector<std::string>> typingNames_;
  std::unordered_map<std::int64_t, std::vector<std::string>> typingBots_;
  ObservableInt typingTick_;
  async::Lifetime lifetime_;
};

}  // namespace kiv::messenger
