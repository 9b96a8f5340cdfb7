/*
 * Serves a messenger's room list, room details, typing state and chat folders from memory, over
 * RPC slots and an optional offline store. Operations are coroutines given a raw pointer to the
 * facade and a watch on its lifetime, which they consult before touching the facade after a wait.
 * Short-lived caches answer repeated reads, while one fully walked list is kept and edited by
 * events and finished writes; an edit works on a copied row list and moves a tick. Changes heard
 * during a walk are held and replayed on its result, and a generation counter tells a walk that it
 * was overtaken.
 */
#include "rooms/kiv_messenger_rooms.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <QDebug>

#include "async/detach.h"
#include "async/errors.h"
#include "async/timeout.h"
#include "cache/messenger_cache_store.h"
#include "client/client.h"
#include "events/messenger_event_bus.h"
#include "session/auth_retry.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

// 9999-01-01T00:00:00Z
const proto::Timestamp kMuteForever = proto::Timestamp::fromMicros(253'370'764'800'000'000, true);

namespace {

using proto::MessengerEventType;
using SessionLookup = std::function<std::shared_ptr<MessengerSessionManager>()>;

constexpr const char* kFoldersNotWired = "chat folders не подключены";
constexpr const char* kSavedNotWired = "saved chats не подключены";
constexpr const char* kRoomsGone =
    "KivMessengerRooms отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

// A slot call: the session manager is looked up when the call starts, then the call runs
// through withAuthRetry.
template <class T>
QCoro::Task<T> viaSession(SessionLookup lookup, CallFn<T> call) {
  // The lookup runs inside the coroutine, so an exception from it reaches the caller through the
  // task, like a failed call, and not as a throw from the slot.
  std::shared_ptr<MessengerSessionManager> manager = lookup();
  // A void result cannot be held in a variable, so the two kinds of call need separate branches.
  if constexpr (std::is_void_v<T>) {
    auto running = withAuthRetry<T>(std::move(call), std::move(manager));
    co_await running;
  } else {
    auto running = withAuthRetry<T>(std::move(call), std::move(manager));
    T value = co_await running;
    co_return value;
  }
}

// A direct operation that checks the session manager first and takes the client inside the
// retry wrapper, so every attempt reads the runtime's current client.
template <class T>
QCoro::Task<T> viaCurrentClient(SessionLookup lookup,
                                std::function<std::shared_ptr<rpc::Client>()> currentClient,
                                std::function<QCoro::Task<T>(rpc::EndpointMessenger&)> call) {
  // Both functions are captured by value: the attempt may run again after a failed one, long after
  // this function has returned.
  CallFn<T> attempt = [currentClient, call]() -> QCoro::Task<T> {
    std::shared_ptr<rpc::Client> client = currentClient();
    return call(client->messenger);
  };
  // Going through viaSession keeps the order: the session manager is looked up first, and the
  // client is read only when an attempt starts.
  return viaSession<T>(std::move(lookup), std::move(attempt));
}

// A call on one room straight through the current client; `endpoint` names it.
RoomsCall<void> roomCallViaCurrentClient(SessionLookup lookup,
                                         std::function<std::shared_ptr<rpc::Client>()> currentClient,
                                         std::int64_t roomId,
                                         QCoro::Task<void> (rpc::EndpointMessenger::*endpoint)(std::int64_t)) {
  // Nothing is called yet. The returned call holds copies of all it needs, so runWrite can start
  // it later without reading the facade's environment.
  return [lookup, currentClient, roomId, endpoint] {
    return viaCurrentClient<void>(lookup, currentClient,
                                  [roomId, endpoint](rpc::EndpointMessenger& m) { return (m.*endpoint)(roomId); });
  };
}

// A folder change that returns the changed folder; the folder cache is dropped once it is
// done, while the facade still lives.
template <class T>
QCoro::Task<T> callThenInvalidateFolders(async::Alive alive, std::function<void()> invalidate,
                                         RoomsCall<T> call) {
  // The change is awaited first: if it throws, the folder cache stays as it was, since the
  // exception leaves before the invalidation.
  auto running = call();
  T value = co_await running;
  // `invalidate` captures the facade by raw pointer, so it may run only while `alive` holds; the
  // caller gets the folder either way.
  if (alive) invalidate();
  co_return value;
}

// Turns an error found before a call into a failed task, so the caller meets it at co_await, as it
// does a server failure. The co_return after the throw is not reached, but it is what makes the
// function a coroutine; without it the exception would be thrown straight at the caller.
template <class T>
QCoro::Task<T> failNow(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return T{};
}

// A void task has no value to return, so the general form's `co_return T{}` does not fit it and
// needs this specialisation.
template <>
QCoro::Task<void> failNow<void>(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}

// Lets a caller start work and drop the returned task. The work is taken by value, so this
// coroutine's frame owns it until it ends, and its exception stops here and is not lost in a task
// nobody awaits.
QCoro::Task<> ignoreFailure(QCoro::Task<> work) {
  try {
    co_await work;
  } catch (...) {
  }
}

// Merges one event into the offline cache; every failure is swallowed.
QCoro::Task<> mergeEventToCache(MessengerCacheStore* store, proto::MessengerEvent event) {
  // The event is a parameter by value because the listener's reference ends when onEvent returns,
  // while the store's work may still be waiting.
  try {
    switch (event.eventType) {
      case MessengerEventType::messageCreated:
        // The cache holds the rooms' main timelines: a thread's reply is neither one of their
        // messages nor the room's last message.
        if (event.message && !event.message->threadId) {
          auto applying = store->applyMessageCreated(*event.message);
          co_await applying;
        }
        break;
      case MessengerEventType::messageUpdated:
        if (event.message) {
          auto applying = store->applyMessageUpdated(*event.message);
          co_await applying;
        }
        break;
      case MessengerEventType::messageDeleted:
        // Both parts are needed: the room id picks the room, and the message is read only for its
        // event id. An event with just one of them changes nothing offline.
        if (event.roomId && event.message) {
          auto applying = store->applyMessageDeleted(*event.roomId, event.message->matrixEventId);
          co_await applying;
        }
        break;
      case MessengerEventType::roomUnreadChanged:
        if (event.roomId && event.unreadCount) {
          auto applying = store->applyRoomUnreadChanged(*event.roomId, *event.unreadCount);
          co_await applying;
        }
        break;
      case MessengerEventType::membershipLeft:
      case MessengerEventType::membershipRemoved:
        // Other members' departures leave the room in the store; only the store's own user leaving
        // removes it. An unset member id compares unequal to the user id, so such an event removes
        // nothing.
        if (event.roomId && event.membershipMessengerUserId == store->userId()) {
          auto removing = store->removeRoom(*event.roomId);
          co_await removing;
        }
        break;
      default:
        break;
    }
  } catch (...) {
  }
}

// The kept list's rooms: shared with the lists published before, so a room is never changed
// where it is; a change puts a changed copy of it in its place.
using Summaries = std::vector<RoomRows::Row>;

// A linear search by id; `end()` means the room is not in the list, and callers must test for it
// before they dereference.
Summaries::iterator findRoom(Summaries& rooms, std::int64_t roomId) {
  return std::find_if(rooms.begin(), rooms.end(),
                      [roomId](const RoomRows::Row& r) { return r->id == roomId; });
}

std::vector<proto::RoomSummary>::iterator findRoom(std::vector<proto::RoomSummary>& rooms,
                                                   std::int64_t roomId) {
  return std::find_if(rooms.begin(), rooms.end(),
                      [roomId](const proto::RoomSummary& r) { return r.id == roomId; });
}

// Changes the room at `at` through a copy of it; false (and nothing replaced) when `edit`
// changes nothing.
bool replaceRoom(Summaries::iterator at, const std::function<bool(proto::RoomSummary&)>& edit) {
  // The summary is copied before the edit because lists handed out earlier point at the same
  // object. Editing it where it is would change what their holders are reading.
  proto::RoomSummary next = **at;
  // `edit` reports whether it changed anything. On false the copy is thrown away and the old
  // pointer stays, which lets applyLive publish nothing.
  if (!edit(next)) return false;
  *at = std::make_shared<const proto::RoomSummary>(std::move(next));
  return true;
}

// Edits the room; to the head of the list (the newest activity) when `toFront`.
std::function<bool(Summaries&, bool)> editRoom(std::int64_t roomId,
                                               std::function<bool(proto::RoomSummary&)> edit,
                                               bool toFront = false) {
  // Builds a change that can be run more than once: on the kept list now and again on the result
  // of a walk. It looks the room up each time, so it holds no iterator or position, and a missing
  // room makes it return false.
  return [roomId, edit = std::move(edit), toFront](Summaries& rooms, bool) {
    auto it = findRoom(rooms, roomId);
    if (it == rooms.end() || !replaceRoom(it, edit)) return false;
    // Moves the one element to the front and keeps the order of the rest: with rooms [A, B, C] and
    // `it` at C the result is [C, A, B]. replaceRoom assigned in place, so `it` is still valid
    // here.
    if (toFront) std::rotate(rooms.begin(), it, std::next(it));
    return true;
  };
}

// A room that already has the wanted value returns false, so a repeated mute or a replayed one
// causes no new list and no tick.
std::function<bool(Summaries&, bool)> setMuted(std::int64_t roomId, bool muted) {
  return editRoom(roomId, [muted](proto::RoomSummary& room) {
    if (room.muted == muted) return false;
    room.muted = muted;
    return true;
  });
}

// Safe to replay: once the room is gone the search finds nothing and the change returns false.
std::function<bool(Summaries&, bool)> removeRoom(std::int64_t roomId) {
  return [roomId](Summaries& rooms, bool) {
    auto it = findRoom(rooms, roomId);
    if (it == rooms.end()) return false;
    rooms.erase(it);
    return true;
  };
}

// An archived room leaves a list without archived rooms.
std::function<bool(Summaries&, bool)> archiveRoomIn(std::int64_t roomId) {
  return [roomId](Summaries& rooms, bool includeArchived) {
    auto it = findRoom(rooms, roomId);
    if (it == rooms.end()) return false;
    // The flag passed to the change is that of the list it is applied to, so the same change
    // erases the room from one kind of list and only marks it in the other.
    if (!includeArchived) {
      rooms.erase(it);
      return true;
    }
    return replaceRoom(it, [](proto::RoomSummary& room) {
      room.archived = true;
      return true;
    });
  };
}

// Whether the room's details carry what a membership change changed. Pins and "close until
// reply" are the user's own marks on the room, in its summary only; a change that names no
// field may be one of them.
bool detailsDescribe(const proto::MessengerEvent& event) {
  // Example: a change of "archived" returns true and the room is refreshed from its details; a
  // field outside this set, or no field, returns false and the room's whole summary is read from
  // the list instead.
  static const std::unordered_set<std::string> described = {"mutedUntil", "archived", "customName",
                                                             "writeBannedUntil"};
  return event.membershipChangedField && described.count(*event.membershipChangedField) > 0;
}

// Keeps the first place of each id: [a, b, a] becomes [a, b]. The set alone would lose the order.
std::vector<std::string> uniqueInOrder(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Returns a copy, so the caller's list does not change with later events. A room without an entry
// gives an empty list, and no entry is added to the map.
template <class T>
std::vector<T> valueOr(const std::unordered_map<std::int64_t, std::vector<T>>& map,
                       std::int64_t roomId) {
  auto it = map.find(roomId);
  return it == map.end() ? std::vector<T>{} : it->second;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

std::unique_ptr<KivMessengerRooms> KivMessengerRooms::attach(
    std::shared_ptr<rpc::Client> client, MessengerEventBus& events,
    KivMessengerRoomsEnvironment environment) {
  // Copied out before the environment is moved into attachWithRpcs further down; the folder,
  // saved-chat and page slots built after that move still need it.
  SessionLookup s = environment.sessionManager;
  // Every slot calls the endpoint of the client it was built on; the lambdas share it.
  auto c = client;
  using proto::RoomDetails;
  using proto::RoomParticipant;
  using proto::RoomSummary;
  // Two slots, setRoomCustomName and setWriteBan, are left empty here. Their operations test the
  // slot and go through the environment's current client when it is empty.
  KivMessengerRoomsRpcs r;
  // The inner call captures the query by value, as the other slots do with their arguments: a
  // retried call must find them intact after the first attempt has used them.
  r.listRooms = [s, c](RoomListQuery q) {
    return viaSession<std::vector<RoomSummary>>(s, [c, q] {
      return c->messenger.listRooms(q.productId, q.state, q.search, q.includeArchived, q.limit,
                                    q.cursor);
    });
  };
  r.getRoom = [s, c](std::int64_t id) {
    return viaSession<RoomDetails>(s, [c, id] { return c->messenger.getRoom(id); });
  };
  r.createDirect = [s, c](std::int64_t peer) {
    return viaSession<RoomDetails>(s, [c, peer] { return c->messenger.createDirect(peer); });
  };
  r.createGroup = [s, c](std::string name, std::vector<std::int64_t> members,
                         std::optional<std::int64_t> productId) {
    return viaSession<RoomDetails>(s, [c, name, members, productId] {
      return c->messenger.createGroup(name, members, productId);
    });
  };
  r.openSupportChat = [s, c](std::string product, std::string contextId) {
    return viaSession<RoomDetails>(
        s, [c, product, contextId] { return c->messenger.openSupportChat(product, contextId); });
  };
  r.muteRoom = [s, c](std::int64_t id, std::optional<proto::Timestamp> until,
                      std::optional<std::int64_t> forSeconds) {
    return viaSession<void>(
        s, [c, id, until, forSeconds] { return c->messenger.muteRoom(id, until, forSeconds); });
  };
  r.unmuteRoom = [s, c](std::int64_t id) {
    return viaSession<void>(s, [c, id] { return c->messenger.unmuteRoom(id); });
  };
  r.archiveRoom = [s, c](std::int64_t id) {
    return viaSession<void>(s, [c, id] { return c->messenger.archiveRoom(id); });
  };
  r.unarchiveRoom = [s, c](std::int64_t id) {
    return viaSession<void>(s, [c, id] { return c->messenger.unarchiveRoom(id); });
  };
  r.leaveRoom = [s, c](std::int64_t id) {
    return viaSession<void>(s, [c, id] { return c->messenger.leaveRoom(id); });
  };
  // The one slot without session check and retry.
  r.getAvailableProducts = [c] { return c->messenger.getAvailableProducts(); };
  r.kickUser = [s, c](std::int64_t id, std::int64_t target, std::optional<std::string> reason) {
    return viaSession<void>(
        s, [c, id, target, reason] { return c->messenger.kickUser(id, target, reason); });
  };
  r.banUser = [s, c](std::int64_t id, std::int64_t target, std::optional<std::string> reason) {
    return viaSession<void>(
        s, [c, id, target, reason] { return c->messenger.banUser(id, target, reason); });
  };
  r.unbanUser = [s, c](std::int64_t id, std::int64_t target) {
    return viaSession<void>(s, [c, id, target] { return c->messenger.unbanUser(id, target); });
  };
  r.setMemberRole = [s, c](std::int64_t id, std::int64_t target, proto::RoomMemberRole role) {
    return viaSession<void>(
        s, [c, id, target, role] { return c->messenger.setRoomMemberRole(id, target, role); });
  };
  r.listBannedUsers = [s, c](std::int64_t id) {
    return viaSession<std::vector<RoomParticipant>>(
        s, [c, id] { return c->messenger.listBannedUsers(id); });
  };
  r.findUserByEmail = [s, c](std::string email, std::string tenant) {
    return viaSession<RoomParticipant>(
        s, [c, email, tenant] { return c->messenger.findUserByEmail(email, tenant); });
  };
  r.searchUsers = [s, c](std::string query, std::int64_t limit, std::string tenant) {
    return viaSession<std::vector<RoomParticipant>>(
        s, [c, query, limit, tenant] { return c->messenger.searchUsers(query, limit, tenant); });
  };
  r.inviteToRoom = [s, c](std::int64_t id, std::int64_t target) {
    return viaSession<void>(s, [c, id, target] { return c->messenger.inviteToRoom(id, target); });
  };
  r.renameRoom = [s, c](std::int64_t id, std::string name) {
    return viaSession<void>(s, [c, id, name] { return c->messenger.renameRoom(id, name); });
  };
  r.setParticipantsHidden = [s, c](std::int64_t id, bool hidden) {
    return viaSession<void>(
        s, [c, id, hidden] { return c->messenger.setParticipantsHidden(id, hidden); });
  };
  r.dissolveRoom = [s, c](std::int64_t id) {
    return viaSession<void>(s, [c, id] { return c->messenger.dissolveRoom(id); });
  };
  r.listKnownContacts = [s, c] {
    return viaSession<std::vector<RoomParticipant>>(
        s, [c] { return c->messenger.listKnownContacts(); });
  };
  r.setRoomAvatar = [s, c](std::int64_t id, proto::Bytes bytes, std::string mime) {
    return viaSession<std::string>(
        s, [c, id, bytes, mime] { return c->messenger.setRoomAvatar(id, bytes, mime); });
  };

  // The folder, saved-chat and page slots are not part of KivMessengerRoomsRpcs, so they are wired
  // afterwards. A facade on which they are not wired answers listChatFolders with an empty list,
  // fails the other folder and saved-chat operations, and lets listAll fall back to a plain list.
  auto rooms = attachWithRpcs(std::move(r), events, std::move(environment));

  ChatFolderRpcs folders;
  folders.list = [s, c] {
    return viaSession<std::vector<proto::ChatFolderView>>(
        s, [c] { return c->messenger.listChatFolders(); });
  };
  folders.create = [s, c](std::string name) {
    return viaSession<proto::ChatFolderView>(
        s, [c, name] { return c->messenger.createChatFolder(name); });
  };
  folders.rename = [s, c](std::int64_t folderId, std::string name) {
    return viaSession<proto::ChatFolderView>(
        s, [c, folderId, name] { return c->messenger.renameChatFolder(folderId, name); });
  };
  folders.remove = [s, c](std::int64_t folderId) {
    return viaSession<void>(s, [c, folderId] { return c->messenger.deleteChatFolder(folderId); });
  };
  // One slot stands for two endpoints; `inFolder` chooses adding or removing when the call runs,
  // so each attempt makes the same choice.
  folders.setRoomInFolder = [s, c](std::int64_t folderId, bool inFolder, std::int64_t roomId) {
    return viaSession<void>(s, [c, folderId, inFolder, roomId] {
      return inFolder ? c->messenger.addRoomToChatFolder(folderId, roomId)
                      : c->messenger.removeRoomFromChatFolder(folderId, roomId);
    });
  };
  rooms->wireChatFolders(std::move(folders));

  SavedChatRpcs saved;
  saved.getOrCreateSelfRoom = [s, c] {
    return viaSession<RoomDetails>(s, [c] { return c->messenger.getOrCreateSelfRoom(); });
  };
  saved.createSavedChat = [s, c](std::string name) {
    return viaSession<RoomDetails>(s, [c, name] { return c->messenger.createSavedChat(name); });
  };
  saved.setRoomAutoCleanupTtl = [s, c](std::int64_t id, std::optional<std::int64_t> ttl) {
    return viaSession<RoomDetails>(
        s, [c, id, ttl] { return c->messenger.setRoomAutoCleanupTtl(id, ttl); });
  };
  rooms->wireSavedChats(std::move(saved));

  // This slot returns the cursor along with the rooms, which listRooms does not; walking past the
  // first page depends on it.
  rooms->setRoomPageRpc([s, c](RoomListQuery q) {
    return viaSession<proto::RoomListPage>(s, [c, q] {
      return c->messenger.listRoomsPage(q.productId, q.state, q.search, q.includeArchived,
                                        q.limit, q.cursor);
    });
  });
  return rooms;
}

std::unique_ptr<KivMessengerRooms> KivMessengerRooms::attachWithRpcs(
    KivMessengerRoomsRpcs rpcs, MessengerEventBus& events,
    KivMessengerRoomsEnvironment environment) {
  std::unique_ptr<KivMessengerRooms> rooms(
      new KivMessengerRooms(std::move(rpcs), events, std::move(environment)));
  // The listeners below hold this raw pointer. That works because the facade owns both
  // subscriptions and cancels them in its destructor and in dispose().
  KivMessengerRooms* self = rooms.get();
  // Failures on the stream are the bus's business; listeners only see events.
  rooms->subscription_ =
      events.events().listen([self](const proto::MessengerEvent& e) { self->onEvent(e); });
  // Events missed while the stream was down are not replayed: the kept list is walked again
  // once the stream is back.
  rooms->connectionSubscription_ =
      events.connectionStateStream().listen([self](const MessengerConnectionState& state) {
        // Only a return to health after a break drops the kept list. For states healthy, broken,
        // broken, healthy the flag is set by the second and cleared by the fourth, so there is one
        // drop; a first healthy state finds the flag unset and drops nothing.
        if (self->lifetime_.ended()) return;
        if (state != MessengerConnectionState::healthy) {
          self->streamBroken_ = true;
        } else if (self->streamBroken_) {
          self->streamBroken_ = false;
          self->dropLive();
        }
      });
  return rooms;
}

// The bus is kept as a plain pointer and is used later for local events, so it must outlive the
// facade. An environment without a scheduler gets the real one.
KivMessengerRooms::KivMessengerRooms(KivMessengerRoomsRpcs rpcs, MessengerEventBus& events,
                                     KivMessengerRoomsEnvironment environment)
    : rpcs_(std::move(rpcs)),
      events_(&events),
      env_(std::move(environment)),
      scheduler_(env_.scheduler ? env_.scheduler : &async::Scheduler::real()) {}

// The subscriptions are cancelled first so that no listener starts work on a facade being
// destroyed. Ending the lifetime then makes the watches held by running coroutines false, and they
// finish without touching it.
KivMessengerRooms::~KivMessengerRooms() {
  subscription_.cancel();
  connectionSubscription_.cancel();
  lifetime_.end();
}

// Clears the state by hand and ends the lifetime last. Calls still running then return their
// answers to their callers but store nothing here.
QCoro::Task<> KivMessengerRooms::dispose() {
  subscription_.cancel();
  connectionSubscription_.cancel();
  dropListCache();
  // Reset directly and not through dropLive(), which would move listTick_ and so tell listeners to
  // ask a disposed facade again.
  live_.reset();
  rewalk_.cancel();
  heldChanges_.clear();
  listTick_.dispose();
  clearDetails();
  typingUsers_.clear();
  typingNames_.clear();
  typingBots_.clear();
  typingTick_.dispose();
  lifetime_.end();
  co_return;
}

// ---- helpers ---------------------------------------------------------------------------------

std::chrono::microseconds KivMessengerRooms::now() const {
  // All cache ages are measured on the scheduler's clock, in microseconds, so a scheduler passed
  // in the environment also decides when entries expire.
  return std::chrono::duration_cast<std::chrono::microseconds>(scheduler_->now());
}

// The limit is inclusive: an entry stored at time 0 is still served at exactly kCacheAge and is
// stale one microsecond later.
bool KivMessengerRooms::isFresh(std::chrono::microseconds storedAt) const {
  return now() - storedAt <= kCacheAge;
}

std::shared_ptr<MessengerSessionManager> KivMessengerRooms::requireSessionManager() const {
  return env_.sessionManager();
}

// With includeArchived unset and a limit of 50 the key is "p=_|a=_|s=_|l=50|c=_". Unset, true and
// false give three different keys, so a list asked with false does not answer a request that
// leaves the flag unset.
std::string KivMessengerRooms::listKey(std::optional<bool> includeArchived, std::int64_t limit) {
  const char* a = !includeArchived ? "_" : (*includeArchived ? "true" : "false");
  return std::string("p=_|a=") + a + "|s=_|l=" + std::to_string(limit) + "|c=_";
}

// There is a single entry, so storing a list under one key pushes out the list stored under
// another. The age starts now, when the answer arrived, not when it was asked for.
void KivMessengerRooms::storeList(std::string key, RoomList rooms) {
  listCache_ = ListCacheEntry{std::move(key), std::move(rooms), now()};
}

void KivMessengerRooms::writeRoomsOffline(const RoomList& rooms, bool reconcile,
                                          bool includeArchived) {
  // `reconcile` must be true only when `rooms` is the complete list; a list cut by a limit says
  // nothing about the rooms it lacks.
  if (!cacheStore) return;
  // Started in this order, the store runs them in this order on its worker.
  try {
    // The tasks are dropped, not awaited: the caller gets its rooms without waiting for the store.
    // The surrounding try covers a store that throws before it returns a task, which ignoreFailure
    // could not catch.
    ignoreFailure(cacheStore->putRooms(rooms));
    if (reconcile) ignoreFailure(cacheStore->reconcileRooms(rooms, includeArchived));
  } catch (...) {
  }
}

// Each map entry holds the iterator of its id in detailsOrder_. The order node is erased through
// it first, while the map entry that holds the iterator still exists. The id is passed by value,
// so a caller may pass the very list element that is erased here.
void KivMessengerRooms::dropDetails(std::int64_t roomId) {
  auto it = details_.find(roomId);
  if (it == details_.end()) return;
  detailsOrder_.erase(it->second.second);
  details_.erase(it);
}

// The map and the order list must be emptied together: entries in the map hold iterators into the
// list.
void KivMessengerRooms::clearDetails() {
  details_.clear();
  detailsOrder_.clear();
}

// Drops any old entry first, so an id stands in the order list once. New entries go to the back
// and the front is evicted: with a capacity of 2 and the order [5, 7], storing 9 leaves [7, 9].
void KivMessengerRooms::putDetails(const proto::RoomDetails& details) {
  dropDetails(details.id);
  detailsOrder_.push_back(details.id);
  details_.emplace(details.id,
                   std::make_pair(DetailsCacheEntry{details, now()}, std::prev(detailsOrder_.end())));
  while (details_.size() > kDetailsCapacity) dropDetails(detailsOrder_.front());
}

// The ids run from the next to be evicted to the most recently stored or read.
std::vector<std::int64_t> KivMessengerRooms::detailsCacheOrder() const {
  return {detailsOrder_.begin(), detailsOrder_.end()};
}

// With a room id only that room's details go; the list cache and the kept list stay. Without one,
// all of the room caches go.
void KivMessengerRooms::invalidate(std::optional<std::int64_t> roomId) {
  if (roomId) {
    dropDetails(*roomId);
    return;
  }
  dropListCache();
  clearDetails();
  // The caller asks again: nothing to announce.
  dropLive(false);
}

// ---- room list -------------------------------------------------------------------------------

QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::list(
    std::optional<bool> includeArchived, std::int64_t limit) {
  // The work runs in a function that gets the facade and its watch as parameters. Parameters are
  // held in the coroutine frame, so the watch can still be asked after the facade is gone.
  return runList(this, lifetime_.watch(), includeArchived, limit, false, {});
}

QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::recentList(std::chrono::milliseconds maxAge) {
  return runList(this, lifetime_.watch(), std::nullopt, kDefaultListLimit, true, maxAge);
}

// Answers in this order: the fresh cached list, for recent look-ups the last first page no older
// than `maxAge`, a request already under way for the same key, and only then a new request.
// Callers that come together thus share one server call.
QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::runList(
    KivMessengerRooms* self, async::Alive alive, std::optional<bool> includeArchived,
    std::int64_t limit, bool recent, std::chrono::milliseconds maxAge) {
  std::string key = listKey(includeArchived, limit);
  if (self->listCache_ && self->listCache_->key == key && self->isFresh(self->listCache_->storedAt)) {
    // The pointer is copied out of the cache; the list itself is shared and constant, so a hit
    // costs no copy of the rooms.
    RoomList hit = self->listCache_->rooms;
    co_return hit;
  }
  if (recent && self->recentList_ && self->recentList_->key == key &&
      self->now() - self->recentList_->storedAt <= maxAge) {
    RoomList hit = self->recentList_->rooms;
    co_return hit;
  }
  auto& flights = recent ? self->recentFlights_ : self->listFlights_;
  if (auto it = flights.find(key); it != flights.end()) {
    // The completion is copied before the wait: the flight is removed from the map before it is
    // settled, which would leave the iterator invalid.
    async::Completion<RoomList> joined = it->second;
    RoomList shared = co_await joined;
    co_return shared;
  }
  async::Completion<RoomList> mine;
  // Entered in both maps, so a plain list and a recent look-up can each join this flight,
  // whichever of them started it.
  self->listFlights_[key] = mine;
  self->recentFlights_[key] = mine;
  // Remembered before the request starts, to tell afterwards whether the counter moved while the
  // answer was on its way.
  const std::uint64_t writes = self->writes_;
  // The failure is kept and not passed on at once, because the flight must be cleared and the
  // joined callers told about it on this path too.
  std::exception_ptr failure;
  RoomList rooms;
  try {
    auto fetching = fetchList(self, alive, includeArchived, limit);
    auto awaited = co_await fetching;
    rooms = std::move(awaited);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive) {
    // A flight removes only itself: another one may have been entered under the same key since,
    // and its callers must still be able to join it. This happens before the completion is
    // settled, so a woken caller that asks again does not join a finished flight.
    for (auto* map : {&self->listFlights_, &self->recentFlights_}) {
      if (auto it = map->find(key); it != map->end() && it->second == mine) map->erase(it);
    }
    // The look-ups read the first page only; other pages leave it as it is.
    if (!failure && writes == self->writes_ && key == listKey(std::nullopt, kDefaultListLimit))
      self->recentList_ = ListCacheEntry{key, rooms, self->now()};
  }
  // The completion is settled even when the facade is gone, since callers that joined still wait
  // on it; without this they would not resume.
  if (failure) {
    mine.fail(failure);
    std::rethrow_exception(failure);
  }
  mine.complete(rooms);
  co_return rooms;
}

QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::fetchList(
    KivMessengerRooms* self, async::Alive alive, std::optional<bool> includeArchived,
    std::int64_t limit) {
  std::string key = listKey(includeArchived, limit);
  async::Scheduler* scheduler = self->scheduler_;
  // Carried out of the handler because the offline fallback has to await, and C++ does not allow
  // co_await inside a catch block.
  std::exception_ptr failure;
  RoomList rooms;
  try {
    auto racing = async::withTimeout(*scheduler, kListTimeout, [&] {
      return self->rpcs_.listRooms(
          RoomListQuery{.includeArchived = includeArchived, .limit = limit});
    });
    auto fetched = co_await racing;
    rooms = std::make_shared<const RoomRows>(std::move(fetched));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The store belongs to the facade, so it is reached only while the facade lives. Once the read
    // has started, nothing below touches the facade again.
    if (alive && self->cacheStore) {
      std::vector<proto::RoomSummary> cached;
      try {
        auto reading = self->cacheStore->getRooms(includeArchived.value_or(false), limit);
        auto got = co_await reading;
        cached = std::move(got);
      } catch (...) {
      }
      // An empty offline answer cannot be told from a store that has nothing yet, so the original
      // failure is thrown instead. A list from the store is not put into listCache_, so the next
      // plain list() tries the server again.
      if (!cached.empty()) {
        RoomList offline = std::make_shared<const RoomRows>(std::move(cached));
        co_return offline;
      }
    }
    std::rethrow_exception(failure);
  }
  // A late answer after dispose goes to the caller only.
  if (!alive) co_return rooms;
  self->storeList(std::move(key), rooms);
  // Fewer rooms than the limit means the server had no more: with a limit of 50, 49 rooms are the
  // whole list, while exactly 50 may be cut off and are not used to reconcile.
  self->writeRoomsOffline(rooms, static_cast<std::int64_t>(rooms->size()) < limit,
                          includeArchived.value_or(false));
  co_return rooms;
}

QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::listAll(bool includeArchived) {
  // Without the page slot there is no cursor to follow, so the caller gets one page of at most
  // kDefaultListLimit rooms, and no list is kept for live changes.
  if (!roomPage_) return list(includeArchived, kDefaultListLimit);
  return runListAll(this, lifetime_.watch(), includeArchived);
}

QCoro::Task<KivMessengerRooms::RoomList> KivMessengerRooms::runListAll(KivMessengerRooms* self,
                                                                       async::Alive alive,
                                                                       bool includeArchived) {
  // The suffix keeps the result of a full walk from being taken for a single page of the same
  // size: listKey() alone never produces it.
  std::string key = listKey(includeArchived, kFullPageSize) + "|full";
  // While a list of this kind is kept, it is the answer and no request is made; dropping it is
  // what makes the next call walk again.
  if (RoomList live = self->liveList(includeArchived)) co_return live;
  async::Scheduler* scheduler = self->scheduler_;
  RoomPageRpc pageRpc = self->roomPage_;
  auto report = self->env_.reportError;

  // Changes heard during the walk are kept and replayed on its result.
  struct Walking {
    // Counts the walk out on every way out of the coroutine, including a page that fails. The held
    // changes are shared by walks that overlap, so only the last one to end clears them.
    KivMessengerRooms* self;
    async::Alive alive;
    ~Walking() {
      if (alive && --self->walking_ == 0) self->heldChanges_.clear();
    }
  } walking{self, alive};
  ++self->walking_;
  // The number at the start is compared at the end; dropLive() and the end of another walk both
  // raise it.
  const std::uint64_t generation = self->liveGeneration_;

  // Each page's rooms are moved into rows of their own and the page freed before the next is
  // read, so the rows of the next page reuse its memory.
  Summaries gathered;
  std::size_t walkedRooms = 0;
  std::optional<std::string> cursor;
  int pages = 0;
  bool hitCap = false;
  auto askForPage = [&] {
    return async::withTimeout(*scheduler, kPageTimeout, [&] {
      return pageRpc(RoomListQuery{
          .includeArchived = includeArchived, .limit = kFullPageSize, .cursor = cursor});
    });
  };
  // The next page is asked for as soon as its cursor is known: moving a page's rooms in (its
  // memory touched for the first time) then runs while the server answers.
  std::optional<QCoro::Task<proto::RoomListPage>> asked = askForPage();
  // Each turn awaits the page asked for in the turn before. The loop ends when no further page was
  // asked for, either because the list ended or because the cap was reached.
  while (asked) {
    proto::RoomListPage page = co_await *asked;
    asked.reset();
    // A disposed facade gets no list: the walk would be partial and cached nowhere.
    if (!alive) throw async::StateError(kRoomsGone);
    ++pages;
    // Must be set before askForPage runs, as that reads the cursor to build its query.
    cursor = std::move(page.nextCursor);
    // A missing cursor and an empty one both mean the end of the list.
    const bool more = cursor && !cursor->empty();
    // `pages` already counts the page just read, so no request follows page number kMaxFullPages.
    // If a cursor is left then, the branch further down records that the cap was hit.
    if (more && pages < kMaxFullPages) asked = askForPage();
    walkedRooms += page.rooms.size();
    // A large account: room for the most the walk reads, taken at once (a growing vector
    // holds two buffers while it moves).
    if (pages == 1) {
      gathered.reserve(more ? static_cast<std::size_t>(kMaxFullPages * kFullPageSize)
                            : page.rooms.size());
    }
    for (auto& r : page.rooms) {
      gathered.push_back(std::make_shared<const proto::RoomSummary>(std::move(r)));
    }
    page.rooms = {};
    if (more && pages >= kMaxFullPages) {
      async::StateError capped("listAll: упёрлись в потолок " + std::to_string(kMaxFullPages) +
                               " страниц (" + std::to_string(walkedRooms) +
                               " комнат), список может быть неполным");
      qDebug().noquote() << QStringLiteral("[KivMessengerRooms] ") +
                                QString::fromUtf8(capped.what());
      // The cap is reported but not thrown: the caller still gets the rooms read so far, and
      // hasMoreRooms() tells that others are left.
      if (report) report(std::make_exception_ptr(capped), {{"rooms.full_sync", "page_cap_hit"}});
      hitCap = true;
    }
  }
  RoomList rooms = std::make_shared<const RoomRows>(RoomRows::ofRows(std::move(gathered)));
  // Stored even when the walk was overtaken, unlike the kept list below.
  self->storeList(std::move(key), rooms);
  // Overtaken (the list was dropped, or a later walk ended first): its pages may be older than
  // what the offline copy holds now, so it writes no copy either.
  if (generation != self->liveGeneration_) co_return rooms;
  // The leftover cursor is kept only when the cap cut the walk, so a set nextCursor means there
  // are rooms that loadMoreRooms() can fetch.
  self->live_ = LiveList{includeArchived, rooms, hitCap ? cursor : std::nullopt};
  // Raised so that another walk or a page load that began before this point sees it was overtaken
  // and does not put its older rooms over this list.
  ++self->liveGeneration_;
  // A held change may already be in the pages, if the server answered after it happened, or may
  // date from before this walk when two overlap. Changes therefore have to be harmless when
  // applied again; a message, for example, is skipped when its time is not later than the room's
  // last one.
  for (const auto& [change, roomId] : self->heldChanges_) self->applyLive(change, roomId);
  // A replayed change can drop the list itself, as an unarchived room does to a list without
  // archived rooms. The caller then gets the walked rooms, and nothing is written offline.
  if (!self->live_) co_return rooms;
  RoomList kept = self->live_->rooms;
  // The copy holds what was heard during the walk too: the events went into the offline rows
  // as they came, and the pages read before them must not write those rows back.
  self->writeRoomsOffline(kept, pages < kMaxFullPages, includeArchived);
  co_return kept;
}

// One list is kept at a time, for one value of `includeArchived`. A null result means there is
// none for this value, not that the account has no rooms.
KivMessengerRooms::RoomList KivMessengerRooms::liveList(bool includeArchived) const {
  if (!live_ || live_->includeArchived != includeArchived) return nullptr;
  return live_->rooms;
}

bool KivMessengerRooms::hasMoreRooms(bool includeArchived) const {
  return live_ && live_->includeArchived == includeArchived && live_->nextCursor.has_value();
}

QCoro::Task<> KivMessengerRooms::loadMoreRooms() { return runLoadMore(this, lifetime_.watch()); }

QCoro::Task<> KivMessengerRooms::runLoadMore(KivMessengerRooms* self, async::Alive alive) {
  // A second call during a load returns at once and does not wait for the first. Calls without a
  // kept list or a leftover cursor do nothing.
  if (!self->live_ || !self->live_->nextCursor || self->loadingMore_ || !self->roomPage_) co_return;
  self->loadingMore_ = true;
  const bool includeArchived = self->live_->includeArchived;
  // Taken together with the cursor: the pages that follow belong to this list only, and must not
  // be appended to one from a later walk.
  const std::uint64_t generation = self->liveGeneration_;
  std::optional<std::string> cursor = self->live_->nextCursor;
  async::Scheduler* scheduler = self->scheduler_;
  RoomPageRpc pageRpc = self->roomPage_;
  std::vector<proto::RoomSummary> more;
  std::exception_ptr failure;
  try {
    // As many pages again as the first walk read at most.
    for (int pages = 0; cursor && !cursor->empty() && pages < kMaxFullPages; ++pages) {
      auto racing = async::withTimeout(*scheduler, kPageTimeout, [&] {
        return pageRpc(RoomListQuery{
            .includeArchived = includeArchived, .limit = kFullPageSize, .cursor = cursor});
      });
      proto::RoomListPage page = co_await racing;
      // Leaves before loadingMore_ is reset, because the flag belongs to a facade that may no
      // longer exist.
      if (!alive) co_return;
      more.insert(more.end(), std::make_move_iterator(page.rooms.begin()),
                  std::make_move_iterator(page.rooms.end()));
      cursor = page.nextCursor;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive) co_return;
  // Cleared before the failure is thrown, so the call can be repeated. The pages read before the
  // failure are discarded and nextCursor is unchanged, so the repeat starts at the same place.
  self->loadingMore_ = false;
  if (failure) std::rethrow_exception(failure);
  // A new walk meanwhile has its own end of the list.
  if (!self->live_ || self->liveGeneration_ != generation) co_return;
  if (cursor && cursor->empty()) cursor.reset();
  // Set before the rooms are appended: the append moves listTick_, and a listener that then asks
  // hasMoreRooms() must get the new answer.
  self->live_->nextCursor = cursor;
  // Counted in a statement of its own, since `more` is moved into the change below and the order
  // in which arguments are evaluated is not fixed.
  const std::size_t count = more.size();
  // Goes to applyLive and not changeLive, because this change moves its rooms out and can run only
  // once; it must not be held for a replay.
  self->applyLive(
      [more = std::move(more)](Summaries& rooms, bool) mutable {
        // Rooms can shift between pages as activity changes their order, so a page may bring one
        // already held. With 1, 2, 3 held and 3, 4 arriving, only 4 is appended, and the held copy
        // of 3, which has followed the events, stays.
        std::unordered_set<std::int64_t> held;
        for (const auto& r : rooms) held.insert(r->id);
        for (auto& r : more) {
          if (held.insert(r.id).second) {
            rooms.push_back(std::make_shared<const proto::RoomSummary>(std::move(r)));
          }
        }
        // True even if no room was added: the end of the list may have moved, and the tick is what
        // tells listeners.
        return true;
      },
      std::nullopt, count);
}

// ---- the kept list ---------------------------------------------------------------------------

bool KivMessengerRooms::liveHolds(std::int64_t roomId) const {
  if (!live_) return false;
  const auto& rooms = live_->rooms->rows();
  return std::any_of(rooms.begin(), rooms.end(),
                     [roomId](const RoomRows::Row& r) { return r->id == roomId; });
}

void KivMessengerRooms::changeLive(LiveChange change, std::optional<std::int64_t> roomId) {
  // Held in addition to being applied, since a walk under way may have read its pages before this
  // change. It is held even when no list is kept yet, or the kept one lacks the room.
  if (walking_ > 0) heldChanges_.emplace_back(change, roomId);
  applyLive(change, roomId);
}

void KivMessengerRooms::applyLive(const LiveChange& change, std::optional<std::int64_t> roomId,
                                  std::size_t headroom) {
  // With a room id the change is skipped unless the room is held, which saves the copy of the rows
  // below. Changes that may add a room, or that look the room up themselves, are passed without an
  // id.
  if (!live_ || (roomId && !liveHolds(*roomId))) return;
  // The new list shares every room the change leaves alone: a message into one room of
  // thousands copies pointers, not rooms. Room for what the change adds: a room put in at the
  // head would otherwise double the capacity.
  Summaries rooms = liveRowsSpare_.take();
  rooms.reserve(live_->rooms->size() + headroom);
  rooms.assign(live_->rooms->rows().begin(), live_->rooms->rows().end());
  // On false the copied rows are dropped and there is no tick. A change that calls dropLive() must
  // return false as well: live_ is empty by then, and the next line would read through it.
  if (!change(rooms, live_->includeArchived)) return;
  // The pointer is replaced and the old list stays as it was, so a caller still reading an earlier
  // result sees no change under it.
  live_->rooms = liveRowsSpare_.share(std::move(rooms));
  listTick_.set(listTick_.value() + 1);
}

void KivMessengerRooms::dropLive(bool announce) {
  // Read before the reset, so that a tick is sent only when a list was really there to lose.
  const bool had = live_.has_value();
  live_.reset();
  // A walk on its way may have read its pages before this: its result is not kept either.
  ++liveGeneration_;
  if (had && announce) listTick_.set(listTick_.value() + 1);
}

// Either id is enough. The numeric one can be checked only when there is a store to give the
// user's id; otherwise the Matrix id decides, and an empty own id matches nobody.
bool KivMessengerRooms::isMe(std::optional<std::int64_t> messengerUserId,
                             const std::optional<std::string>& matrixUserId) const {
  if (cacheStore && messengerUserId && *messengerUserId == cacheStore->userId()) return true;
  const std::string me = env_.myMatrixUserId ? env_.myMatrixUserId() : std::string();
  return !me.empty() && matrixUserId && *matrixUserId == me;
}

void KivMessengerRooms::onMessageCreated(const proto::MessengerMessage& message) {
  // A thread's reply is not the room's last message and counts nothing unread in its row.
  if (message.threadId) return;
  // A room the list lacks may be new, so it is fetched. During a walk it is not: the change below
  // is held, and the walk's own pages are expected to bring the room.
  if (!liveHolds(message.roomId) && walking_ == 0) {
    refetchRoom(message.roomId);
    return;
  }
  // Worked out now and captured as plain values, so that a replay after a walk gives the same
  // result as the first run.
  const bool mine = isMe(message.senderMessengerUserId, message.senderMatrixUserId);
  const proto::Timestamp at = message.serverTimestamp;
  std::string preview = MessengerCacheStore::previewOf(message.body);
  changeLive(editRoom(
                 message.roomId,
                 [mine, at, preview](proto::RoomSummary& room) {
                   // Older than the room's last message (or that one again, replayed after a
                   // walk that read it): nothing to change.
                   if (room.lastMessageAt && room.lastMessageAt->micros >= at.micros) return false;
                   // Example: a room with 2 unread and its last message at time 100 gets another
                   // member's message at 150: the count becomes 3 and the room moves to the front.
                   // The same event replayed finds 150 >= 150 and adds nothing.
                   room.lastMessageAt = at;
                   room.lastMessagePreview = preview;
                   if (!mine) room.unreadCount += 1;
                   // A dismissed room comes back with its next message.
                   room.dismissedUntilMessage.reset();
                   return true;
                 },
                 true),
             message.roomId);
}

void KivMessengerRooms::refetchRoom(std::int64_t roomId, bool wholeSummary) {
  // With neither a kept list nor a walk there is nothing to correct, so no request is spent. The
  // next listAll() reads the room anyway.
  if (!live_ && walking_ == 0) return;
  async::detach(runRefetch(this, lifetime_.watch(), roomId, wholeSummary));
}

void KivMessengerRooms::rewalkSoon() {
  // A pending timer is left to run and not restarted, so a burst of such events leads to one drop
  // of the list, kRewalkDelay after the first of them.
  if (rewalk_.isPending()) return;
  rewalk_ = scheduler_->callAfter(kRewalkDelay, [this] {
    if (!lifetime_.ended()) dropLive();
  });
}

QCoro::Task<> KivMessengerRooms::runRefetch(KivMessengerRooms* self, async::Alive alive,
                                            std::int64_t roomId, bool wholeSummary) {
  async::Scheduler* scheduler = self->scheduler_;
  // Read before the first wait. While a first walk is still running there is no kept list to take
  // the flag from, and false is used.
  const bool includeArchived = self->live_ ? self->live_->includeArchived : false;
  try {
    // A held room is refreshed from its details. A room the list lacks, or a change the details do
    // not carry, needs the summary from the first page.
    if (!wholeSummary && self->liveHolds(roomId)) {
      auto racing = async::withTimeout(*scheduler, kListTimeout,
                                       [&] { return self->rpcs_.getRoom(roomId); });
      proto::RoomDetails d = co_await racing;
      if (!alive) co_return;
      self->changeLive(
          [d](Summaries& rooms, bool withArchived) {
            auto it = findRoom(rooms, d.id);
            if (it == rooms.end()) return false;
            // The details say the room is archived now, so it leaves a list that has no archived
            // rooms.
            if (d.archived && !withArchived) {
              rooms.erase(it);
              return true;
            }
            // Only these fields are copied; pins, for instance, are not in this set and keep the
            // value the summary had.
            return replaceRoom(it, [&d](proto::RoomSummary& room) {
              // The fields the details carry; the rest stays as the list had it.
              room.name = d.name;
              room.avatarUrl = d.avatarUrl;
              room.lastMessagePreview = d.lastMessagePreview;
              room.lastMessageAt = d.lastMessageAt;
              room.unreadCount = d.unreadCount;
              room.archived = d.archived;
              room.muted = d.muted;
              room.productId = d.productId;
              room.productEntityType = d.productEntityType;
              room.productEntityId = d.productEntityId;
              room.roomType = d.roomType;
              room.autoCleanupTtlSeconds = d.autoCleanupTtlSeconds;
              return true;
            });
          },
          roomId);
    } else {
      // A room new to the list has the newest activity: the first page has it. A room whose
      // activity is older may be further down: only a walk finds it.
      auto racing = async::withTimeout(*scheduler, kListTimeout, [&] {
        return self->rpcs_.listRooms(
            RoomListQuery{.includeArchived = includeArchived, .limit = kDefaultListLimit});
      });
      std::vector<proto::RoomSummary> head = co_await racing;
      if (!alive) co_return;
      auto it = findRoom(head, roomId);
      // Not on the first page. For a held room whose summary must be renewed the whole list is
      // walked again soon; for the other events the look-up ends here.
      if (it == head.end()) {
        if (wholeSummary) self->rewalkSoon();
        co_return;
      }
      // Passed without a room id, because applyLive would otherwise skip a room that the list does
      // not hold yet, which is just the case this adds.
      self->changeLive(
          [room = *it](Summaries& rooms, bool) {
            auto at = findRoom(rooms, room.id);
            // A replay after the room has been added takes the other path and replaces it, so the
            // room does not appear twice.
            if (at == rooms.end()) {
              rooms.insert(rooms.begin(), std::make_shared<const proto::RoomSummary>(room));
              return true;
            }
            proto::RoomSummary next = room;
            const proto::RoomSummary& held = **at;
            // A message heard after the server made the page stays.
            if (held.lastMessageAt &&
                (!room.lastMessageAt || room.lastMessageAt->micros < held.lastMessageAt->micros)) {
              next.lastMessageAt = held.lastMessageAt;
              next.lastMessagePreview = held.lastMessagePreview;
              next.unreadCount = held.unreadCount;
              next.dismissedUntilMessage = held.dismissedUntilMessage;
            }
            *at = std::make_shared<const proto::RoomSummary>(std::move(next));
            return true;
          },
          std::nullopt);
    }
  } catch (...) {
    // Not reachable now: the room keeps what the list had; a reconnection walks again.
  }
}

QCoro::Task<std::vector<proto::RoomSummary>> KivMessengerRooms::cachedRoomsOrEmpty(
    std::optional<bool> includeArchived) {
  // The pointer is copied before the first wait, so nothing after it reads the facade. A missing
  // store and a failing one both give an empty list.
  MessengerCacheStore* store = cacheStore;
  std::vector<proto::RoomSummary> rooms;
  if (!store) co_return rooms;
  try {
    auto reading = store->getRooms(includeArchived.value_or(false), kDefaultListLimit);
    auto got = co_await reading;
    rooms = std::move(got);
  } catch (...) {
    rooms.clear();
  }
  co_return rooms;
}

// ---- events ----------------------------------------------------------------------------------

void KivMessengerRooms::onEvent(const proto::MessengerEvent& event) {
  if (lifetime_.ended()) return;
  // Runs for every event type before the switch; message edits, for example, reach the offline
  // store here though the switch has no case for them. The task is dropped, so the in-memory part
  // does not wait for the store.
  if (cacheStore) mergeEventToCache(cacheStore, event);
  const std::optional<std::int64_t> roomId = event.roomId;
  switch (event.eventType) {
    case MessengerEventType::messageCreated:
    case MessengerEventType::messageDeleted:
    case MessengerEventType::roomStateChanged:
    case MessengerEventType::roomUnreadChanged:
    case MessengerEventType::roomMembershipUpdated:
      if (roomId) {
        // The caches go before the kept list changes: the change moves listTick_, and a listener
        // that then asks again must not be given the old entries.
        dropListCache(false);
        dropDetails(*roomId);
        // The kept list follows the room: from the event where it tells enough, else from
        // the server's view of that one room.
        if (event.eventType == MessengerEventType::messageCreated && event.message) {
          onMessageCreated(*event.message);
        } else if (event.eventType == MessengerEventType::roomUnreadChanged && event.unreadCount) {
          const std::int64_t count = *event.unreadCount;
          // Sets the server's count outright, so it also corrects the count that onMessageCreated
          // raised by one. Applying it twice gives the same value and no second tick.
          changeLive(editRoom(*roomId,
                              [count](proto::RoomSummary& room) {
                                if (room.unreadCount == count) return false;
                                room.unreadCount = count;
                                return true;
                              }),
                     *roomId);
        } else if (event.eventType == MessengerEventType::roomMembershipUpdated) {
          // A held room can be refreshed from its details when they carry the changed field;
          // otherwise its whole summary has to be read.
          refetchRoom(*roomId, !detailsDescribe(event));
        } else {
          refetchRoom(*roomId);
        }
      }
      break;
    case MessengerEventType::roomCreated:
      dropListCache(false);
      // Does not drop the room's details: onCreateResult stores them just before it announces the
      // room, and they are still current.
      if (roomId) refetchRoom(*roomId);
      break;
    case MessengerEventType::membershipJoined:
    case MessengerEventType::membershipLeft:
    case MessengerEventType::membershipRemoved:
      if (roomId) {
        dropDetails(*roomId);
        // Another member's coming or going alters the room's details only. When it is the user's
        // own, the room enters the list through a fetch or leaves it at once.
        if (isMe(event.membershipMessengerUserId, event.membershipMatrixUserId)) {
          if (event.eventType == MessengerEventType::membershipJoined) {
            refetchRoom(*roomId);
          } else {
            changeLive(removeRoom(*roomId), *roomId);
          }
        }
      }
      break;
    case MessengerEventType::typingChanged:
      onTyping(event);
      break;
    case MessengerEventType::chatFoldersChanged:
      invalidateChatFolders();
      break;
    case MessengerEventType::contactMetaChanged:
      invalidate();
      break;
    default:
      break;
  }
}

void KivMessengerRooms::onTyping(const proto::MessengerEvent& event) {
  if (!event.roomId) return;
  const std::int64_t roomId = *event.roomId;
  // The event carries the room's whole set of typing users, so it replaces what was stored and is
  // not added to it.
  std::vector<std::string> ids = event.typingMatrixUserIds.value_or(std::vector<std::string>{});
  std::vector<std::string> names = event.typingDisplayNames.value_or(std::vector<std::string>{});
  // Nobody is shown typing to themselves. The names run beside the ids: one goes with its id.
  const std::string me = env_.myMatrixUserId ? env_.myMatrixUserId() : std::string();
  if (!me.empty()) {
    // Compared before anything is erased, because the erasing changes the lengths. If the lengths
    // differ, the names cannot be matched to ids and are left as they came.
    const bool paired = names.size() == ids.size();
    // Runs from the back, so an erase does not shift entries still to be visited: ids [a, me, b]
    // with names [A, M, B] become [a, b] and [A, B].
    for (std::size_t i = ids.size(); i-- > 0;) {
      if (ids[i] != me) continue;
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
      if (paired) names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Rooms where nobody types are removed from the maps, so the maps hold only rooms with someone
  // typing. This also clears the bot list, even if the event named bots.
  if (ids.empty()) {
    typingUsers_.erase(roomId);
    typingNames_.erase(roomId);
    typingBots_.erase(roomId);
  } else {
    // Only the ids are made unique; the names are stored as they stand, so the two lists need not
    // be equally long.
    typingUsers_[roomId] = uniqueInOrder(ids);
    typingNames_[roomId] = std::move(names);
    typingBots_[roomId] =
        uniqueInOrder(event.typingBotMatrixUserIds.value_or(std::vector<std::string>{}));
  }
  typingTick_.set(typingTick_.value() + 1);
}

std::vector<std::string> KivMessengerRooms::typingMatrixUserIdsFor(std::int64_t roomId) const {
  return valueOr(typingUsers_, roomId);
}

std::vector<std::string> KivMessengerRooms::typingDisplayNamesFor(std::int64_t roomId) const {
  return valueOr(typingNames_, roomId);
}

std::vector<std::string> KivMessengerRooms::typingBotMatrixUserIdsFor(std::int64_t roomId) const {
  return valueOr(typingBots_, roomId);
}

// ---- details ---------------------------------------------------------------------------------

QCoro::Task<proto::RoomDetails> KivMessengerRooms::get(std::int64_t roomId) {
  return runGet(this, lifetime_.watch(), roomId);
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::runGet(KivMessengerRooms* self,
                                                          async::Alive alive,
                                                          std::int64_t roomId) {
  // A hit moves the entry's node to the back of the order list. Splicing within a list keeps
  // iterators valid, so the one stored in the map entry needs no update. The age is not renewed,
  // so a room read often still expires.
  if (auto it = self->details_.find(roomId);
      it != self->details_.end() && self->isFresh(it->second.first.storedAt)) {
    // A read moves the entry to the newest place and keeps its age.
    self->detailsOrder_.splice(self->detailsOrder_.end(), self->detailsOrder_, it->second.second);
    proto::RoomDetails hit = it->second.first.details;
    co_return hit;
  }
  async::Scheduler* scheduler = self->scheduler_;
  std::exception_ptr failure;
  proto::RoomDetails details;
  try {
    auto racing = async::withTimeout(*scheduler, kListTimeout,
                                     [&] { return self->rpcs_.getRoom(roomId); });
    auto got = co_await racing;
    details = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  // The answer is returned in any case, but stored only while the facade lives. The offline write
  // is started and left to itself, and its failure does not spoil the read.
  if (!failure) {
    if (alive) {
      self->putDetails(details);
      if (self->cacheStore) {
        try {
          ignoreFailure(self->cacheStore->putRoomDetails(roomId, details));
        } catch (...) {
        }
      }
    }
    co_return details;
  }
  // On failure the offline copy is tried; a store that also fails or has no entry leads to the
  // first error, not the store's.
  if (alive && self->cacheStore) {
    std::optional<proto::RoomDetails> cached;
    try {
      auto reading = self->cacheStore->getRoomDetails(roomId);
      auto got = co_await reading;
      cached = std::move(got);
    } catch (...) {
    }
    if (cached) {
      // Checked again, since the facade may have gone during the store's read. The offline copy
      // gets a new age here and answers later calls until it expires.
      if (alive) self->putDetails(*cached);
      proto::RoomDetails offline = *std::move(cached);
      co_return offline;
    }
  }
  std::rethrow_exception(failure);
}

// ---- shared shapes of the operations ---------------------------------------------------------

QCoro::Task<> KivMessengerRooms::runWrite(KivMessengerRooms* self, async::Alive alive,
                                          RoomsCall<void> call, bool dropList,
                                          std::optional<std::int64_t> roomId, bool allDetails,
                                          LiveChange live) {
  // `call` is a parameter and so lives in this coroutine's frame for as long as the request runs.
  // If the request throws, none of the steps below run and the caches stay as they were.
  auto running = call();
  co_await running;
  if (!alive) co_return;
  if (dropList) self->dropListCache();
  // No room id is passed, because some changes do more than edit a held room, such as the one that
  // drops the whole list. The change then finds its room itself.
  if (live) self->changeLive(live, std::nullopt);
  // `allDetails` takes precedence over the single room.
  if (allDetails) {
    self->clearDetails();
  } else if (roomId) {
    self->dropDetails(*roomId);
  }
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::runCreate(KivMessengerRooms* self,
                                                             async::Alive alive,
                                                             RoomsCall<proto::RoomDetails> call) {
  auto running = call();
  proto::RoomDetails details = co_await running;
  if (!alive) co_return details;
  co_return self->onCreateResult(details);
}

proto::RoomDetails KivMessengerRooms::onCreateResult(const proto::RoomDetails& details) {
  dropListCache();
  // Stored before the event is emitted, so that a listener that opens the new room at once finds
  // its details here without another request.
  putDetails(details);
  proto::MessengerEvent created;
  created.eventType = MessengerEventType::roomCreated;
  created.matrixRoomId = details.matrixRoomId;
  created.roomId = details.id;
  // The server's time is not known here, so the device's clock stands in; milliseconds times 1000
  // gives the microseconds the type expects.
  created.serverTimestamp = proto::Timestamp::fromMicros(scheduler_->systemMillis() * 1000, true);
  events_->emitLocal(created);
  return details;
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::runDetailsWrite(
    KivMessengerRooms* self, async::Alive alive, RoomsCall<proto::RoomDetails> call) {
  auto running = call();
  proto::RoomDetails details = co_await running;
  // The details are returned but not cached, and those of all rooms are dropped, so the next get()
  // asks the server again.
  if (alive) {
    self->dropListCache();
    self->clearDetails();
  }
  co_return details;
}

// ---- creation and settings ---------------------------------------------------------------------

QCoro::Task<proto::RoomDetails> KivMessengerRooms::createDirect(std::int64_t peer) {
  // The slot is copied, so the call does not read rpcs_ again and does not depend on the facade
  // while it runs; the other operations copy theirs too.
  auto slot = rpcs_.createDirect;
  return runCreate(this, lifetime_.watch(), [slot, peer] { return slot(peer); });
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::createGroup(std::vector<std::int64_t> memberIds,
                                                               std::string name) {
  auto slot = rpcs_.createGroup;
  return runCreate(this, lifetime_.watch(), [slot, memberIds, name] {
    // The slot takes the name first and the members second, the reverse of this method. No product
    // is attached to the group.
    return slot(name, memberIds, std::nullopt);
  });
}

QCoro::Task<> KivMessengerRooms::renameRoom(std::int64_t roomId, std::string newName) {
  auto slot = rpcs_.renameRoom;
  return runWrite(this, lifetime_.watch(), [slot, roomId, newName] { return slot(roomId, newName); },
                  true, roomId);
}

QCoro::Task<std::string> KivMessengerRooms::setRoomAvatar(std::int64_t roomId, proto::Bytes bytes,
                                                          std::string mimeType) {
  // The text result needs its own shape; the cache effect is that of a write.
  struct Run {
    // All it uses comes in as parameters, which the coroutine frame keeps. The captures of a
    // coroutine lambda would go with the lambda object, before the request has ended.
    static QCoro::Task<std::string> go(KivMessengerRooms* self, async::Alive alive,
                                       RoomsCall<std::string> call, std::int64_t roomId) {
      auto running = call();
      std::string url = co_await running;
      if (alive) {
        self->dropListCache();
        self->dropDetails(roomId);
      }
      co_return url;
    }
  };
  auto slot = rpcs_.setRoomAvatar;
  return Run::go(this, lifetime_.watch(),
                 [slot, roomId, bytes, mimeType] { return slot(roomId, bytes, mimeType); },
                 roomId);
}

QCoro::Task<> KivMessengerRooms::setRoomCustomName(std::int64_t roomId, std::string customName) {
  SessionLookup lookup = env_.sessionManager;
  auto client = env_.client;
  RoomsCall<void> call = [lookup, client, roomId, customName, slot = rpcs_.setRoomCustomName] {
    // A slot given through attachWithRpcs wins; without one the call goes to the client that is
    // current when an attempt starts, with the same session check and retry.
    if (slot) return slot(roomId, customName);
    return viaCurrentClient<void>(lookup, client,
                                  [roomId, customName](rpc::EndpointMessenger& m) {
                                    return m.setRoomCustomName(roomId, customName);
                                  });
  };
  return runWrite(this, lifetime_.watch(), std::move(call), true, roomId);
}

QCoro::Task<> KivMessengerRooms::setParticipantsHidden(std::int64_t roomId, bool hidden) {
  return rpcs_.setParticipantsHidden(roomId, hidden);
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::setRoomAutoCleanupTtl(
    std::int64_t roomId, std::optional<std::chrono::microseconds> period) {
  if (!saved_)
    return failNow<proto::RoomDetails>(std::make_exception_ptr(async::StateError(kSavedNotWired)));
  std::optional<std::int64_t> ttl;
  // The cast cuts off fractions: 90.9 seconds become 90, and half a second becomes 0. An unset
  // period is passed on unset and is not the same as 0.
  if (period) ttl = std::chrono::duration_cast<std::chrono::seconds>(*period).count();
  auto slot = saved_->setRoomAutoCleanupTtl;
  return runDetailsWrite(this, lifetime_.watch(), [slot, roomId, ttl] { return slot(roomId, ttl); });
}

// ---- membership and moderation -----------------------------------------------------------------

QCoro::Task<> KivMessengerRooms::inviteToRoom(std::int64_t roomId, std::int64_t target) {
  auto slot = rpcs_.inviteToRoom;
  // The `false` leaves the list cache alone; only this room's details are dropped.
  return runWrite(this, lifetime_.watch(), [slot, roomId, target] { return slot(roomId, target); },
                  false, roomId);
}

QCoro::Task<> KivMessengerRooms::kickUser(std::int64_t roomId, std::int64_t target) {
  auto slot = rpcs_.kickUser;
  return runWrite(this, lifetime_.watch(),
                  [slot, roomId, target] { return slot(roomId, target, std::nullopt); }, true,
                  roomId);
}

QCoro::Task<> KivMessengerRooms::banUser(std::int64_t roomId, std::int64_t target) {
  auto slot = rpcs_.banUser;
  return runWrite(this, lifetime_.watch(),
                  [slot, roomId, target] { return slot(roomId, target, std::nullopt); }, true,
                  roomId);
}

QCoro::Task<> KivMessengerRooms::unbanUser(std::int64_t roomId, std::int64_t target) {
  return rpcs_.unbanUser(roomId, target);
}

QCoro::Task<std::vector<proto::RoomParticipant>> KivMessengerRooms::listBannedUsers(
    std::int64_t roomId) {
  return rpcs_.listBannedUsers(roomId);
}

QCoro::Task<> KivMessengerRooms::setRoomMemberRole(proto::RoomMemberRole newRole,
                                                   std::int64_t roomId, std::int64_t target) {
  auto slot = rpcs_.setMemberRole;
  return runWrite(this, lifetime_.watch(),
                  [slot, roomId, target, newRole] { return slot(roomId, target, newRole); }, true,
                  roomId);
}

QCoro::Task<> KivMessengerRooms::setWriteBan(bool banned, std::int64_t roomId, std::int64_t target,
                                             std::optional<std::int64_t> untilSeconds) {
  SessionLookup lookup = env_.sessionManager;
  auto client = env_.client;
  // Values are captured, not references, as the call starts later inside runWrite; the slot, if
  // present, is asked before the current client.
  RoomsCall<void> call = [lookup, client, roomId, target, banned, untilSeconds, slot = rpcs_.setWriteBan] {
    if (slot) return slot(roomId, target, banned, untilSeconds);
    return viaCurrentClient<void>(
        lookup, client, [roomId, target, banned, untilSeconds](rpc::EndpointMessenger& m) {
          return m.setWriteBan(roomId, target, banned, untilSeconds);
        });
  };
  return runWrite(this, lifetime_.watch(), std::move(call), false, roomId);
}

QCoro::Task<std::vector<proto::RoomParticipant>> KivMessengerRooms::searchUsers(std::string query) {
  return rpcs_.searchUsers(std::move(query), kSearchLimit, kTenantKey);
}

QCoro::Task<proto::RoomParticipant> KivMessengerRooms::findUserByEmail(std::string email) {
  return rpcs_.findUserByEmail(std::move(email), kTenantKey);
}

QCoro::Task<std::vector<proto::RoomParticipant>> KivMessengerRooms::listKnownContacts() {
  return rpcs_.listKnownContacts();
}

// ---- archive, pin, mute, read, leave -----------------------------------------------------------

QCoro::Task<> KivMessengerRooms::archiveRoom(std::int64_t roomId) {
  auto slot = rpcs_.archiveRoom;
  // The change runs only after the server has accepted: a failed archive leaves the room where it
  // is in the kept list.
  return runWrite(this, lifetime_.watch(), [slot, roomId] { return slot(roomId); }, true, roomId,
                  false, archiveRoomIn(roomId));
}

QCoro::Task<> KivMessengerRooms::unarchiveRoom(std::int64_t roomId) {
  auto slot = rpcs_.unarchiveRoom;
  // A list without archived rooms lacks the room and its place: it is walked again.
  KivMessengerRooms* self = this;
  // The raw pointer is usable because changes run only from facade methods that have checked the
  // lifetime first. When no list is kept the change is not run, but during a walk it is held and
  // then drops that walk's result.
  LiveChange back = [self, roomId](Summaries& rooms, bool includeArchived) {
    if (!includeArchived) {
      self->dropLive();
      // False tells applyLive to stop here; the list it was editing no longer exists.
      return false;
    }
    auto it = findRoom(rooms, roomId);
    if (it == rooms.end()) return false;
    return replaceRoom(it, [](proto::RoomSummary& room) {
      room.archived = false;
      return true;
    });
  };
  return runWrite(this, lifetime_.watch(), [slot, roomId] { return slot(roomId); }, true, roomId,
                  false, std::move(back));
}

QCoro::Task<> KivMessengerRooms::setRoomPinned(std::int64_t roomId, bool pinned) {
  // The client first, then the session manager; both before any call.
  std::shared_ptr<rpc::Client> client;
  std::shared_ptr<MessengerSessionManager> manager;
  try {
    client = env_.client();
    manager = requireSessionManager();
  } catch (...) {
    // An environment that throws is reported through the task, so callers handle one kind of
    // failure. No request has been made at this point.
    return failNow<void>(std::current_exception());
  }
  // Client and manager are fixed for all attempts here, unlike viaCurrentClient, which reads the
  // client anew for each attempt.
  RoomsCall<void> call = [client, manager, roomId, pinned]() -> QCoro::Task<void> {
    return withAuthRetry<void>(
        [client, roomId, pinned] {
          return pinned ? client->messenger.pinRoom(roomId) : client->messenger.unpinRoom(roomId);
        },
        manager);
  };
  // The device's clock gives the pin time shown for now; the server's own value arrives with the
  // next summary read from it.
  const proto::Timestamp at = proto::Timestamp::fromMillisUtc(scheduler_->systemMillis());
  return runWrite(this, lifetime_.watch(), std::move(call), true, roomId, false,
                  editRoom(roomId, [pinned, at](proto::RoomSummary& room) {
                    // Already in the wanted state: nothing changes, and a room that was pinned
                    // before keeps its earlier time.
                    if (pinned == room.pinnedAt.has_value()) return false;
                    room.pinnedAt = pinned ? std::optional(at) : std::nullopt;
                    return true;
                  }));
}

QCoro::Task<> KivMessengerRooms::muteRoom(std::int64_t roomId, proto::Timestamp mutedUntil) {
  auto slot = rpcs_.muteRoom;
  proto::Timestamp until = mutedUntil.toUtc();
  // The end is sent as a point in time in UTC, and the slot's other form, a duration in seconds,
  // stays unset. The kept list only learns that the room is muted, not until when.
  return runWrite(this, lifetime_.watch(),
                  [slot, roomId, until] { return slot(roomId, until, std::nullopt); }, true,
                  roomId, false, setMuted(roomId, true));
}

QCoro::Task<> KivMessengerRooms::unmuteRoom(std::int64_t roomId) {
  auto slot = rpcs_.unmuteRoom;
  return runWrite(this, lifetime_.watch(), [slot, roomId] { return slot(roomId); }, true, roomId,
                  false, setMuted(roomId, false));
}

QCoro::Task<> KivMessengerRooms::markRoomRead(std::int64_t roomId) {
  std::shared_ptr<rpc::Client> client;
  std::shared_ptr<MessengerSessionManager> manager;
  // Checked before the coroutine starts; a failure here comes back as a failed task and no message
  // is looked up.
  try {
    client = env_.client();
    manager = requireSessionManager();
  } catch (...) {
    return failNow<void>(std::current_exception());
  }
  return runMarkRoomRead(this, lifetime_.watch(), std::move(client), std::move(manager), roomId);
}

QCoro::Task<> KivMessengerRooms::runMarkRoomRead(KivMessengerRooms* self, async::Alive alive,
                                                 std::shared_ptr<rpc::Client> client,
                                                 std::shared_ptr<MessengerSessionManager> manager,
                                                 std::int64_t roomId) {
  // Marking needs the id of a message event, so a page of one message is fetched first to get it.
  auto listing = withAuthRetry<proto::MessengerMessageListPage>(
      [client, roomId] { return client->messenger.listMessages(roomId, std::nullopt, 1); }, manager);
  proto::MessengerMessageListPage page = co_await listing;
  // A room without messages has nothing to mark: the second request is skipped and the caches are
  // left alone.
  if (page.messages.empty()) co_return;
  const std::string eventId = page.messages.front().matrixEventId;
  auto marking = withAuthRetry<bool>(
      [client, roomId, eventId] { return client->messenger.markRead(roomId, eventId, std::nullopt); },
      manager);
  co_await marking;
  if (!alive) co_return;
  self->dropListCache();
  // Unlike the runWrite operations this passes the room id, so a room the list does not hold costs
  // no copy of the rows. During a walk the change is held all the same.
  self->changeLive(editRoom(roomId,
                            [](proto::RoomSummary& room) {
                              if (room.unreadCount == 0) return false;
                              room.unreadCount = 0;
                              return true;
                            }),
                   roomId);
}

QCoro::Task<> KivMessengerRooms::leaveRoom(std::int64_t roomId) {
  auto slot = rpcs_.leaveRoom;
  // The room is removed as soon as the server has agreed. When the membership event follows, the
  // room is no longer held and that second removal does nothing.
  return runWrite(this, lifetime_.watch(), [slot, roomId] { return slot(roomId); }, true, roomId,
                  false, removeRoom(roomId));
}

QCoro::Task<> KivMessengerRooms::dismissRoom(std::int64_t roomId) {
  RoomsCall<void> call =
      roomCallViaCurrentClient(env_.sessionManager, env_.client, roomId, &rpc::EndpointMessenger::dismissRoom);
  // The mark is set here and cleared by onMessageCreated, so the next message in the room's main
  // timeline ends the dismissal.
  return runWrite(this, lifetime_.watch(), std::move(call), true, roomId, false,
                  editRoom(roomId, [](proto::RoomSummary& room) {
                    room.dismissedUntilMessage = true;
                    return true;
                  }));
}

QCoro::Task<> KivMessengerRooms::dissolveRoom(std::int64_t roomId) {
  auto slot = rpcs_.dissolveRoom;
  return runWrite(this, lifetime_.watch(), [slot, roomId] { return slot(roomId); }, true, roomId);
}

// ---- folders ---------------------------------------------------------------------------------

QCoro::Task<std::vector<proto::ChatFolderView>> KivMessengerRooms::listChatFolders(bool force) {
  return runListFolders(this, lifetime_.watch(), force);
}

QCoro::Task<std::vector<proto::ChatFolderView>> KivMessengerRooms::runListFolders(
    KivMessengerRooms* self, async::Alive alive, bool force) {
  std::vector<proto::ChatFolderView> folders;
  // No folder slots is not an error for reading, while the changes below fail with one.
  if (!self->folders_) co_return folders;
  // `force` skips only this look at the cache; the fresh answer is still stored for later calls.
  // An entry exactly kCacheAge old is read again.
  if (!force && self->folderCache_ && self->now() - self->folderCache_->fetchedAt < kCacheAge) {
    folders = self->folderCache_->folders;
    co_return folders;
  }
  // Taken before the request starts, so that a change made while the answer is on its way makes
  // this turn outdated.
  const auto turn = self->folderReads_.take();
  auto call = self->folders_->list();
  auto got = co_await call;
  folders = std::move(got);
  // A list asked before a folder change, or before a later list, is not kept.
  if (alive && turn.current()) self->folderCache_ = FolderCache{folders, self->now()};
  co_return folders;
}

QCoro::Task<> KivMessengerRooms::runFolderWrite(KivMessengerRooms* self, async::Alive alive,
                                                RoomsCall<void> call) {
  auto running = call();
  co_await running;
  // Reached only if the change succeeded; a failed one leaves the cached folders in use.
  if (alive) self->invalidateChatFolders();
}

QCoro::Task<proto::ChatFolderView> KivMessengerRooms::createChatFolder(std::string name) {
  // Checked before the slot is copied, as `folders_` is empty until wireChatFolders has run.
  if (!folders_)
    return failNow<proto::ChatFolderView>(
        std::make_exception_ptr(async::StateError(kFoldersNotWired)));
  auto slot = folders_->create;
  return callThenInvalidateFolders<proto::ChatFolderView>(
      lifetime_.watch(), [this] { invalidateChatFolders(); }, [slot, name] { return slot(name); });
}

QCoro::Task<proto::ChatFolderView> KivMessengerRooms::renameChatFolder(std::int64_t folderId,
                                                                       std::string name) {
  if (!folders_)
    return failNow<proto::ChatFolderView>(
        std::make_exception_ptr(async::StateError(kFoldersNotWired)));
  auto slot = folders_->rename;
  return callThenInvalidateFolders<proto::ChatFolderView>(
      lifetime_.watch(), [this] { invalidateChatFolders(); },
      [slot, folderId, name] { return slot(folderId, name); });
}

QCoro::Task<> KivMessengerRooms::deleteChatFolder(std::int64_t folderId) {
  if (!folders_)
    return failNow<void>(std::make_exception_ptr(async::StateError(kFoldersNotWired)));
  auto slot = folders_->remove;
  return runFolderWrite(this, lifetime_.watch(), [slot, folderId] { return slot(folderId); });
}

QCoro::Task<> KivMessengerRooms::setRoomInChatFolder(std::int64_t folderId, bool inFolder,
                                                     std::int64_t roomId) {
  if (!folders_)
    return failNow<void>(std::make_exception_ptr(async::StateError(kFoldersNotWired)));
  auto slot = folders_->setRoomInFolder;
  return runFolderWrite(this, lifetime_.watch(),
                        [slot, folderId, inFolder, roomId] { return slot(folderId, inFolder, roomId); });
}

void KivMessengerRooms::invalidateChatFolders() {
  folderCache_.reset();
  // Clearing the cache is not enough: a read already under way would put its older folders back,
  // so its turn is ended too.
  folderReads_.supersede();
}

// ---- saved chats, support, products -----------------------------------------------------------

QCoro::Task<proto::RoomDetails> KivMessengerRooms::getOrCreateSelfRoom() {
  if (!saved_)
    return failNow<proto::RoomDetails>(std::make_exception_ptr(async::StateError(kSavedNotWired)));
  auto slot = saved_->getOrCreateSelfRoom;
  // Uses the path that drops the caches without announcing a room; openSupportChat, in contrast,
  // goes through runCreate and emits roomCreated.
  return runDetailsWrite(this, lifetime_.watch(), [slot] { return slot(); });
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::createSavedChat(std::string name) {
  if (!saved_)
    return failNow<proto::RoomDetails>(std::make_exception_ptr(async::StateError(kSavedNotWired)));
  auto slot = saved_->createSavedChat;
  return runDetailsWrite(this, lifetime_.watch(), [slot, name] { return slot(name); });
}

QCoro::Task<proto::RoomDetails> KivMessengerRooms::openSupportChat(std::string contextId) {
  auto slot = rpcs_.openSupportChat;
  // The product key is fixed; only the context differs between calls.
  return runCreate(this, lifetime_.watch(),
                   [slot, contextId] { return slot(kSupportProductKey, contextId); });
}

QCoro::Task<> KivMessengerRooms::releaseSupportOperator(std::int64_t roomId) {
  RoomsCall<void> call = roomCallViaCurrentClient(env_.sessionManager, env_.client, roomId,
                                                  &rpc::EndpointMessenger::releaseSupportOperator);
  return runWrite(this, lifetime_.watch(), std::move(call), true, roomId, false,
                  editRoom(roomId, [](proto::RoomSummary& room) {
                    // The three marks belong to the same request for an operator, so they are
                    // cleared together. The change returns true even if none was set, which costs
                    // one extra tick.
                    room.supportOperatorRequestedAt.reset();
                    room.supportOperatorRequestReason.reset();
                    room.supportAwaitingSince.reset();
                    return true;
                  }));
}

QCoro::Task<std::vector<proto::Product>> KivMessengerRooms::availableProducts() {
  return rpcs_.getAvailableProducts();
}

}  // namespace kiv::messenger
