/*
 * Carries contact requests, relations, profiles, labels, trust tokens and contact shares from
 * callers to the slots of Rpc. attach fills the slots with session requests and passes them to
 * withRpc, which refuses an empty one. Methods that do more than forward a call run as static
 * coroutines holding Shared, so the state outlives the object while they wait. Accepting or
 * declining a request reads the incoming list again, which updates the count, and accepting also
 * invalidates the rooms. The two label lists are cached and age separately; creating, renaming or
 * deleting a label empties both.
 */
#include "contacts/kiv_messenger_contacts.h"

#include <stdexcept>
#include <type_traits>

#include "async/errors.h"
#include "client/client.h"
#include "runtime/session_request.h"
#include "session/messenger_session_manager.h"

namespace kiv::messenger {

namespace {

using SessionLookup = SessionManagerLookup;

// Text of the StateError that accept throws when the environment has no rooms lookup or the lookup
// returns null.
const char* const kRoomsMissing =
    "KivMessengerRooms отсутствует. KivMessenger.init() не вызван или dispose() уже отработал.";

// A share needs no more than the server's yes.
QCoro::Task<void> discardMessage(QCoro::Task<proto::MessengerMessage> sending) {
  // Only the message is dropped. A failed send still throws here and so reaches whoever awaits the
  // share.
  co_await std::move(sending);
}

// Turns an empty slot into an error at construction instead of at its first call. For an empty
// accept the text reads "KivMessengerContacts.withRpc: accept is missing".
template <class F>
void requireSlot(const F& slot, const char* name) {
  if (!slot) throw std::invalid_argument(std::string("KivMessengerContacts.withRpc: ") + name +
                                         " is missing");
}

}  // namespace

// Microseconds of wall time, used to tell share transaction ids apart. An environment that
// supplies wallMicros replaces the system clock, which makes the ids predictable.
std::int64_t KivMessengerContacts::Shared::nowMicros() const {
  if (env.wallMicros) return env.wallMicros();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Does not check the slots; withRpc does that before it comes here. The scheduler is filled in
// when absent, so cachedList can dereference it without a test.
KivMessengerContacts::KivMessengerContacts(Rpc rpc, Environment environment)
    : shared_(std::make_shared<Shared>()) {
  shared_->rpc = std::move(rpc);
  shared_->env = std::move(environment);
  if (!shared_->env.scheduler) shared_->env.scheduler = &async::Scheduler::real();
}

// Running coroutines may hold Shared beyond this point, so the count is disposed here and does not
// wait for the last of them to finish.
KivMessengerContacts::~KivMessengerContacts() { shared_->count.dispose(); }

// Each slot holds its own copy of the client pointer and of the session lookup and none refers to
// a KivMessengerContacts, so slots stay callable for as long as Shared lives. The inner lambdas
// pass their captures on without moving from them, so a repeated call sends the same arguments.
std::unique_ptr<KivMessengerContacts> KivMessengerContacts::attach(
    std::shared_ptr<rpc::Client> client, SessionLookup sm, Environment environment) {
  using namespace proto;
  Rpc r;
  r.listIncoming = [client, sm] {
    return sessionRequestWith<std::vector<ContactRequestView>>(
        sm, [client] { return client->messenger.listIncomingContactRequests(); });
  };
  r.accept = [client, sm](std::int64_t id) {
    return sessionRequestWith<RoomDetails>(
        sm, [client, id] { return client->messenger.acceptContactRequest(id); });
  };
  r.decline = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm,
                              [client, id] { return client->messenger.declineContactRequest(id); });
  };
  r.sendRequest = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm,
                              [client, id] { return client->messenger.sendContactRequest(id); });
  };
  r.addContact = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm, [client, id] { return client->messenger.addContact(id); });
  };
  r.relation = [client, sm](std::int64_t id) {
    return sessionRequestWith<ContactRelation>(
        sm, [client, id] { return client->messenger.getContactRelation(id); });
  };
  r.block = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm, [client, id] { return client->messenger.blockUser(id); });
  };
  r.unblock = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm, [client, id] { return client->messenger.unblockUser(id); });
  };
  r.getProfile = [client, sm](std::int64_t id) {
    return sessionRequestWith<ContactProfileView>(
        sm, [client, id] { return client->messenger.getContactProfile(id); });
  };
  r.setMeta = [client, sm](std::int64_t id, std::optional<std::string> name,
                           std::optional<std::string> note) {
    // The wire takes text only: "none" clears the field as the empty text.
    return sessionRequestWith<ContactProfileView>(sm, [client, id, name, note] {
      return client->messenger.setContactMeta(id, name.value_or(std::string()),
                                              note.value_or(std::string()));
    });
  };
  r.listLabels = [client, sm] {
    return sessionRequestWith<std::vector<ContactLabel>>(
        sm, [client] { return client->messenger.listContactLabels(); });
  };
  r.listAssignments = [client, sm] {
    return sessionRequestWith<std::vector<ContactLabelAssignment>>(
        sm, [client] { return client->messenger.listContactLabelAssignments(); });
  };
  r.createLabel = [client, sm](std::string name) {
    return sessionRequestWith<ContactLabel>(
        sm, [client, name] { return client->messenger.createContactLabel(name); });
  };
  r.renameLabel = [client, sm](std::int64_t id, std::string name) {
    return sessionRequestWith<ContactLabel>(
        sm, [client, id, name] { return client->messenger.renameContactLabel(id, name); });
  };
  r.deleteLabel = [client, sm](std::int64_t id) {
    return sessionRequestWith<void>(sm,
                              [client, id] { return client->messenger.deleteContactLabel(id); });
  };
  r.setLabelAssigned = [client, sm](std::int64_t labelId, std::int64_t contactId, bool assigned) {
    return sessionRequestWith<void>(sm, [client, labelId, contactId, assigned] {
      return client->messenger.setContactLabelAssigned(labelId, contactId, assigned);
    });
  };
  r.issueTrustToken = [client, sm](TrustTokenKind kind) {
    return sessionRequestWith<TrustTokenIssued>(
        sm, [client, kind] { return client->messenger.issueTrustToken(kind); });
  };
  r.redeemTrustToken = [client, sm](std::string token) {
    return sessionRequestWith<std::optional<TrustRedeemResult>>(
        sm, [client, token] { return client->messenger.redeemTrustToken(token); });
  };
  r.confirmNearby = [client, sm](std::int64_t id) {
    return sessionRequestWith<NearbyConfirmResult>(
        sm, [client, id] { return client->messenger.confirmNearby(id); });
  };
  r.sendShare = [client, sm](std::int64_t roomId, std::string msgType, std::string txn,
                             std::optional<std::int64_t> contact, std::optional<Ids> list,
                             std::optional<std::string> label) {
    // This lambda is not a coroutine itself: it starts the send and returns the task of
    // discardMessage, which owns the pending send as its parameter. Awaiting inside the lambda
    // would tie the captures to the lambda object's lifetime across the wait.
    CallFn<void> send = [client, roomId, msgType, txn, contact, list,
                         label]() -> QCoro::Task<void> {
      // The arguments go by position. The text is empty, nine empty optionals stand between txn
      // and contact, and one more stands between contact and list. Moving a value by one place
      // could still compile and fill another field.
      auto sending = client->messenger.sendMessage(
          roomId, std::string(), msgType, txn, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          contact, std::nullopt, list, label);
      return discardMessage(std::move(sending));
    };
    return sessionRequestWith<void>(sm, std::move(send));
  };
  return withRpc(std::move(r), std::move(environment));
}

// The slots are tested in order and the first empty one throws std::invalid_argument, so no object
// is built from an incomplete Rpc. A new slot needs its own line here.
std::unique_ptr<KivMessengerContacts> KivMessengerContacts::withRpc(Rpc r, Environment environment) {
  requireSlot(r.listIncoming, "listIncoming");
  requireSlot(r.accept, "accept");
  requireSlot(r.decline, "decline");
  requireSlot(r.sendRequest, "sendRequest");
  requireSlot(r.addContact, "addContact");
  requireSlot(r.relation, "relation");
  requireSlot(r.block, "block");
  requireSlot(r.unblock, "unblock");
  requireSlot(r.getProfile, "getProfile");
  requireSlot(r.setMeta, "setMeta");
  requireSlot(r.listLabels, "listLabels");
  requireSlot(r.listAssignments, "listAssignments");
  requireSlot(r.createLabel, "createLabel");
  requireSlot(r.renameLabel, "renameLabel");
  requireSlot(r.deleteLabel, "deleteLabel");
  requireSlot(r.setLabelAssigned, "setLabelAssigned");
  requireSlot(r.issueTrustToken, "issueTrustToken");
  requireSlot(r.redeemTrustToken, "redeemTrustToken");
  requireSlot(r.confirmNearby, "confirmNearby");
  requireSlot(r.sendShare, "sendShare");
  return std::unique_ptr<KivMessengerContacts>(
      new KivMessengerContacts(std::move(r), std::move(environment)));
}

QCoro::Task<std::vector<proto::ContactRequestView>> KivMessengerContacts::listIncomingRequests() {
  return list(shared_);
}

QCoro::Task<> KivMessengerContacts::refreshIncomingRequests() { return refresh(shared_); }

QCoro::Task<std::vector<proto::ContactRequestView>> KivMessengerContacts::list(
    std::shared_ptr<Shared> shared) {
  // Taken before the request goes out, so that after the wait the turn can tell whether this read
  // may still set the count.
  const auto turn = shared->countReads.take();
  auto call = shared->rpc.listIncoming();
  std::vector<proto::ContactRequestView> requests = co_await std::move(call);
  const int count = static_cast<int>(requests.size());
  // The count is set only if the turn is still current and the number differs: with the count at
  // 3, a list of 3 sets nothing and a list of 2 sets 2. The caller gets its list in either case.
  if (turn.current() && shared->count.value() != count) shared->count.set(count);
  co_return requests;
}

// Runs list for its effect on the count and swallows its failures. accept and decline rely on
// this: once the server has agreed, a failed read of the list does not turn their success into an
// error.
QCoro::Task<> KivMessengerContacts::refresh(std::shared_ptr<Shared> shared) {
  try {
    auto listing = list(shared);
    co_await std::move(listing);
  } catch (...) {
    // The count keeps its last value; the badge is a hint, not a promise.
  }
}

QCoro::Task<proto::RoomDetails> KivMessengerContacts::acceptContactRequest(std::int64_t requestId) {
  return accept(shared_, requestId);
}

// The order matters: the server's yes comes first, then the count, then the rooms. If the server
// refuses, the exception leaves at the first wait, with neither the count nor the rooms touched.
QCoro::Task<proto::RoomDetails> KivMessengerContacts::accept(std::shared_ptr<Shared> shared,
                                                             std::int64_t id) {
  auto accepting = shared->rpc.accept(id);
  proto::RoomDetails room = co_await std::move(accepting);
  auto refreshing = refresh(shared);
  co_await std::move(refreshing);
  // Looked up after both waits, so no raw rooms pointer is held while the coroutine is suspended.
  KivMessengerRooms* rooms = shared->env.rooms ? shared->env.rooms() : nullptr;
  if (!rooms) throw async::StateError(kRoomsMissing);
  rooms->invalidate();
  co_return room;
}

QCoro::Task<> KivMessengerContacts::declineContactRequest(std::int64_t requestId) {
  return decline(shared_, requestId);
}

QCoro::Task<> KivMessengerContacts::decline(std::shared_ptr<Shared> shared, std::int64_t id) {
  auto declining = shared->rpc.decline(id);
  // A failure ends the call here, before the list is read again.
  co_await std::move(declining);
  auto refreshing = refresh(shared);
  co_await std::move(refreshing);
}

QCoro::Task<> KivMessengerContacts::sendContactRequest(std::int64_t userId) {
  return shared_->rpc.sendRequest(userId);
}

QCoro::Task<> KivMessengerContacts::addContact(std::int64_t userId) {
  return shared_->rpc.addContact(userId);
}

QCoro::Task<proto::ContactRelation> KivMessengerContacts::relation(std::int64_t userId) {
  return shared_->rpc.relation(userId);
}

QCoro::Task<> KivMessengerContacts::blockUser(std::int64_t userId) {
  return shared_->rpc.block(userId);
}

QCoro::Task<> KivMessengerContacts::unblockUser(std::int64_t userId) {
  return shared_->rpc.unblock(userId);
}

QCoro::Task<proto::ContactProfileView> KivMessengerContacts::getProfile(std::int64_t userId) {
  return shared_->rpc.getProfile(userId);
}

QCoro::Task<proto::ContactProfileView> KivMessengerContacts::setMeta(
    std::int64_t userId, std::optional<std::string> customName, std::optional<std::string> note) {
  return shared_->rpc.setMeta(userId, std::move(customName), std::move(note));
}

// One body for both label lists: the member pointers choose which cache in Shared to use and which
// slot refills it. Callers that arrive before the first answer each send their own request, and
// the answer that comes last stays in the cache.
template <class T>
QCoro::Task<std::vector<T>> KivMessengerContacts::cachedList(std::shared_ptr<Shared> shared,
                                                             Cached<T> Shared::*cache,
                                                             Op<std::vector<T>> Rpc::*call) {
  async::Scheduler& clock = *shared->env.scheduler;
  {
    const Cached<T>& c = (*shared).*cache;
    // An empty list counts as cached too, since the test asks whether a list is present, not
    // whether it has items. At exactly kLabelCacheAge the list is fetched again.
    if (c.list && clock.now() - c.at < kLabelCacheAge) co_return *c.list;
  }
  auto fetching = ((shared->rpc).*call)();
  std::vector<T> fresh = co_await std::move(fetching);
  Cached<T>& c = (*shared).*cache;
  c.list = fresh;
  // The age runs from the arrival of the answer. A failed fetch throws earlier and leaves the old
  // entry and its time as they were.
  c.at = clock.now();
  co_return fresh;
}

QCoro::Task<std::vector<proto::ContactLabel>> KivMessengerContacts::listLabels() {
  return cachedList(shared_, &Shared::labels, &Rpc::listLabels);
}

QCoro::Task<std::vector<proto::ContactLabelAssignment>>
KivMessengerContacts::listLabelAssignments() {
  return cachedList(shared_, &Shared::assignments, &Rpc::listAssignments);
}

// Awaits a call its caller has already made through a slot, then empties both label caches, so the
// next listing asks the server. If the call fails, the exception passes through and the caches
// stay. The void case has its own branch because a void result cannot be held in a variable while
// the caches are emptied.
template <class T>
QCoro::Task<T> KivMessengerContacts::thenInvalidate(std::shared_ptr<Shared> shared,
                                                    QCoro::Task<T> call) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(call);
    shared->labels = {};
    shared->assignments = {};
  } else {
    T value = co_await std::move(call);
    shared->labels = {};
    shared->assignments = {};
    co_return value;
  }
}

QCoro::Task<proto::ContactLabel> KivMessengerContacts::createLabel(std::string name) {
  return thenInvalidate(shared_, shared_->rpc.createLabel(std::move(name)));
}

QCoro::Task<proto::ContactLabel> KivMessengerContacts::renameLabel(std::int64_t labelId,
                                                                   std::string name) {
  return thenInvalidate(shared_, shared_->rpc.renameLabel(labelId, std::move(name)));
}

QCoro::Task<> KivMessengerContacts::deleteLabel(std::int64_t labelId) {
  return thenInvalidate(shared_, shared_->rpc.deleteLabel(labelId));
}

QCoro::Task<> KivMessengerContacts::setLabelAssigned(bool assigned, std::int64_t contactUserId,
                                                     std::int64_t labelId) {
  // The slot takes the label first and the flag last, the reverse of this method. Both ids are
  // 64-bit integers, so the compiler would not notice a swap.
  return shared_->rpc.setLabelAssigned(labelId, contactUserId, assigned);
}

void KivMessengerContacts::invalidateLabels() {
  shared_->labels = {};
  shared_->assignments = {};
}

QCoro::Task<proto::TrustTokenIssued> KivMessengerContacts::issueTrustToken(
    proto::TrustTokenKind kind) {
  return shared_->rpc.issueTrustToken(kind);
}

QCoro::Task<std::optional<proto::TrustRedeemResult>> KivMessengerContacts::redeemTrustToken(
    std::string token) {
  return shared_->rpc.redeemTrustToken(std::move(token));
}

QCoro::Task<proto::NearbyConfirmResult> KivMessengerContacts::confirmNearby(
    std::int64_t peerUserId) {
  return shared_->rpc.confirmNearby(peerUserId);
}

// The transaction id joins contact, room and time: contact 7 sent to room 42 at microsecond 1000
// gives "share-7-42-1000". The time makes sharing the same contact there again a new transaction.
QCoro::Task<> KivMessengerContacts::shareContact(std::int64_t contactUserId, std::int64_t roomId) {
  std::string txn = "share-" + std::to_string(contactUserId) + "-" + std::to_string(roomId) + "-" +
                    std::to_string(shared_->nowMicros());
  return shared_->rpc.sendShare(roomId, "kiv.contact_card", std::move(txn), contactUserId,
                                std::nullopt, std::nullopt);
}

QCoro::Task<> KivMessengerContacts::shareContactList(Ids userIds, std::optional<std::string> label,
                                                     std::int64_t roomId) {
  // The id names neither the users nor the label, so two lists sent to one room differ only by the
  // time.
  std::string txn =
      "share-list-" + std::to_string(roomId) + "-" + std::to_string(shared_->nowMicros());
  return shared_->rpc.sendShare(roomId, "kiv.contact_list", std::move(txn), std::nullopt,
                                std::move(userIds), std::move(label));
}

// The function holds Shared rather than this object, so it may be kept and called after the object
// is destroyed. Its signature fits the AddContact parameter of ContactSync::sync.
std::function<QCoro::Task<>(std::int64_t)> KivMessengerContacts::contactAdder() const {
  std::shared_ptr<Shared> shared = shared_;
  return [shared](std::int64_t id) { return shared->rpc.addContact(id); };
}

}  // namespace kiv::messenger
