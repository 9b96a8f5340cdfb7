/*
 * Keeps the message list of one room, or of one thread in it, in step with the server, the local
 * cache, the outbox and the user's own sends. The first load may show cached messages, then the
 * server's newest page; live messages arriving meanwhile wait in a buffer and are merged into it.
 * A send puts a local bubble at the front at once, and the server's answer or its live echo later
 * takes its place, matched by transaction id. The list runs newest first. Longer work runs in
 * static coroutines that hold a weak pointer and look again after a wait whether the controller
 * still lives.
 */
#include "messages/messages_controller.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <QHash>

#include "async/detach.h"
#include "async/errors.h"
#include "async/timeout.h"
#include "cache/messenger_cache_store.h"
#include "client/rpc_errors.h"
#include "errors/diagnostics.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/content_records.h"
#include "messages/crm_room_controller.h"
#include "messages/matrix_ids.h"
#include "messages/messages_rpc.h"
#include "outbox/outbox_item.h"
#include "outbox/outbox_sender.h"
#include "protocol/protocol_exception.h"

namespace kiv::messenger {

namespace {

std::optional<std::string> stdText(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

std::optional<QString> qText(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return QString::fromStdString(*s);
}

// A bubble the server has not confirmed. An incoming message with the same transaction id may take
// its place; a message already sent is matched by its event id instead.
bool isLocal(const ChatMessage& m) {
  return m.status() == ChatMessageStatus::pending || m.status() == ChatMessageStatus::failed;
}

// Each call looks the sender up through the handle: once its session has ended the call fails
// with the handle's state error (inside the task, so a detached call cannot throw at its caller).
class OutboxSenderAdapter final : public MessagesOutbox {
 public:
  explicit OutboxSenderAdapter(SessionBound<OutboxSender> sender) : sender_(std::move(sender)) {}
  QCoro::Task<> enqueueText(QString body, QString clientTxnId, std::int64_t roomId,
                            OutboxTextOptions options) override {
    // The static helper takes the handle and the arguments by value into its own coroutine frame,
    // so a waiting task does not depend on this adapter still being there.
    return enqueueOn(sender_, std::move(body), std::move(clientTxnId), roomId, std::move(options));
  }
  QCoro::Task<> retry(QString clientTxnId) override { return retryOn(sender_, std::move(clientTxnId)); }
  QCoro::Task<> discard(QString clientTxnId) override {
    return discardOn(sender_, std::move(clientTxnId));
  }

 private:
  static QCoro::Task<> enqueueOn(SessionBound<OutboxSender> sender, QString body, QString clientTxnId,
                                 std::int64_t roomId, OutboxTextOptions options) {
    auto queuing = sender->enqueueText(std::move(body), std::move(clientTxnId), roomId, std::move(options));
    co_await queuing;
  }
  static QCoro::Task<> retryOn(SessionBound<OutboxSender> sender, QString clientTxnId) {
    auto retrying = sender->retry(std::move(clientTxnId));
    co_await retrying;
  }
  static QCoro::Task<> discardOn(SessionBound<OutboxSender> sender, QString clientTxnId) {
    auto discarding = sender->discard(std::move(clientTxnId));
    co_await discarding;
  }

  SessionBound<OutboxSender> sender_;
};

// Reads the file of a queued row through the outbox sender's reader, which gets the folder along
// with the path. An exception and a null result both become none, so the row can still be shown,
// only without its picture.
QCoro::Task<std::optional<QByteArray>> readInsideFolder(QString path, QString directory) {
  std::shared_ptr<const proto::Bytes> bytes;
  try {
    auto reading = OutboxSender::readAttachmentFile(path, directory);
    auto got = co_await reading;
    bytes = std::move(got);
  } catch (...) {
    bytes.reset();
  }
  if (!bytes) co_return std::nullopt;
  // This constructor copies the bytes, so the shared buffer may go as soon as the coroutine ends.
  QByteArray out(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  co_return out;
}

}  // namespace

std::shared_ptr<MessagesOutbox> MessagesOutbox::over(SessionBound<OutboxSender> sender) {
  return std::make_shared<OutboxSenderAdapter>(std::move(sender));
}

// ---------------------------------------------------------------------------------------------
// Lookups by transaction id and event id into the shown list, kept beside it so a live event
// costs neither a scan nor a copy of the list. Items carry ranks: the item at position p has
// rank top - p, so inserting at the front and replacing in place keep every other rank. The
// index describes one revision of the published state; any other change of the list simply
// makes it rebuild on its next use.
class MessagesController::ListIndex {
 public:
  bool describes(std::uint64_t revision) const { return valid_ && revision_ == revision; }
  // For three messages top_ is 2 and the ranks from the front are 2, 1, 0. A message then inserted
  // at the front gets rank 3, and the one that had position 0 is found at 3 - 2 = 1 without
  // touching its entry. The walk goes from the back to the front, so an event id listed twice ends
  // up pointing at the item nearer the front.
  void rebuild(const QList<ChatMessage>& list, std::uint64_t revision) {
    byTxn_.clear();
    byEvent_.clear();
    size_ = list.size();
    top_ = size_ - 1;
    for (qsizetype p = size_ - 1; p >= 0; --p) add(list[p], top_ - p);
    revision_ = revision;
    valid_ = true;
  }
  // The state now published holds the list the index was kept in step with.
  void bind(std::uint64_t revision) { revision_ = revision; }
  void invalidate() { valid_ = false; }

  // Finds the frontmost pending or failed item with this transaction id. Several items may carry
  // the same id, so each rank is turned back into a position and checked against the list; one
  // that is already sent is no match, which lets a second copy of the same message fall through to
  // the event id check.
  std::optional<qsizetype> localByTxn(const QList<ChatMessage>& list, const QString& txn) const {
    auto it = byTxn_.constFind(txn);
    if (it == byTxn_.cend()) return std::nullopt;
    std::optional<qsizetype> best;
    for (qint64 rank : *it) {
      const qsizetype p = top_ - rank;
      if (p >= 0 && p < list.size() && isLocal(list[p]) && (!best || p < *best)) best = p;
    }
    return best;
  }
  // Turns the rank into a position without looking at the list, so the index must be in step with
  // it: callers go through indexedList or editShownList first.
  std::optional<qsizetype> byEvent(const QString& eventId) const {
    auto it = byEvent_.constFind(eventId);
    if (it == byEvent_.cend()) return std::nullopt;
    return top_ - *it;
  }

  void insertedFront(const ChatMessage& m) {
    ++top_;
    ++size_;
    add(m, top_);
  }
  // Needs the item as it was, since its old ids are the ones to take out of the maps. A bubble
  // replaced by its server message usually gains an event id here.
  void replaced(qsizetype pos, const ChatMessage& before, const ChatMessage& after) {
    const qint64 rank = top_ - pos;
    remove(before, rank);
    add(after, rank);
  }

 private:
  void add(const ChatMessage& m, qint64 rank) {
    if (m.clientTxnId()) byTxn_[*m.clientTxnId()].push_back(rank);
    if (m.matrixEventId()) byEvent_.insert(*m.matrixEventId(), rank);
  }
  void remove(const ChatMessage& m, qint64 rank) {
    if (m.clientTxnId()) {
      auto it = byTxn_.find(*m.clientTxnId());
      if (it != byTxn_.end()) {
        it->removeAll(rank);
        if (it->isEmpty()) byTxn_.erase(it);
      }
    }
    if (m.matrixEventId()) {
      auto it = byEvent_.find(*m.matrixEventId());
      // A later item may have taken over this event id, so the entry goes only while it still
      // points at this rank.
      if (it != byEvent_.end() && *it == rank) byEvent_.erase(it);
    }
  }

  QHash<QString, QList<qint64>> byTxn_;
  QHash<QString, qint64> byEvent_;
  // Rank of the item at the front; -1 for an empty list, so the first insert gets rank 0.
  qint64 top_ = -1;
  qsizetype size_ = 0;
  std::uint64_t revision_ = 0;
  bool valid_ = false;
};

// A queued item together with its picture bytes. The bytes are read before the mirroring starts,
// so syncOutbox can change the list in one go without waiting.
struct MessagesController::OutboxRow {
  OutboxItem item;
  std::optional<QByteArray> imageBytes;
};

// ---------------------------------------------------------------------------------------------

std::optional<QString> readBoundaryOf(const QList<ChatMessage>& messages,
                                      std::optional<std::int64_t> unreadCount) {
  // The list is newest first, so with 3 unread messages the oldest of them stands at index 2. A
  // count larger than the list is cut down to it: 50 unread with 30 loaded gives index 29, the
  // oldest loaded message. The result is also none when the message found there has no event id,
  // as a local bubble.
  if (!unreadCount || *unreadCount <= 0 || messages.isEmpty()) return std::nullopt;
  const qsizetype at = std::min<qsizetype>(*unreadCount, messages.size()) - 1;
  return messages[at].matrixEventId();
}

// Two 64-bit draws fill 16 bytes, written as 32 lower-case hex digits. Hyphens before bytes 4, 6,
// 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
QString newClientTxnId() {
  // One generator per thread, seeded once from 128 bits of system entropy: ids drawn in the
  // same clock tick by differently seeded generators could repeat.
  static thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::array<std::uint8_t, 16> bytes{};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = generator();
    for (int i = 0; i < 8; ++i) {
      bytes[static_cast<std::size_t>(half * 8 + i)] = static_cast<std::uint8_t>(v & 0xff);
      v >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  QString out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.append(QLatin1Char('-'));
    out.append(QLatin1Char(kHex[bytes[i] >> 4]));
    out.append(QLatin1Char(kHex[bytes[i] & 0x0f]));
  }
  return out;
}


// ---------------------------------------------------------------------------------------------

MessagesController::MessagesController(Args args, QObject* parent)
    : QObject(parent),
      crmRoom_(std::make_unique<CrmRoomController>()),
      roomId_(args.roomId),
      rpc_(std::move(args.rpc)),
      events_(std::move(args.events)),
      myMatrixUserId_(std::move(args.myMatrixUserId)),
      myMessengerUserId_(args.myMessengerUserId),
      threadRootEventId_(std::move(args.threadRootEventId)),
      cache_(args.cache),
      outbox_(std::move(args.outbox)),
      outboxDirectory_(std::move(args.outboxAttachmentDirectory)),
      readFile_(std::move(args.readFile)),
      scheduler_(args.scheduler ? args.scheduler : &async::Scheduler::real()),
      index_(std::make_unique<ListIndex>()) {
  // Without a reader from the caller, files are read from the outbox folder. The folder name is
  // copied into the lambda, because refreshOutbox keeps its own copy of the reader while it waits
  // and may outlive the controller.
  if (!readFile_) {
    readFile_ = [dir = outboxDirectory_](QString path) { return readInsideFolder(std::move(path), dir); };
  }
}

MessagesController::~MessagesController() { dispose(); }

// A second call does nothing, which the destructor relies on when the owner has already disposed
// the controller. The flag goes up before anything is torn down, so code that runs meanwhile sees
// it and publishes nothing more. Coroutines still waiting are not cancelled; they end at their
// next look at the flag.
void MessagesController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  eventsSub_.cancel();
  QObject::disconnect(outboxSub_);
  liveBuffer_.reset();
  carried_.clear();
  crmRoom_->dispose();
  index_->invalidate();
  receipts_.clear();
  receiptsByTime_.clear();
  reactions_.clear();
  reactionRefs_.clear();
}

// ---- publishing -------------------------------------------------------------------------------

const MessagesReady* MessagesController::currentReady() const {
  // The list on show is either the ready state or the one an error state carries along. Null while
  // loading and for an error without a list. The pointer leads into state_, so it must not be used
  // after the next publish.
  if (const auto* ready = std::get_if<MessagesReady>(&state_)) return ready;
  if (const auto* error = std::get_if<MessagesError>(&state_)) {
    if (error->previous) return &*error->previous;
  }
  return nullptr;
}

// Without itemsReplaced an equal state is dropped and no signal goes out. With it the comparison
// is skipped, as the caller has built a new list. A published state gets a new revision, which
// makes the index count as stale until it is rebuilt or bound to that revision.
void MessagesController::publish(MessagesState state, bool itemsReplaced) {
  if (disposed_) return;
  if (!itemsReplaced && state == state_) return;
  state_ = std::move(state);
  ++stateRevision_;
  Q_EMIT stateChanged();
}

void MessagesController::publishList(QList<ChatMessage> messages, std::optional<bool> hasMore,
                                     std::optional<bool> paginating) {
  // Values left out are taken from the state on show, or are false when there is none. While
  // firstLoadError_ is set the list travels inside an error state, so a new bubble or live message
  // does not make the failed history look loaded.
  const MessagesReady* base = currentReady();
  MessagesReady next{std::move(messages), hasMore.value_or(base ? base->hasMore : false),
                     paginating.value_or(base ? base->paginating : false)};
  if (firstLoadError_) {
    publish(MessagesError{*firstLoadError_, std::move(next)}, true);
    return;
  }
  publish(std::move(next), true);
}

// The way to the shown list for code that also needs index_: it rebuilds the index if the list was
// published without it. The reference leads into state_, so copy the list before publishing a
// changed one. With nothing on show it returns an empty list and leaves the index as it is.
const QList<ChatMessage>& MessagesController::indexedList() const {
  static const QList<ChatMessage> kEmpty;
  const MessagesReady* ready = currentReady();
  if (!ready) return kEmpty;
  if (!index_->describes(stateRevision_)) index_->rebuild(ready->messages, stateRevision_);
  return ready->messages;
}

// Changes the published list in place and keeps the revision, so the index stays valid only if the
// callback reports its change to index_ through replaced or insertedFront. The callback must
// return false when it changed nothing: then no signal goes out and the state keeps its form.
// Returns false as well when no list is on show.
bool MessagesController::editShownList(const std::function<bool(QList<ChatMessage>&)>& change) {
  if (disposed_ || !currentReady()) return false;
  indexedList();
  auto* ready = std::get_if<MessagesReady>(&state_);
  QList<ChatMessage>& list = ready ? ready->messages : std::get<MessagesError>(state_).previous->messages;
  if (!change(list)) return false;
  // The form publishList gives a changed list: the first load's failure stays with it, any
  // other failure goes.
  if (firstLoadError_) {
    if (ready) {
      // Moved out first: ready points into state_, which the assignment is about to overwrite.
      MessagesReady kept = std::move(*ready);
      state_ = MessagesError{*firstLoadError_, std::move(kept)};
    } else {
      std::get<MessagesError>(state_).error = *firstLoadError_;
    }
  } else if (!ready) {
    MessagesReady kept = std::move(*std::get<MessagesError>(state_).previous);
    state_ = std::move(kept);
  }
  Q_EMIT stateChanged();
  return true;
}

// ---- list helpers ------------------------------------------------------------------------------

bool MessagesController::acceptIncomingInto(QList<ChatMessage>& list,
                                            const proto::MessengerMessage& message,
                                            ListIndex* index) const {
  // The transaction id is tried first: the server's copy of a message sent from here takes the
  // bubble's place and keeps its picked picture bytes. Looking only at event ids would leave the
  // bubble beside its own copy. When the same message comes again, the item is no longer local,
  // the event id is found and the list stays as it is. Anything unknown goes to the front.
  if (message.clientTxnId) {
    const QString txn = QString::fromStdString(*message.clientTxnId);
    std::optional<qsizetype> at;
    // The index describes the shown list alone. Callers building another list, such as a fresh
    // page, pass null and the list is scanned.
    if (index) {
      at = index->localByTxn(list, txn);
    } else {
      for (qsizetype i = 0; i < list.size() && !at; ++i) {
        if (std::as_const(list)[i].clientTxnId() == txn && isLocal(std::as_const(list)[i])) at = i;
      }
    }
    if (at) {
      const ChatMessage before = list[*at];
      list[*at] = ChatMessage::fromServer(message, std::nullopt, before.localImageBytes());
      if (index) index->replaced(*at, before, list[*at]);
      return true;
    }
  }
  const QString eventId = QString::fromStdString(message.matrixEventId);
  if (index) {
    if (index->byEvent(eventId)) return false;
  } else {
    for (const ChatMessage& m : std::as_const(list)) {
      if (m.matrixEventId() == eventId) return false;
    }
  }
  list.insert(0, ChatMessage::fromServer(message));
  if (index) index->insertedFront(list.first());
  return true;
}

QList<ChatMessage> MessagesController::pageToList(
    const std::vector<proto::MessengerMessage>& page) const {
  QList<ChatMessage> list;
  list.reserve(static_cast<qsizetype>(page.size()));
  for (const auto& m : page) list.append(ChatMessage::fromServer(m));
  return list;
}

void MessagesController::carryLocalBubbles(QList<ChatMessage>& list) const {
  // Bubbles still in flight or failed that the new list does not know would vanish with the
  // list they were shown in, and their send could then no longer mark them.
  QSet<QString> known;
  for (const ChatMessage& m : list) {
    if (m.clientTxnId()) known.insert(*m.clientTxnId());
  }
  QList<ChatMessage> front;
  auto take = [&](const ChatMessage& m) {
    // A transaction id is taken once, the shown bubble before the one set aside by a restart. A
    // bubble without an id could not be matched with its answer later, so it is not carried.
    if (!isLocal(m) || !m.clientTxnId() || known.contains(*m.clientTxnId())) return;
    known.insert(*m.clientTxnId());
    front.append(m);
  };
  if (const MessagesReady* shown = currentReady()) {
    for (const ChatMessage& m : shown->messages) take(m);
  }
  for (const ChatMessage& m : carried_) take(m);
  // The bubbles go ahead of the whole page in the order they had, whatever their times are.
  if (!front.isEmpty()) list = front + list;
}

ChatMessage MessagesController::pendingBubble(ChatMessage::OptimisticArgs args) const {
  args.senderMatrixUserId = myMatrixUserId_;
  args.senderMessengerUserId = myMessengerUserId_;
  return ChatMessage::optimistic(std::move(args), *scheduler_);
}

// Puts a new bubble at the front, where the list has its newest message. The index is told of the
// insert before publishing and bound afterwards, because publishing raises the revision; without
// the bind the next lookup would rebuild it.
void MessagesController::insertLocalPending(const ChatMessage& bubble) {
  if (disposed_) return;
  if (currentReady()) {
    QList<ChatMessage> list = indexedList();
    list.insert(0, bubble);
    index_->insertedFront(bubble);
    publishList(list);
    index_->bind(stateRevision_);
    return;
  }
  // No list is on show yet, so the bubble becomes the whole list. hasMore is false, since no page
  // has arrived from which paging could go on.
  publish(MessagesReady{{bubble}, false, false}, true);
}

// Touches a pending bubble only. If the echo has already turned it into a sent message, a late
// error of the request changes nothing.
void MessagesController::markFailed(const QString& clientTxnId, const ErrorValue& error) {
  replacePending(clientTxnId, [&error](const ChatMessage& before) { return before.failed(error); });
}

// Replaces the first pending bubble with this transaction id. Failed and sent items are passed
// over, so neither a late error nor a late upload result can overwrite them. The scan usually ends
// early because pending bubbles are put at the front.
void MessagesController::replacePending(const QString& clientTxnId,
                                        const std::function<ChatMessage(const ChatMessage&)>& change) {
  if (disposed_ || !currentReady()) return;
  const QList<ChatMessage>& shown = indexedList();
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (shown[i].clientTxnId() == clientTxnId && shown[i].status() == ChatMessageStatus::pending) {
      QList<ChatMessage> list = shown;
      const ChatMessage before = list[i];
      list[i] = change(before);
      index_->replaced(i, before, list[i]);
      publishList(list);
      index_->bind(stateRevision_);
      return;
    }
  }
}

// ---- queries -------------------------------------------------------------------------------------

std::optional<ChatMessage> MessagesController::findByEventId(const QString& eventId) const {
  const MessagesReady* ready = currentReady();
  if (!ready) return std::nullopt;
  for (const ChatMessage& m : ready->messages) {
    if (m.matrixEventId() == eventId) return m;
  }
  return std::nullopt;
}

std::optional<QString> MessagesController::readBoundaryEventId() const {
  const MessagesReady* ready = currentReady();
  return readBoundaryOf(ready ? ready->messages : QList<ChatMessage>{}, unreadAtOpen_);
}

std::optional<ChatMessage> MessagesController::lastOwnSentMessage() const {
  const MessagesReady* ready = currentReady();
  if (!ready) return std::nullopt;
  // Newest first, so the first hit is the latest one. Messages without an event id are passed
  // over, because the server could not be told which one to change.
  for (const ChatMessage& m : ready->messages) {
    if (m.senderMessengerUserId() == myMessengerUserId_ && m.status() == ChatMessageStatus::sent &&
        !m.isDeleted() && m.matrixEventId()) {
      return m;
    }
  }
  return std::nullopt;
}

// ---- first load ----------------------------------------------------------------------------------

QCoro::Task<> MessagesController::init() { return runInit(QPointer<MessagesController>(this)); }

// Takes its arguments by value, so a running request does not need the controller. Without a token
// the newest page is asked for, with one the page that follows it.
QCoro::Task<proto::MessengerMessageListPage> MessagesController::fetchPage(
    std::shared_ptr<MessagesRpc> rpc, std::int64_t roomId, std::optional<QString> threadRoot,
    std::optional<std::string> fromToken) {
  if (threadRoot) {
    auto listing = rpc->listThreadMessages(roomId, threadRoot->toStdString(), std::move(fromToken));
    auto page = co_await listing;
    co_return page;
  }
  auto listing = rpc->listMessages(roomId, std::move(fromToken));
  auto page = co_await listing;
  co_return page;
}

// Starts the load, or starts it over. The raised generation makes an earlier run, and a page still
// under way for the old list, give up when they next look, so runs may overlap. The order matters:
// set the local bubbles aside, publish the loading state that drops the list, open the buffer, and
// only then subscribe and ask.
QCoro::Task<> MessagesController::runInit(QPointer<MessagesController> self) {
  if (!self || self->disposed_) co_return;
  const int generation = ++self->loadGeneration_;
  // Local bubbles of the list about to be dropped come back with the first page.
  if (const MessagesReady* shown = self->currentReady()) {
    for (const ChatMessage& m : shown->messages) {
      if (isLocal(m)) self->carried_.append(m);
    }
  }
  self->publish(MessagesLoading{});
  // While the buffer exists live messages wait in it. It must be open before the subscription and
  // the first request: with no list on show, editShownList would drop whatever came in.
  self->liveBuffer_ = QList<proto::MessengerMessage>{};
  self->initialLoadDone_ = false;
  self->cachedPageShown_ = false;
  self->firstLoadError_.reset();

  // A restart finds the subscription active and keeps it, or each event would be handled twice.
  // The callback holds a weak pointer, so it does nothing once the controller is gone.
  if (!self->eventsSub_.isActive() && self->events_) {
    QPointer<MessagesController> weak = self;
    const std::int64_t roomId = self->roomId_;
    self->eventsSub_ = self->events_([weak, roomId](const proto::MessengerEvent& event) {
      if (weak && event.roomId == roomId) weak->onEvent(event);
    });
  }
  const bool mainWithCache = !self->threadRootEventId_ && self->cache_;
  // Only the main list mirrors the outbox. A thread, or a controller without a cache, has no such
  // connection.
  if (mainWithCache && !self->outboxSub_) {
    QPointer<MessagesController> weak = self;
    const std::int64_t roomId = self->roomId_;
    self->outboxSub_ = QObject::connect(self->cache_.data(), &MessengerCacheStore::outboxRoomChanges,
                                        self.data(), [weak, roomId](qint64 changed) {
                                          if (weak && changed == roomId) async::detach(refreshOutbox(weak));
                                        });
  }
  async::detach(queryTaskIntegration(self, generation));

  // The cached page is waited for before the server is asked, so it can never replace a newer
  // server page that answered quickly.
  if (mainWithCache) {
    auto reading = readCachedPage(self, generation);
    co_await reading;
    if (!self || self->disposed_ || generation != self->loadGeneration_) co_return;
  }

  std::optional<proto::MessengerMessageListPage> page;
  std::exception_ptr failure;
  try {
    auto fetching = fetchPage(self->rpc_, self->roomId_, self->threadRootEventId_, std::nullopt);
    auto got = co_await fetching;
    page = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  // If a newer run has started, the buffer and the bubbles set aside belong to it, so this one
  // leaves without touching them.
  if (!self || self->disposed_ || generation != self->loadGeneration_) co_return;
  // This run was not overtaken, so the count of restarts in a row starts from zero again.
  self->restartsInRow_ = 0;
  if (failure) {
    const ErrorValue error = ErrorValue::fromException(failure);
    // What arrived meanwhile joins the shown list rather than vanishing with the buffer.
    std::optional<QList<ChatMessage>> shown;
    if (const MessagesReady* ready = self->currentReady()) {
      shown = ready->messages;
      for (const auto& m : *self->liveBuffer_) self->acceptIncomingInto(*shown, m, nullptr);
    }
    self->liveBuffer_.reset();
    self->initialLoadDone_ = true;
    // With nothing on show the error stands alone. The bubbles set aside stay in carried_ on this
    // whole path; it is emptied only after a page has loaded, so the next init can still bring
    // them back.
    if (!shown) {
      self->publish(MessagesError{error, std::nullopt});
    } else if (self->cachedPageShown_) {
      // The cached page stays; paging starts over from the newest page.
      self->publishList(*shown);
    } else {
      // Only bubbles sent meanwhile are shown: no history behind them, so the failure shows.
      self->firstLoadError_ = error;
      self->publishList(*shown, false, false);
    }
    co_return;
  }

  QList<ChatMessage> list = self->pageToList(page->messages);
  // Buffered messages go in before the local bubbles. A send may have been confirmed during the
  // load, and carryLocalBubbles leaves out a bubble whose transaction id the list already has.
  // Added in order of arrival, each at the front, the latest one ends on top.
  for (const auto& m : *self->liveBuffer_) self->acceptIncomingInto(list, m, nullptr);
  self->carryLocalBubbles(list);
  self->carried_.clear();
  self->liveBuffer_.reset();
  self->nextToken_ = page->nextToken;
  self->initialLoadDone_ = true;
  self->cachedPageShown_ = false;
  self->publish(MessagesReady{list, page->nextToken.has_value(), false}, true);

  // The cache gets the server's page as it came, without local bubbles. The argument is a copy, so
  // the write can go on after the controller has ended.
  if (mainWithCache) async::detach(reconcileCache(self->cache_, self->roomId_, page->messages));
  self->seedAfterFirstPage(list);
  // The change signal tells only of later changes, so rows already waiting in the outbox are read
  // once here. This comes after publishing because syncOutbox does nothing without a list on show.
  if (mainWithCache) async::detach(refreshOutbox(self));
}

QCoro::Task<> MessagesController::readCachedPage(QPointer<MessagesController> self, int generation) {
  QPointer<MessengerCacheStore> cache = self->cache_;
  const std::int64_t roomId = self->roomId_;
  // The unread count is read once and kept over restarts, so the read boundary stays the one from
  // the opening of the room. A failed read leaves it unset, and the next run tries again.
  if (!self->unreadAtOpen_) {
    std::optional<qint64> unread;
    try {
      auto reading = cache->unreadCount(roomId);
      auto got = co_await reading;
      unread = got;
    } catch (...) {
      unread.reset();
    }
    if (!self || self->disposed_) co_return;
    if (unread) self->unreadAtOpen_ = *unread;
  }
  if (!cache) co_return;
  std::vector<proto::MessengerMessage> cached;
  try {
    auto reading = cache->getMessages(roomId, kCachePageSize);
    auto got = co_await reading;
    cached = std::move(got);
  } catch (...) {
    co_return;
  }
  // An empty cache publishes nothing, so the loading state stays until the server answers.
  if (!self || self->disposed_ || generation != self->loadGeneration_ || cached.empty()) co_return;
  QList<ChatMessage> list = self->pageToList(cached);
  // The buffer is read but not emptied: the server's page will replace this list and needs the
  // same messages merged into it again.
  if (self->liveBuffer_) {
    for (const auto& m : *self->liveBuffer_) self->acceptIncomingInto(list, m, nullptr);
  }
  self->carryLocalBubbles(list);
  self->cachedPageShown_ = true;
  // hasMore is true because the cache holds only a part of the room and cannot tell where its
  // history ends.
  self->publish(MessagesReady{list, true, false}, true);
}

QCoro::Task<> MessagesController::queryTaskIntegration(QPointer<MessagesController> self,
                                                       int generation) {
  auto rpc = self->rpc_;
  bool available = false;
  try {
    auto asking = rpc->isTaskIntegrationAvailable(self->roomId_);
    auto got = co_await asking;
    available = got;
  } catch (...) {
    co_return;
  }
  // A failed question leaves the previous value in place, and an answer for an overtaken run is
  // ignored.
  if (!self || self->disposed_ || generation != self->loadGeneration_) co_return;
  self->taskIntegrationAvailable_ = available;
}

QCoro::Task<> MessagesController::reconcileCache(QPointer<MessengerCacheStore> cache,
                                                 std::int64_t roomId,
                                                 std::vector<proto::MessengerMessage> page) {
  // Works on the cache alone, through a weak pointer and a copy of the page. A failure is
  // swallowed, since the list on show does not depend on this write. An empty page leaves the
  // cache untouched.
  if (page.empty() || !cache) co_return;
  try {
    std::int64_t oldest = page.front().serverTimestamp.micros;
    for (const auto& m : page) oldest = std::min(oldest, m.serverTimestamp.micros);
    auto reading = cache->getMessages(roomId, 1);
    auto newestCached = co_await reading;
    if (!cache) co_return;
    // With the newest cached message at 400 and the page's oldest at 500, messages between them
    // may be absent, so the room's cached messages go first. At 400 or below the two ranges touch
    // and the page is simply added.
    if (!newestCached.empty() && oldest > newestCached.front().serverTimestamp.micros) {
      // The page does not reach the cached messages: a gap would hide what lies between.
      auto resetting = cache->resetRoomMessages(roomId);
      co_await resetting;
      if (!cache) co_return;
    }
    auto writing = cache->putMessages(roomId, std::move(page));
    co_await writing;
  } catch (...) {
  }
}

// ---- live events -----------------------------------------------------------------------------------

void MessagesController::onEvent(const proto::MessengerEvent& event) {
  if (disposed_ || event.roomId != roomId_) return;
  using Type = proto::MessengerEventType;
  switch (event.eventType) {
    case Type::typingChanged: {
      auto toSet = [](const std::optional<std::vector<std::string>>& ids) {
        QSet<QString> out;
        if (ids) {
          for (const auto& id : *ids) out.insert(QString::fromStdString(id));
        }
        return out;
      };
      // An event replaces both sets whole: a name no longer listed has stopped typing, and an
      // absent list clears the set.
      typingUsers_ = toSet(event.typingMatrixUserIds);
      typingUsers_.remove(myMatrixUserId_);  // the server's list names the typer too
      typingBots_ = toSet(event.typingBotMatrixUserIds);
      Q_EMIT typingUsersChanged();
      Q_EMIT typingBotsChanged();
      return;
    }
    case Type::readReceiptUpdated: onReceiptEvent(event); return;
    case Type::reactionChanged: onReactionEvent(event); return;
    case Type::pinnedMessagesChanged: onPinnedEvent(event); return;
    case Type::taskBadgeUpdated: onTaskBadge(event); return;
    default: break;
  }
  if (!event.message) return;
  // Told before onLiveMessage sorts by thread or buffers, so the CRM part hears of a message even
  // when this list will not show it.
  crmRoom_->messageChanged(event.message->content);
  if (disposed_) return;  // a listener of the CRM notice may have disposed us
  switch (event.eventType) {
    case Type::messageUpdated: onMessageUpdated(*event.message, false); return;
    case Type::messageDeleted: onMessageUpdated(*event.message, true); return;
    default: onLiveMessage(*event.message); return;
  }
}

void MessagesController::onLiveMessage(const proto::MessengerMessage& message) {
  // The main list has no thread root and takes only messages without a thread id; a thread takes
  // only its own. So a reply in a thread does not show in the main list.
  if (qText(message.threadId) != threadRootEventId_) return;
  if (liveBuffer_) {
    if (liveBuffer_->size() < kMaxBufferedEvents) {
      liveBuffer_->append(message);
    } else if (restartsInRow_ < kMaxRestartsInRow) {
      // The buffer would outgrow its bound: start over, the new first page brings them back.
      ++restartsInRow_;
      async::detach(init());
    } else {
      // Too busy to ever catch up by restarting: keep this run and merge all it buffers.
      liveBuffer_->append(message);
    }
    return;
  }
  editShownList([&](QList<ChatMessage>& list) { return acceptIncomingInto(list, message, index_.get()); });
}

// Applies an edit or a deletion to a loaded message; one that is not loaded is ignored. A deleted
// message stays as it is, so an edit that arrives after the deletion does not bring its text back.
// Our own deletions come back as events too and also end at this check.
void MessagesController::onMessageUpdated(const proto::MessengerMessage& message, bool deletion) {
  editShownList([&](QList<ChatMessage>& list) {
    const auto at = index_->byEvent(QString::fromStdString(message.matrixEventId));
    if (!at || std::as_const(list)[*at].isDeleted()) return false;
    const ChatMessage before = std::as_const(list)[*at];
    // Without a deletion time the message's server time stands in for it.
    list[*at] = deletion ? before.withDelete(message.deletedAt ? *message.deletedAt
                                                                : message.serverTimestamp)
                         : before.withServerEdit(message);
    index_->replaced(*at, before, list[*at]);
    return true;
  });
}

void MessagesController::onTaskBadge(const proto::MessengerEvent& event) {
  if (!event.taskBadgeEventId) return;
  editShownList([&](QList<ChatMessage>& list) {
    const auto at = index_->byEvent(QString::fromStdString(*event.taskBadgeEventId));
    // A badge for a message that is not loaded is dropped and not kept for later.
    if (!at) return false;
    const ChatMessage before = std::as_const(list)[*at];
    list[*at] = before.withTaskBadge({qText(event.taskKey), qText(event.taskStage),
                                      qText(event.taskThreadRootEventId), qText(event.taskTitle),
                                      qText(event.taskUrl)});
    index_->replaced(*at, before, list[*at]);
    return true;
  });
}

// ---- paging ----------------------------------------------------------------------------------------

QCoro::Task<> MessagesController::loadMore() { return runLoadMore(QPointer<MessagesController>(this)); }

QCoro::Task<> MessagesController::runLoadMore(QPointer<MessagesController> self) {
  if (!self || self->disposed_) co_return;
  // A second call while a page is loading fetches nothing: it waits for the running page and
  // returns with it. The completion is copied, because the running call resets pageRun_ before its
  // waiters go on.
  if (self->loadingMore_) {
    if (self->pageRun_) {
      const async::Completion<> running = *self->pageRun_;
      co_await running;
    }
    co_return;
  }
  const MessagesReady* ready = self->currentReady();
  if (!ready || !ready->hasMore) co_return;
  self->loadingMore_ = true;
  const async::Completion<> run;
  self->pageRun_ = run;
  // Completes the run on whatever way the coroutine ends, an early return or an exception
  // included. Otherwise callers waiting on it would hang.
  struct Finish {
    async::Completion<> run;
    ~Finish() { run.complete(); }
  } finish{run};
  const int generation = self->loadGeneration_;
  // No token yet: no server page has arrived (the cached page is shown), so the next page is
  // the newest one, not an older one.
  const bool newest = !self->nextToken_;
  // This also replaces an error state by its list, so a failed page can be asked for again. ready
  // points into the old state and must not be used below.
  self->publish(ready->copyWith({.paginating = true}));

  std::optional<proto::MessengerMessageListPage> page;
  std::exception_ptr failure;
  try {
    auto fetching =
        fetchPage(self->rpc_, self->roomId_, self->threadRootEventId_, self->nextToken_);
    auto got = co_await fetching;
    page = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // The flags come down before the checks that may return. Left standing, they would turn away
  // later calls to loadMore.
  self->loadingMore_ = false;
  self->pageRun_.reset();
  if (self->disposed_) co_return;
  if (failure) {
    std::optional<MessagesReady> previous;
    // The list is taken from the state as it is now, not as it was before the wait, since live
    // events may have changed it. It stays on show inside the error, with paginating off and
    // hasMore as before.
    if (const MessagesReady* now = self->currentReady()) previous = now->copyWith({.paginating = false});
    self->publish(MessagesError{ErrorValue::fromException(failure), std::move(previous)});
    co_return;
  }
  // A restart meanwhile replaced the list this page continues.
  if (!self->currentReady() || generation != self->loadGeneration_) co_return;
  if (newest) {
    // The token was missing, so this is the newest page and may overlap the cached one. It is
    // merged by time instead of being appended at the end.
    self->mergeNewestPage(*page, true);
    co_return;
  }
  const QList<ChatMessage>& shown = self->indexedList();
  QList<ChatMessage> list = shown;
  QList<ChatMessage> appended;
  QSet<QString> added;
  for (const auto& m : page->messages) {
    const QString eventId = QString::fromStdString(m.matrixEventId);
    // A page can repeat a message already shown. The index knows only the shown list, so added
    // catches an event id repeated within the page itself.
    if (self->index_->byEvent(eventId) || added.contains(eventId)) continue;
    added.insert(eventId);
    appended.append(ChatMessage::fromServer(m));
  }
  list.append(appended);
  self->nextToken_ = page->nextToken;
  self->publishList(list, page->nextToken.has_value(), false);
  // Only the new messages need their reactions asked for; those of the others were asked for when
  // they were loaded.
  self->seedAppended(appended);
}

QCoro::Task<> MessagesController::refreshLatest() {
  return runRefreshLatest(QPointer<MessagesController>(this));
}

// Fetches the newest page again and merges what is new. A failure is silent and leaves the list
// and its state alone. A result that arrives after a restart is dropped, because the new run loads
// the same page.
QCoro::Task<> MessagesController::runRefreshLatest(QPointer<MessagesController> self) {
  if (!self || self->disposed_ || !self->currentReady()) co_return;
  const int generation = self->loadGeneration_;
  std::optional<proto::MessengerMessageListPage> page;
  try {
    auto fetching = fetchPage(self->rpc_, self->roomId_, self->threadRootEventId_, std::nullopt);
    auto got = co_await fetching;
    page = std::move(got);
  } catch (...) {
    co_return;
  }
  if (!self || self->disposed_ || !self->currentReady() || generation != self->loadGeneration_) {
    co_return;
  }
  self->mergeNewestPage(*page, false);
}

// Merges a newest page in one of three ways: it is empty, it does not reach the loaded messages,
// or it overlaps them. Needs a list on show. With continuePaging paging goes on from this page's
// token; a refresh leaves the token of the older pages alone unless it has to replace the list.
// Returns whether a list was published.
bool MessagesController::mergeNewestPage(const proto::MessengerMessageListPage& pageIn,
                                         bool continuePaging) {
  const proto::MessengerMessageListPage* page = &pageIn;
  const QList<ChatMessage> shown = currentReady()->messages;
  if (page->messages.empty()) {
    if (!continuePaging) return false;
    nextToken_ = page->nextToken;
    cachedPageShown_ = false;
    publishList(shown, page->nextToken.has_value(), false);
    return true;
  }

  // A page that does not reach the loaded server messages would leave a hidden gap below it:
  // show the page alone (with the local bubbles) and page on from its token instead.
  std::optional<std::int64_t> newestLoaded;
  for (const ChatMessage& m : shown) {
    // Only confirmed messages count. A local bubble has a time of its own, often the newest, and
    // would hide the gap this test looks for.
    if (m.matrixEventId() && m.status() == ChatMessageStatus::sent) {
      newestLoaded = std::max(newestLoaded.value_or(m.serverTimestamp().micros), m.serverTimestamp().micros);
    }
  }
  std::int64_t oldestInPage = page->messages.front().serverTimestamp.micros;
  for (const auto& m : page->messages) oldestInPage = std::min(oldestInPage, m.serverTimestamp.micros);
  // With the newest loaded message at 100, a page whose oldest is 101 leaves a gap and one whose
  // oldest is 100 does not. If only local bubbles are loaded, there is nothing to join the page to
  // and it is shown alone as well.
  if (!newestLoaded || oldestInPage > *newestLoaded) {
    QList<ChatMessage> list = pageToList(page->messages);
    carryLocalBubbles(list);
    nextToken_ = page->nextToken;
    cachedPageShown_ = false;
    // The page gives the bubbles a history behind them, so the failure of the first load no longer
    // applies. It must go before publishList, which would otherwise publish an error again.
    firstLoadError_.reset();
    publishList(list, page->nextToken.has_value(), false);
    return true;
  }

  QList<ChatMessage> list = shown;
  QSet<QString> ids;
  for (const ChatMessage& m : list) {
    if (m.matrixEventId()) ids.insert(*m.matrixEventId());
  }
  bool changed = false;
  for (auto it = page->messages.rbegin(); it != page->messages.rend(); ++it) {
    const proto::MessengerMessage& m = *it;
    const QString eventId = QString::fromStdString(m.matrixEventId);
    if (m.clientTxnId) {
      const QString txn = QString::fromStdString(*m.clientTxnId);
      auto local = std::find_if(list.begin(), list.end(), [&](const ChatMessage& c) {
        return c.clientTxnId() == txn && isLocal(c);
      });
      if (local != list.end()) {
        // Keep the picked bytes so the picture does not blink while its download starts.
        *local = ChatMessage::fromServer(m, std::nullopt, local->localImageBytes());
        ids.insert(eventId);
        changed = true;
        continue;
      }
    }
    if (ids.contains(eventId)) continue;
    const std::int64_t t = m.serverTimestamp.micros;
    // The message goes in front of the first older one: with 50, 30, 10 on show, 40 lands before
    // 30. If none is older it goes to the end.
    auto older = std::find_if(list.begin(), list.end(), [t](const ChatMessage& c) {
      return c.serverTimestamp().micros < t;
    });
    list.insert(older, ChatMessage::fromServer(m));
    ids.insert(eventId);
    changed = true;
  }
  if (continuePaging) {
    nextToken_ = page->nextToken;
    cachedPageShown_ = false;
    publishList(list, page->nextToken.has_value(), false);
    return true;
  }
  // A refresh that brought nothing new publishes nothing, so the views have no work.
  if (changed) publishList(list);
  return changed;
}

// ---- sending ------------------------------------------------------------------------------------------

QCoro::Task<QString> MessagesController::sendMessage(QString body, SendOptions options) {
  // This id ties together the bubble, the request, a possible outbox row and the echo. The caller
  // gets it back in all cases, even when nothing was sent. The bubble shows at once, but the task
  // ends only when the send has succeeded, been queued or failed; a failure is marked on the
  // bubble and not thrown.
  QString txn = newClientTxnId();
  if (disposed_) co_return txn;
  const QString msgType = options.attachment
                              ? matrixMsgTypeForMime(QString::fromStdString(options.attachment->mimeType))
                              : QStringLiteral("m.text");
  // An attachment sent without text carries its file name as the body.
  if (body.isEmpty() && options.attachment) {
    body = QString::fromStdString(options.attachment->originalFilename);
  }
  ChatMessage::OptimisticArgs args;
  args.body = body;
  args.clientTxnId = txn;
  args.msgType = msgType;
  args.attachment = options.attachment;
  args.replyToMessageId = options.replyToMatrixEventId;
  args.mentionedMessengerUserIds = options.mentionedMessengerUserIds;
  args.albumId = options.albumId;
  args.threadId = threadRootEventId_;
  insertLocalPending(pendingBubble(std::move(args)));
  if (options.replyToMatrixEventId) clearReplyTarget();

  SendJob job{body,
              txn,
              msgType,
              options.attachment,
              options.replyToMatrixEventId,
              options.mentionedMessengerUserIds,
              options.albumId,
              std::nullopt};
  // The job and a weak pointer are handed over, and after the wait only the local id is used, so
  // the controller may end while this coroutine waits.
  auto sending = shootSendRpc(QPointer<MessagesController>(this), std::move(job));
  co_await sending;
  co_return txn;
}

QCoro::Task<QString> MessagesController::sendSticker(proto::Sticker sticker,
                                                     std::optional<QString> replyToMatrixEventId) {
  QString txn = newClientTxnId();
  // A sticker without an id is not sent, though an id for the send is still returned.
  if (disposed_ || !sticker.id) co_return txn;
  const QString alias = QString::fromStdString(sticker.alias);
  const QString mime = QString::fromStdString(sticker.mimeType);
  proto::AttachmentRef attachment;
  attachment.mxcUrl = sticker.mxcUrl;
  // The sticker's picture is its own thumbnail.
  attachment.thumbnailMxcUrl = sticker.mxcUrl;
  attachment.mimeType = sticker.mimeType;
  attachment.sizeBytes = sticker.sizeBytes;
  attachment.width = sticker.width;
  attachment.height = sticker.height;
  // The part after the last slash of the MIME type becomes the extension: alias "cat" with
  // "image/webp" gives "cat.webp", and the body is ":cat:".
  attachment.originalFilename = (alias + u'.' + mime.section(u'/', -1)).toStdString();
  const QString body = u':' + alias + u':';

  ChatMessage::OptimisticArgs args;
  args.body = body;
  args.clientTxnId = txn;
  args.msgType = QStringLiteral("kiv.sticker");
  args.attachment = attachment;
  args.sticker = StickerData{sticker.id, alias, sticker.packId};
  args.replyToMessageId = replyToMatrixEventId;
  args.threadId = threadRootEventId_;
  insertLocalPending(pendingBubble(std::move(args)));
  if (replyToMatrixEventId) clearReplyTarget();

  SendJob job{body, txn, QStringLiteral("kiv.sticker"), attachment, replyToMatrixEventId,
              std::nullopt, std::nullopt, sticker.id};
  auto sending = shootSendRpc(QPointer<MessagesController>(this), std::move(job));
  co_await sending;
  co_return txn;
}

// Tries the request up to kSendTries times, always with the same transaction id, so whichever try
// gets through is matched with the one bubble. A lasting error ends the tries at once. After a
// transient one a plain text is offered to the outbox; if that takes it, the bubble stays pending
// and this task is done. Otherwise it waits and tries again, and in the end marks the bubble
// failed.
QCoro::Task<> MessagesController::shootSendRpc(QPointer<MessagesController> self, SendJob job) {
  std::optional<ErrorValue> lastError;
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    if (!self || self->disposed_) co_return;
    auto rpc = self->rpc_;
    // Built anew in each round, because the call below moves the options away.
    SendMessageOptions options;
    options.threadId = stdText(self->threadRootEventId_);
    options.replyToMatrixEventId = stdText(job.replyToMatrixEventId);
    options.attachment = job.attachment;
    if (job.mentionedMessengerUserIds) {
      options.mentionedMessengerUserIds.emplace(job.mentionedMessengerUserIds->begin(),
                                                job.mentionedMessengerUserIds->end());
    }
    options.albumId = stdText(job.albumId);
    options.stickerId = job.stickerId;

    std::optional<proto::MessengerMessage> sent;
    std::exception_ptr failure;
    try {
      auto sending = rpc->sendMessage(self->roomId_, job.body.toStdString(), job.msgType.toStdString(),
                                      job.clientTxnId.toStdString(), std::move(options));
      auto got = co_await sending;
      sent = std::move(got);
    } catch (...) {
      // Only stored here: a catch block may not contain co_await, and both the outbox and the
      // delay below need it.
      failure = std::current_exception();
    }
    if (!self || self->disposed_) co_return;
    if (sent) {
      // While the first page loads the answer also waits beside the live messages, as its echo
      // would: the page may have been made before the send, and it replaces the shown list.
      if (self->liveBuffer_) self->liveBuffer_->append(*sent);
      MessagesController* controller = self.data();
      // The answer and the live echo may come in either order. The first one replaces the bubble;
      // the second finds the event id in the list and changes nothing.
      controller->editShownList([controller, &sent](QList<ChatMessage>& list) {
        return controller->acceptIncomingInto(list, *sent, controller->index_.get());
      });
      co_return;
    }
    lastError = ErrorValue::fromException(failure);
    if (!isTransientSendFailure(failure)) break;

    // The options passed to the outbox have no place for an attachment, an album or a thread, so
    // only plain texts of the main list go there. Stickers carry an attachment and are left out by
    // the same test.
    if (!job.attachment && !job.albumId && !self->threadRootEventId_ && self->outbox_) {
      auto outbox = self->outbox_;
      OutboxTextOptions textOptions;
      textOptions.msgType = job.msgType;
      if (job.mentionedMessengerUserIds) {
        textOptions.mentionedMessengerUserIds.emplace(job.mentionedMessengerUserIds->begin(),
                                                      job.mentionedMessengerUserIds->end());
      }
      textOptions.replyToMatrixEventId = job.replyToMatrixEventId;
      bool queued = false;
      try {
        auto queuing = outbox->enqueueText(job.body, job.clientTxnId, self->roomId_, std::move(textOptions));
        co_await queuing;
        queued = true;
      } catch (...) {
        // The outbox did not take it, so the direct tries go on.
        queued = false;
      }
      if (!self || self->disposed_) co_return;
      // The outbox delivers it later; its echo or the outbox mirror updates the bubble.
      if (queued) co_return;
    }
    // There is no wait after the last try. Three tries would use the delays at index 0 and 1.
    if (attempt + 1 < kSendTries) {
      co_await async::delay(*self->scheduler_, kSendRetryDelays[attempt]);
    }
  }
  if (!self || self->disposed_) co_return;
  const ErrorValue error = lastError.value_or(ErrorValue::sendFailed());
  // Marked before the callback, so onError_ already finds the bubble failed.
  self->markFailed(job.clientTxnId, error);
  if (lastError && self->onError_) self->onError_(*lastError);
}

QCoro::Task<> MessagesController::retry(QString clientTxnId) {
  return runRetry(QPointer<MessagesController>(this), std::move(clientTxnId));
}

QCoro::Task<> MessagesController::runRetry(QPointer<MessagesController> self, QString clientTxnId) {
  if (!self || self->disposed_) co_return;
  // A message held by the outbox is retried there and nowhere else. A direct send beside it would
  // be a second sender for the same message.
  if (self->isOutboxTxn(clientTxnId)) {
    auto retrying = self->retryOutbox(clientTxnId);
    co_await retrying;
    co_return;
  }
  if (!self->currentReady()) co_return;
  const QList<ChatMessage>& shown = self->indexedList();
  // Only a failed bubble is sent again. One that is already pending is skipped, so calling twice
  // does not start two sends.
  const auto at = std::find_if(shown.cbegin(), shown.cend(), [&](const ChatMessage& m) {
    return m.clientTxnId() == clientTxnId && m.status() == ChatMessageStatus::failed;
  });
  if (at == shown.cend()) co_return;
  // The position and the bubble are copied out before publishing, since shown and the iterator
  // lead into the state that publishList replaces.
  const qsizetype pos = at - shown.cbegin();
  const ChatMessage bubble = *at;
  QList<ChatMessage> list = shown;
  list[pos] = bubble.retrying();
  self->index_->replaced(pos, bubble, list[pos]);
  self->publishList(list);
  self->index_->bind(self->stateRevision_);

  // A bubble with an attachment reference has its upload behind it, and one without local bytes is
  // text: both only need the request again, under the old transaction id. Local bytes without a
  // reference mean the upload never succeeded.
  if (bubble.attachment() || !bubble.localImageBytes()) {
    std::optional<std::int64_t> stickerId;
    if (bubble.sticker()) stickerId = bubble.sticker()->id;
    SendJob job{bubble.body(),      clientTxnId,
                bubble.msgType(),   bubble.attachment(),
                bubble.replyToMessageId(), bubble.mentionedMessengerUserIds(),
                bubble.albumId(),   stickerId};
    auto sending = shootSendRpc(self, std::move(job));
    co_await sending;
    if (!self || self->disposed_) co_return;
    // This may have been the last unsent file of its album, in which case the caption held back
    // can go now.
    self->releaseDeferredCaption(bubble.albumId());
    co_return;
  }
  // An album file whose upload failed: uploaded again together with its album.
  auto uploading = retryAlbumFile(self, bubble);
  co_await uploading;
}

QCoro::Task<> MessagesController::retryAlbumFile(QPointer<MessagesController> self,
                                                 ChatMessage bubble) {
  if (!self || !bubble.clientTxnId()) co_return;
  QString mime = bubble.localMimeType().value_or(QString());
  // Without a stored MIME type one is chosen by message type, with JPEG for whatever is not video,
  // audio or a file. The bytes must be present, which runRetry has checked.
  if (!bubble.localMimeType()) {
    const QString& type = bubble.msgType();
    mime = type == u"m.video"  ? QStringLiteral("video/mp4")
           : type == u"m.audio" ? QStringLiteral("audio/mp4")
           : type == u"m.file"  ? QStringLiteral("application/octet-stream")
                                : QStringLiteral("image/jpeg");
  }
  // One entry with the old transaction and album ids, so the existing bubble is reused and the
  // album's caption is released at the end of the upload run.
  QList<AlbumUploadEntry> entries{AlbumUploadEntry{
      *bubble.clientTxnId(), PickedAttachment{*bubble.localImageBytes(), mime, bubble.body()}}};
  auto uploading = uploadAlbumInBackground(self, std::move(entries), bubble.albumId());
  co_await uploading;
}

QCoro::Task<> MessagesController::retryAllFailed() {
  QPointer<MessagesController> self(this);
  // The ids are collected first, because each retry publishes a new list. The retries then run one
  // after another, and an id that is no longer failed by its turn is skipped unless it belongs to
  // the outbox.
  QList<QString> failed;
  if (const MessagesReady* ready = currentReady()) {
    for (const ChatMessage& m : ready->messages) {
      if (m.status() == ChatMessageStatus::failed && m.clientTxnId()) failed.append(*m.clientTxnId());
    }
  }
  for (const QString& txn : failed) {
    if (!self || self->disposed_) co_return;
    auto retrying = runRetry(self, txn);
    co_await retrying;
  }
}

bool MessagesController::isOutboxTxn(const QString& clientTxnId) const {
  // The set comes from the last outbox mirror, so a row queued since then is not known yet.
  return outbox_ && outboxTxnIds_.contains(clientTxnId);
}

QCoro::Task<> MessagesController::retryOutbox(QString clientTxnId) {
  if (!outbox_ || disposed_) co_return;
  // The local copy keeps the outbox alive while the task waits, even if the controller goes. The
  // list is not changed here; a changed row shows through the mirror.
  auto outbox = outbox_;
  auto retrying = outbox->retry(std::move(clientTxnId));
  co_await retrying;
}

QCoro::Task<> MessagesController::discardOutbox(QString clientTxnId) {
  if (!outbox_ || disposed_) co_return;
  auto outbox = outbox_;
  auto discarding = outbox->discard(std::move(clientTxnId));
  co_await discarding;
}

void MessagesController::setReplyTarget(std::optional<ChatMessage> message) {
  if (disposed_) return;
  replyTarget_ = std::move(message);
  Q_EMIT replyTargetChanged();
}

void MessagesController::clearReplyTarget() {
  if (disposed_ || !replyTarget_) return;
  replyTarget_.reset();
  Q_EMIT replyTargetChanged();
}

QCoro::Task<> MessagesController::sendTyping(bool typing) {
  if (disposed_) co_return;
  auto rpc = rpc_;
  // A failed typing notice is ignored: it has no bubble to mark and nobody to tell.
  try {
    auto sending = rpc->sendTyping(roomId_, typing);
    co_await sending;
  } catch (...) {
  }
}

// ---- outbox mirror -------------------------------------------------------------------------------------

QCoro::Task<> MessagesController::refreshOutbox(QPointer<MessagesController> self) {
  // The mirror serves the main list only, as queued texts never belong to a thread.
  if (!self || self->disposed_ || self->threadRootEventId_ || !self->cache_) co_return;
  // Reads may end out of order (an image row waits for its file): only the latest is
  // mirrored, or a row already sent or discarded would come back as a queued bubble.
  const auto turn = self->outboxReads_.take();
  const auto superseded = [&self, &turn] { return !turn.current() || self->disposed_; };
  QPointer<MessengerCacheStore> cache = self->cache_;
  QList<OutboxItem> items;
  try {
    auto reading = cache->outboxForRoom(self->roomId_);
    auto got = co_await reading;
    items = std::move(got);
  } catch (...) {
    co_return;
  }
  if (superseded()) co_return;
  OutboxFileReader readFile = self->readFile_;
  QList<OutboxRow> rows;
  rows.reserve(items.size());
  for (const OutboxItem& item : items) {
    OutboxRow row{item, std::nullopt};
    // Only image rows have their file read. A failed read leaves the row without picture bytes
    // instead of dropping it.
    if (item.isAttachment() && item.attachmentPath && item.mimeType &&
        item.mimeType->startsWith(u"image/")) {
      try {
        auto reading = readFile(*item.attachmentPath);
        auto got = co_await reading;
        row.imageBytes = std::move(got);
      } catch (...) {
        row.imageBytes.reset();
      }
      // Reading the file waited, so a newer refresh may have begun. Rows are mirrored only after
      // all of them are read, so an outdated run leaves no half-made change.
      if (superseded()) co_return;
    }
    rows.append(std::move(row));
  }
  self->syncOutbox(rows);
}

ChatMessage MessagesController::outboxToBubble(const OutboxRow& row) const {
  ChatMessage::OptimisticArgs args;
  args.body = row.item.body;
  args.clientTxnId = row.item.clientTxnId;
  args.msgType = row.item.msgType;
  // The bubble shows the time the message was queued, not the time of this refresh.
  args.serverTimestamp = Timestamp::fromMillisUtc(row.item.createdAt);
  args.replyToMessageId = row.item.replyToMatrixEventId;
  if (row.item.mentionedMessengerUserIds) {
    args.mentionedMessengerUserIds.emplace(row.item.mentionedMessengerUserIds->begin(),
                                           row.item.mentionedMessengerUserIds->end());
  }
  args.albumId = row.item.albumId;
  args.localImageBytes = row.imageBytes;
  ChatMessage bubble = pendingBubble(std::move(args));
  // A failed row keeps its stored error text, or gets the general send error when none was stored.
  if (row.item.isFailed()) {
    bubble = bubble.failed(row.item.lastError ? ErrorValue::fromText(*row.item.lastError)
                                              : ErrorValue::sendFailed());
  }
  return bubble;
}

// Makes the local bubbles match the outbox rows: bubbles whose row has gone are removed, rows
// without a bubble are added, and a bubble whose status differs from its row is rebuilt. The list
// is published once at the end, and only if something changed.
void MessagesController::syncOutbox(const QList<OutboxRow>& rows) {
  if (disposed_ || !currentReady()) return;
  QSet<QString> fresh;
  for (const OutboxRow& row : rows) fresh.insert(row.item.clientTxnId);

  QList<ChatMessage> list = currentReady()->messages;
  bool changed = false;
  const qsizetype before = list.size();
  // Three conditions guard the removal. A bubble sent directly was not in the last mirror and
  // stays, one whose row still exists stays, and a message the server has confirmed is no longer
  // local and stays too.
  list.removeIf([&](const ChatMessage& m) {
    return m.clientTxnId() && outboxTxnIds_.contains(*m.clientTxnId()) &&
           !fresh.contains(*m.clientTxnId()) && isLocal(m);
  });
  changed = list.size() != before;

  QHash<QString, qsizetype> byTxn;
  // Walking from the back lets the item nearest the front win when a transaction id occurs twice,
  // as insert overwrites the earlier entry.
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    if (list[i].clientTxnId()) byTxn.insert(*list[i].clientTxnId(), i);
  }
  QList<ChatMessage> added;
  for (const OutboxRow& row : rows) {
    auto it = byTxn.constFind(row.item.clientTxnId);
    if (it == byTxn.cend()) {
      // Prepending turns the rows round: A then B become B, A at the front of the list.
      added.prepend(outboxToBubble(row));
      continue;
    }
    const ChatMessage& existing = list[*it];
    // The echo can arrive before the row is deleted. Without this the sent message would turn back
    // into a queued bubble.
    if (existing.status() == ChatMessageStatus::sent) continue;
    ChatMessage bubble = outboxToBubble(row);
    if (bubble.status() != existing.status()) {
      list[*it] = std::move(bubble);
      changed = true;
    }
  }
  if (!added.isEmpty()) {
    list = added + list;
    changed = true;
  }
  // Remembered even when nothing changed: the next mirror needs these ids to see which rows have
  // gone, and retry uses them to choose its way.
  outboxTxnIds_ = std::move(fresh);
  if (changed) publishList(list);
}

// ---- attachments and albums ------------------------------------------------------------------------

namespace {

constexpr qint64 kMiB = 1'048'576;

proto::Bytes toBytes(const QByteArray& bytes) {
  return proto::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                      reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

std::optional<std::vector<std::int64_t>> stdIds(const std::optional<QList<std::int64_t>>& ids) {
  if (!ids) return std::nullopt;
  return std::vector<std::int64_t>(ids->begin(), ids->end());
}

// Read-mark failure streaks, shared by every controller of the process (one UI thread).
QHash<std::int64_t, int>& markReadFailures() {
  static QHash<std::int64_t, int> failures;
  return failures;
}
QSet<std::int64_t>& markReadReported() {
  static QSet<std::int64_t> reported;
  return reported;
}

}  // namespace

// Thirty seconds plus the size share, in milliseconds. No bytes give 30 s, one byte gives 31 s,
// and 5 MiB give 30 + 50 = 80 s. A negative size counts as zero.
async::Duration MessagesController::uploadTimeLimit(qint64 sizeBytes) {
  // Ten seconds per MiB, a begun second counting whole.
  const qint64 extraSeconds = (std::max<qint64>(sizeBytes, 0) * 10 + kMiB - 1) / kMiB;
  return async::Duration{(30 + extraSeconds) * 1000};
}

QCoro::Task<proto::AttachmentRef> MessagesController::uploadWithinLimit(
    std::shared_ptr<MessagesRpc> rpc, async::Scheduler* scheduler, PickedAttachment file) {
  const async::Duration limit = uploadTimeLimit(file.bytes.size());
  // The lambda refers to rpc and file, which live in this coroutine's frame until the wait is
  // over.
  auto uploading = async::withTimeout(*scheduler, limit, [&] {
    return rpc->uploadAttachment(toBytes(file.bytes), file.mimeType.toStdString(),
                                 file.fileName.toStdString());
  });
  auto ref = co_await uploading;
  co_return ref;
}

// Uploads first and shows the bubble only when the upload is done, unlike sendAlbumOptimistic. A
// failed or timed-out upload is thrown to the caller, and no bubble is left. Returns an empty
// string if the controller ended before the send.
QCoro::Task<QString> MessagesController::sendAttachment(std::optional<QString> albumId,
                                                        QByteArray bytes, QString mimeType,
                                                        QString fileName) {
  if (disposed_) co_return QString();
  QPointer<MessagesController> self(this);
  // A stalled upload would otherwise hold the composer in its sending state for good.
  auto uploading = uploadWithinLimit(rpc_, scheduler_,
                                     PickedAttachment{std::move(bytes), std::move(mimeType), std::move(fileName)});
  auto ref = co_await uploading;
  if (!self || self->disposed_) co_return QString();
  SendOptions options;
  options.albumId = std::move(albumId);
  options.attachment = std::move(ref);
  auto sending = self->sendMessage(QString(), std::move(options));
  auto txn = co_await sending;
  co_return txn;
}

// Shows a bubble for each file at once and leaves uploading to a detached task. Returns the album
// id, or none when there is no album to speak of. Without files a caption is sent as an ordinary
// message, and a blank one does nothing.
std::optional<QString> MessagesController::sendAlbumOptimistic(
    QString caption, QList<PickedAttachment> files, std::optional<QList<std::int64_t>> mentions) {
  if (disposed_) return std::nullopt;
  const QString trimmed = caption.trimmed();
  if (files.isEmpty()) {
    if (!trimmed.isEmpty()) {
      SendOptions options;
      options.mentionedMessengerUserIds = std::move(mentions);
      async::detach(sendMessage(trimmed, std::move(options)));
    }
    return std::nullopt;
  }
  const bool captionCounts = !trimmed.isEmpty();
  std::optional<QString> albumId;
  // Two files, or one file with a caption, form an album; a single file without a caption does
  // not.
  if (files.size() > 1 || captionCounts) albumId = newClientTxnId();

  QList<AlbumUploadEntry> entries;
  entries.reserve(files.size());
  for (PickedAttachment& file : files) {
    const QString txn = newClientTxnId();
    ChatMessage::OptimisticArgs args;
    args.body = file.fileName;
    args.clientTxnId = txn;
    args.msgType = matrixMsgTypeForMime(file.mimeType);
    // Taken before file is moved into its upload entry below.
    args.localImageBytes = file.bytes;
    args.localMimeType = file.mimeType;
    args.albumId = albumId;
    insertLocalPending(pendingBubble(std::move(args)));
    entries.append(AlbumUploadEntry{txn, std::move(file)});
  }
  if (captionCounts) {
    const QString txn = newClientTxnId();
    ChatMessage::OptimisticArgs args;
    args.body = trimmed;
    args.clientTxnId = txn;
    args.mentionedMessengerUserIds = mentions;
    args.albumId = albumId;
    args.threadId = threadRootEventId_;
    insertLocalPending(pendingBubble(std::move(args)));
    // The caption's bubble shows now, but its request waits for the files. albumId is set here,
    // since a caption alone is enough for one. Sending is left to releaseDeferredCaption.
    deferredCaptions_[*albumId] = DeferredCaption{txn, trimmed, std::move(mentions)};
  }
  async::detach(uploadAlbumInBackground(QPointer<MessagesController>(this), std::move(entries), albumId));
  return albumId;
}

// Uploads the files in turn and sends each one as soon as its upload is done. A failed upload
// marks its bubble and the next file goes on. Once all sends have ended, whether they succeeded or
// not, the caption is offered for release.
QCoro::Task<> MessagesController::uploadAlbumInBackground(QPointer<MessagesController> self,
                                                          QList<AlbumUploadEntry> entries,
                                                          std::optional<QString> albumId) {
  std::vector<QCoro::Task<>> sends;
  for (AlbumUploadEntry& entry : entries) {
    if (!self || self->disposed_) co_return;
    std::optional<proto::AttachmentRef> ref;
    std::exception_ptr failure;
    try {
      auto uploading = uploadWithinLimit(self->rpc_, self->scheduler_, std::move(entry.file));
      auto got = co_await uploading;
      ref = std::move(got);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self || self->disposed_) co_return;
    if (failure) {
      const ErrorValue error = ErrorValue::fromException(failure);
      self->markFailed(entry.txnId, error);
      if (self->onError_) self->onError_(error);
      continue;
    }
    // The bubble gets its attachment reference before the send starts. If the send then fails, a
    // retry can repeat the request without uploading the file again.
    self->patchUploaded(entry.txnId, *ref);
    const QString mime = QString::fromStdString(ref->mimeType);
    SendJob job{QString::fromStdString(ref->originalFilename),
                entry.txnId,
                matrixMsgTypeForMime(mime),
                ref,
                std::nullopt,
                std::nullopt,
                albumId,
                std::nullopt};
    // Started at once: uploads stay one at a time while the sends run alongside.
    sends.push_back(shootSendRpc(self, std::move(job)));
  }
  // These tasks are already running; the loop only waits for their ends, so the caption test sees
  // the final status of the files.
  for (QCoro::Task<>& send : sends) {
    co_await send;
  }
  if (!self || self->disposed_) co_return;
  self->releaseDeferredCaption(albumId);
}

void MessagesController::patchUploaded(const QString& clientTxnId,
                                       const proto::AttachmentRef& attachment) {
  replacePending(clientTxnId,
                 [&attachment](const ChatMessage& before) { return before.withUploadedAttachment(attachment); });
}

// Sends the caption held back for an album once none of the album's other messages on show is
// pending or failed. A failed file therefore holds it back until its retry succeeds and calls this
// again. Does nothing without a list on show or when no caption is held.
void MessagesController::releaseDeferredCaption(const std::optional<QString>& albumId) {
  if (!albumId || disposed_) return;
  auto held = deferredCaptions_.find(*albumId);
  if (held == deferredCaptions_.end() || !currentReady()) return;
  for (const ChatMessage& m : currentReady()->messages) {
    if (m.albumId() == albumId && m.clientTxnId() != held->second.txnId && isLocal(m)) return;
  }
  // Taken out of the map before the send starts, so a second call cannot send it again.
  DeferredCaption caption = std::move(held->second);
  deferredCaptions_.erase(held);
  SendJob job{caption.text,     caption.txnId, QStringLiteral("m.text"), std::nullopt,
              std::nullopt,     caption.mentions, albumId,           std::nullopt};
  async::detach(shootSendRpc(QPointer<MessagesController>(this), std::move(job)));
}

QCoro::Task<> MessagesController::editAlbum(ComposerAlbumEditResult edit) {
  return runEditAlbum(QPointer<MessagesController>(this), std::move(edit));
}

// Adds new files first, then deletes the removed ones, then settles the caption. The steps run one
// after another and are not undone: an upload or deletion that throws ends the edit there, with
// the earlier steps in place.
QCoro::Task<> MessagesController::runEditAlbum(QPointer<MessagesController> self,
                                               ComposerAlbumEditResult edit) {
  if (!self || self->disposed_) co_return;
  for (PickedAttachment& file : edit.addedAttachments) {
    if (!self || self->disposed_) co_return;
    auto sending = self->sendAttachment(edit.albumId, std::move(file.bytes), std::move(file.mimeType),
                                        std::move(file.fileName));
    co_await sending;
  }
  for (const QString& eventId : edit.removedEventIds) {
    if (!self || self->disposed_) co_return;
    auto deleting = self->deleteMessage(eventId);
    co_await deleting;
  }
  if (!self || self->disposed_) co_return;
  const QString caption = edit.caption.trimmed();
  if (edit.captionEventId) {
    // Clearing the text of an existing caption deletes the caption's message.
    if (caption.isEmpty()) {
      auto deleting = self->deleteMessage(*edit.captionEventId);
      co_await deleting;
      co_return;
    }
    const std::optional<ChatMessage> current = self->findByEventId(*edit.captionEventId);
    // An unchanged caption is not sent again, so the message does not come to be marked as edited.
    if (current && current->body().trimmed() == caption) co_return;
    auto editing = self->editMessage(*edit.captionEventId, caption, std::nullopt);
    co_await editing;
    co_return;
  }
  if (caption.isEmpty()) co_return;
  SendOptions options;
  options.albumId = edit.albumId;
  auto sending = self->sendMessage(caption, std::move(options));
  co_await sending;
}

QList<ChatMessage> MessagesController::albumMembersOf(const ChatMessage& message) const {
  // A message without an album has no members. Otherwise the result holds the loaded members in
  // list order, or at least the message itself, which may come from a search or the pins and not
  // be in the list.
  if (!message.albumId() || message.albumId()->isEmpty()) return {};
  const MessagesReady* ready = currentReady();
  if (!ready) return {message};
  QList<ChatMessage> members;
  for (const ChatMessage& m : ready->messages) {
    if (m.albumId() == message.albumId()) members.append(m);
  }
  if (members.isEmpty()) members.append(message);
  return members;
}

QCoro::Task<proto::AttachmentBytes> MessagesController::downloadThumbnail(
    QString mxcUrl, std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  // The transport is made on first use and shared with downloadFullSize.
  if (!attachments_) attachments_ = AttachmentTransport::over(rpc_);
  auto transport = attachments_;
  auto fetching = transport->thumbnail(mxcUrl.toStdString(), width, height);
  auto bytes = co_await fetching;
  co_return bytes;
}

QCoro::Task<proto::AttachmentBytes> MessagesController::downloadFullSize(QString mxcUrl) {
  if (!attachments_) attachments_ = AttachmentTransport::over(rpc_);
  auto transport = attachments_;
  auto fetching = transport->full(mxcUrl.toStdString());
  auto bytes = co_await fetching;
  co_return bytes;
}

// ---- edits and deletes ---------------------------------------------------------------------------------

bool MessagesController::replaceByEventId(
    const QString& eventId, const std::function<ChatMessage(const ChatMessage&)>& change) {
  // The change function runs at most once, on a copy of the list. Returns false when no list is on
  // show or the message is not loaded, for instance after a restart that brought only a newer
  // page.
  if (disposed_ || !currentReady()) return false;
  const QList<ChatMessage>& shown = indexedList();
  const auto at = index_->byEvent(eventId);
  if (!at) return false;
  QList<ChatMessage> list = shown;
  const ChatMessage before = list[*at];
  list[*at] = change(before);
  index_->replaced(*at, before, list[*at]);
  publishList(list);
  index_->bind(stateRevision_);
  return true;
}

QCoro::Task<> MessagesController::editMessage(QString eventId, QString text,
                                              std::optional<QList<std::int64_t>> mentions) {
  return runEdit(QPointer<MessagesController>(this), std::move(eventId), std::move(text),
                 std::move(mentions));
}

// Shows the edit at once and then asks the server. On success the stored text, time and mentions
// take the place of the local ones; on failure the old message comes back, onError_ is told and
// the exception goes on to the caller. A message that is not loaded or already deleted is left
// alone without a request.
QCoro::Task<> MessagesController::runEdit(QPointer<MessagesController> self, QString eventId,
                                          QString text, std::optional<QList<std::int64_t>> mentions) {
  if (!self || self->disposed_ || !self->currentReady()) co_return;
  // A copy, because the undo needs the message as it was before the local edit.
  const std::optional<ChatMessage> original = self->findByEventId(eventId);
  if (!original || original->isDeleted()) co_return;
  const Timestamp now = Timestamp::fromMillisUtc(self->scheduler_->systemMillis());
  self->replaceByEventId(eventId, [&](const ChatMessage& m) { return m.withEdit(now, text, mentions); });

  auto rpc = self->rpc_;
  std::optional<proto::MessengerMessage> stored;
  std::exception_ptr failure;
  try {
    auto editing = rpc->editMessage(self->roomId_, eventId.toStdString(), text.toStdString(), stdIds(mentions));
    auto got = co_await editing;
    stored = std::move(got);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_) co_return;
  if (failure) {
    // Only this message goes back: whatever else arrived meanwhile stays.
    self->replaceByEventId(eventId, [&](const ChatMessage&) { return *original; });
    if (self->onError_) self->onError_(ErrorValue::fromException(failure));
    std::rethrow_exception(failure);
  }
  if (!self->currentReady()) co_return;
  const Timestamp editedAt =
      stored->editedAt.value_or(Timestamp::fromMillisUtc(self->scheduler_->systemMillis()));
  std::optional<QList<std::int64_t>> storedMentions;
  if (stored->mentionedMessengerUserIds) {
    storedMentions.emplace(stored->mentionedMessengerUserIds->begin(), stored->mentionedMessengerUserIds->end());
  }
  const QString body = QString::fromStdString(stored->body);
  self->replaceByEventId(eventId, [&](const ChatMessage& m) { return m.withEdit(editedAt, body, storedMentions); });
}

QCoro::Task<> MessagesController::deleteMessage(QString eventId) {
  return runDelete(QPointer<MessagesController>(this), std::move(eventId));
}

// Works like runEdit: the message shows as deleted at once and is put back if the server refuses.
// Success needs no further step, since the live deletion event finds the message already deleted.
QCoro::Task<> MessagesController::runDelete(QPointer<MessagesController> self, QString eventId) {
  if (!self || self->disposed_ || !self->currentReady()) co_return;
  const std::optional<ChatMessage> original = self->findByEventId(eventId);
  if (!original || original->isDeleted()) co_return;
  const Timestamp now = Timestamp::fromMillisUtc(self->scheduler_->systemMillis());
  self->replaceByEventId(eventId, [&](const ChatMessage& m) { return m.withDelete(now); });

  auto rpc = self->rpc_;
  std::exception_ptr failure;
  try {
    auto deleting = rpc->deleteMessage(self->roomId_, eventId.toStdString());
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || self->disposed_ || !failure) co_return;
  self->replaceByEventId(eventId, [&](const ChatMessage&) { return *original; });
  if (self->onError_) self->onError_(ErrorValue::fromException(failure));
  std::rethrow_exception(failure);
}

// ---- reactions ----------------------------------------------------------------------------------------

QCoro::Task<> MessagesController::toggleReaction(QString eventId, QString key) {
  if (disposed_) co_return;
  // Looks for the user's own reaction with this key. The hash has no fixed order, so if there are
  // several the lowest order number, the one learned first, is chosen. Nothing is changed locally:
  // the reaction shows or goes when its event arrives, and a failed request leaves things as they
  // are.
  const ReactionRef* own = nullptr;
  QString ownId;
  for (auto it = reactionRefs_.cbegin(); it != reactionRefs_.cend(); ++it) {
    const ReactionRef& ref = it.value();
    if (ref.targetEventId == eventId && ref.key == key && ref.reactorMatrixUserId == myMatrixUserId_ &&
        (!own || ref.order < own->order)) {
      own = &ref;
      ownId = it.key();
    }
  }
  auto rpc = rpc_;
  const std::int64_t roomId = roomId_;
  try {
    if (own) {
      auto removing = rpc->removeReaction(roomId, ownId.toStdString());
      co_await removing;
    } else {
      auto sending = rpc->sendReaction(roomId, eventId.toStdString(), key.toStdString());
      co_await sending;
    }
  } catch (...) {
  }
}

void MessagesController::onReactionEvent(const proto::MessengerEvent& event) { applyReaction(event); }

// Serves live events and the listed reactions alike, so the same reaction can come twice; the
// second one is dropped by its id. A redaction carries just that id, which is why reactionRefs_
// remembers the message, key and person it stood for. An unknown id is ignored.
void MessagesController::applyReaction(const proto::MessengerEvent& event) {
  if (disposed_ || !event.reactionEventId) return;
  const QString reactionId = QString::fromStdString(*event.reactionEventId);
  if (event.reactionRedacted.value_or(false)) {
    auto ref = reactionRefs_.find(reactionId);
    if (ref == reactionRefs_.end()) return;
    const ReactionRef removed = ref.value();
    reactionRefs_.erase(ref);
    auto target = reactions_.find(removed.targetEventId);
    if (target != reactions_.end()) {
      ReactionKeys& keys = target.value();
      auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == removed.key; });
      if (key != keys.end()) {
        key->second.remove(removed.reactorMatrixUserId);
        // A key without people goes, and so does a message without keys, so neither leaves an
        // empty group behind.
        if (key->second.isEmpty()) keys.erase(key);
        if (keys.empty()) reactions_.erase(target);
      }
    }
  } else {
    if (!event.reactionTargetEventId || !event.reactionKey || !event.reactionReactorMatrixUserId) return;
    if (reactionRefs_.contains(reactionId)) return;
    ReactionRef ref{QString::fromStdString(*event.reactionTargetEventId),
                    QString::fromStdString(*event.reactionKey),
                    QString::fromStdString(*event.reactionReactorMatrixUserId), ++reactionOrder_};
    ReactionKeys& keys = reactions_[ref.targetEventId];
    auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == ref.key; });
    if (key == keys.end()) {
      // New keys are added at the end, so the groups keep the order in which their keys were first
      // seen.
      keys.emplace_back(ref.key, QSet<QString>{});
      key = keys.end() - 1;
    }
    key->second.insert(ref.reactorMatrixUserId);
    reactionRefs_.insert(reactionId, std::move(ref));
  }
  ++reactionsRevision_;
  Q_EMIT reactionsRevisionChanged();
}

QList<ReactionGroup> MessagesController::reactionsFor(const QString& eventId) const {
  QList<ReactionGroup> out;
  auto target = reactions_.constFind(eventId);
  if (target == reactions_.cend()) return out;
  // One group for each key, with the number of people and whether the user is one of them.
  for (const auto& [key, reactors] : target.value()) {
    if (reactors.isEmpty()) continue;
    out.append(ReactionGroup{key, reactors.size(), reactors.contains(myMatrixUserId_)});
  }
  return out;
}

void MessagesController::seedAfterFirstPage(const QList<ChatMessage>& list) {
  // These requests run detached beside each other, and the list is already on show while they
  // wait. Reactions are asked for by event id, receipts for the whole room.
  seedAppended(list);
  async::detach(seedEvents(
      QPointer<MessagesController>(this),
      [](MessagesRpc& rpc, std::int64_t roomId) { return rpc.listReadReceipts(roomId); },
      &MessagesController::applyReadReceipt));
  async::detach(runLoadPinned(QPointer<MessagesController>(this)));
}

void MessagesController::seedAppended(const QList<ChatMessage>& list) {
  std::vector<std::string> ids;
  for (const ChatMessage& m : list) {
    // Local bubbles have no event id yet and cannot be asked about. If none is left, no request is
    // made.
    if (m.matrixEventId()) ids.push_back(m.matrixEventId()->toStdString());
  }
  if (ids.empty()) return;
  async::detach(seedEvents(
      QPointer<MessagesController>(this),
      [ids = std::move(ids)](MessagesRpc& rpc, std::int64_t roomId) mutable {
        // The ids are moved out, so this function works only once; seedEvents calls it a single
        // time.
        return rpc.listReactions(roomId, std::move(ids));
      },
      &MessagesController::applyReaction));
}

QCoro::Task<> MessagesController::seedEvents(QPointer<MessagesController> self, EventLister list,
                                             void (MessagesController::*apply)(const proto::MessengerEvent&)) {
  if (!self || self->disposed_) co_return;
  auto rpc = self->rpc_;
  std::vector<proto::MessengerEvent> events;
  try {
    auto listing = list(*rpc, self->roomId_);
    auto got = co_await listing;
    events = std::move(got);
  } catch (...) {
    co_return;
  }
  // There is no generation check, since reactions and receipts are stored by event id and user and
  // not by list position, so they also hold after a restart.
  if (!self || self->disposed_) co_return;
  for (const auto& e : events) ((*self).*apply)(e);
}

// ---- pins ------------------------------------------------------------------------------------------------

QCoro::Task<> MessagesController::loadPinned() { return runLoadPinned(QPointer<MessagesController>(this)); }

QCoro::Task<> MessagesController::runLoadPinned(QPointer<MessagesController> self) {
  if (!self || self->disposed_) co_return;
  // Pins change quickly (pin, then unpin): the server may answer the earlier list last.
  const auto turn = self->pinnedReads_.take();
  auto rpc = self->rpc_;
  std::vector<proto::MessengerMessage> pinned;
  try {
    auto listing = rpc->listPinnedMessages(self->roomId_);
    auto got = co_await listing;
    pinned = std::move(got);
  } catch (...) {
    co_return;
  }
  if (!turn.current() || self->disposed_) co_return;
  // Pinned messages are kept apart from the shown list, because an old pin may lie far outside the
  // loaded pages. A failed request returns above and keeps the previous pins.
  QList<ChatMessage> list = self->pageToList(pinned);
  QSet<QString> ids;
  for (const ChatMessage& m : list) {
    if (m.matrixEventId()) ids.insert(*m.matrixEventId());
  }
  self->pinnedIds_ = std::move(ids);
  self->pinnedMessages_ = std::move(list);
  Q_EMIT self->pinnedMessagesChanged();
}

QCoro::Task<> MessagesController::pinMessage(QString eventId) {
  return changePin(QPointer<MessagesController>(this), std::move(eventId), true);
}

QCoro::Task<> MessagesController::unpinMessage(QString eventId) {
  return changePin(QPointer<MessagesController>(this), std::move(eventId), false);
}

// Asks the server first and then reads the whole pinned list again instead of changing it locally.
// A refused change is thrown to the caller, and the pins on show stay as they were.
QCoro::Task<> MessagesController::changePin(QPointer<MessagesController> self, QString eventId, bool pin) {
  if (!self || self->disposed_) co_return;
  auto rpc = self->rpc_;
  const std::int64_t roomId = self->roomId_;
  auto changing = pin ? rpc->pinMessage(roomId, eventId.toStdString()) : rpc->unpinMessage(roomId, eventId.toStdString());
  co_await changing;
  if (!self || self->disposed_) co_return;
  auto loading = runLoadPinned(self);
  co_await loading;
}

void MessagesController::onPinnedEvent(const proto::MessengerEvent& event) {
  QSet<QString> ids;
  if (event.pinnedEventIds) {
    for (const auto& id : *event.pinnedEventIds) ids.insert(QString::fromStdString(id));
  }
  // The event carries only ids, so the messages must be fetched. An equal set, as after the reload
  // that followed our own change, needs no request. A missing list counts as no pins.
  if (ids == pinnedIds_) return;
  async::detach(runLoadPinned(QPointer<MessagesController>(this)));
}

// ---- read marks and receipts ----------------------------------------------------------------------------

std::optional<QString> MessagesController::receiptThreadRootFor(const QString& eventId) const {
  // In a thread the receipt names the thread's root, except when the message read is the root
  // itself. In the main list there is none.
  if (threadRootEventId_ && !threadRootEventId_->isEmpty() && *threadRootEventId_ != eventId) {
    return threadRootEventId_;
  }
  return std::nullopt;
}

// Does not throw when the request fails; the failure is counted for the room instead. Room id and
// thread flag are copied before the wait, because the controller may be gone when the answer
// comes.
QCoro::Task<> MessagesController::markRead(QString eventId) {
  if (disposed_) co_return;
  auto rpc = rpc_;
  const std::int64_t roomId = roomId_;
  const bool thread = threadRootEventId_.has_value();
  std::exception_ptr failure;
  try {
    auto marking = rpc->markRead(roomId, eventId.toStdString(), stdText(receiptThreadRootFor(eventId)));
    co_await marking;
  } catch (...) {
    failure = std::current_exception();
  }
  // The streak belongs to the room, not to this controller: counted even after dispose.
  if (!failure) {
    markReadFailures().remove(roomId);
    markReadReported().remove(roomId);
    co_return;
  }
  const int streak = markReadFailures().value(roomId, 0) + 1;
  markReadFailures().insert(roomId, streak);
  // The first failure in a row stays silent, the second is reported, and later ones are silent
  // again. A success clears both records, after which a new streak can be reported.
  if (streak >= 2 && !markReadReported().contains(roomId)) {
    markReadReported().insert(roomId);
    KivMessengerDiagnostics::reportPersistent(failure, {{"op", "markRead"},
                                                        {"roomId", std::to_string(roomId)},
                                                        {"thread", thread ? "true" : "false"},
                                                        {"streak", std::to_string(streak)}});
  }
}

void MessagesController::onReceiptEvent(const proto::MessengerEvent& event) { applyReadReceipt(event); }

void MessagesController::applyReadReceipt(const proto::MessengerEvent& event) {
  if (disposed_ || event.roomId != roomId_ || !event.readReceiptMatrixUserId || !event.readReceiptEventId) {
    return;
  }
  // The time of the message read is better than the time of the receipt, because
  // readByPeerMatrixIds compares with message times. The event's own time serves only when the
  // message is not loaded.
  std::int64_t at = event.serverTimestamp.micros;
  if (currentReady()) {
    const QList<ChatMessage>& shown = indexedList();
    if (const auto pos = index_->byEvent(QString::fromStdString(*event.readReceiptEventId))) {
      at = shown[*pos].serverTimestamp().micros;
    }
  }
  const QString user = QString::fromStdString(*event.readReceiptMatrixUserId);
  auto known = receipts_.find(user);
  if (known != receipts_.end()) {
    // A receipt only moves forward: for a user known at 100, one at 80 is ignored and one at 120
    // takes over.
    if (*known >= at) return;
    // Several users may share one time, so the old entry is picked by name. It must go before the
    // new one is added, since receiptsByTime_ holds one entry for each user.
    auto [from, to] = receiptsByTime_.equal_range(*known);
    for (auto it = from; it != to; ++it) {
      if (it->second == user) {
        receiptsByTime_.erase(it);
        break;
      }
    }
    *known = at;
  } else {
    receipts_.insert(user, at);
  }
  receiptsByTime_.emplace(at, user);
  ++receiptsRevision_;
  Q_EMIT receiptsRevisionChanged();
}

QSet<QString> MessagesController::readByPeerMatrixIds(const ChatMessage& message) const {
  QSet<QString> out;
  // Whoever has read up to this time or later has read the message. With receipts at 100 and 200,
  // a message at 150 was read by the second user only. The user's own receipt is left out.
  for (auto it = receiptsByTime_.lower_bound(message.serverTimestamp().micros); it != receiptsByTime_.end(); ++it) {
    if (it->second != myMatrixUserId_) out.insert(it->second);
  }
  return out;
}

// ---- forwarding, search, tasks ----------------------------------------------------------------------------

QCoro::Task<> MessagesController::forwardMessagesToRooms(QList<ChatMessage> messages,
                                                         QList<std::int64_t> roomIds) {
  QPointer<MessagesController> self(this);
  QSet<std::int64_t> done;
  for (const std::int64_t roomId : roomIds) {
    // A room named twice is served once. Rooms are served in turn, and an exception from one ends
    // the run before the next.
    if (done.contains(roomId)) continue;
    done.insert(roomId);
    if (!self) co_return;
    auto forwarding = self->forwardMessages(messages, roomId);
    co_await forwarding;
  }
}

QCoro::Task<> MessagesController::forwardMessages(QList<ChatMessage> messages, std::int64_t targetRoomId) {
  QPointer<MessagesController> self(this);
  // Oldest first, so the copies reach the target room in the order they were written. Messages
  // with equal times keep the order they were given in.
  std::stable_sort(messages.begin(), messages.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.serverTimestamp().micros < b.serverTimestamp().micros;
  });
  QSet<QString> albums;
  for (const ChatMessage& m : messages) {
    if (m.albumId() && !m.albumId()->isEmpty()) {
      // The first chosen member brings the whole album along, so its other members are skipped
      // here.
      if (albums.contains(*m.albumId())) continue;
      albums.insert(*m.albumId());
    }
    if (!self) co_return;
    auto forwarding = runForwardOne(self, m, targetRoomId);
    co_await forwarding;
  }
}

QCoro::Task<> MessagesController::runForwardOne(QPointer<MessagesController> self, ChatMessage message,
                                                std::int64_t targetRoomId) {
  if (!self) co_return;
  QList<ChatMessage> group = message.albumId() && !message.albumId()->isEmpty()
                                 ? self->albumMembersOf(message)
                                 : QList<ChatMessage>{message};
  std::stable_sort(group.begin(), group.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.serverTimestamp().micros < b.serverTimestamp().micros;
  });
  // Attachments go first and texts after them, so a caption follows its files. An item with
  // neither an attachment nor visible text is left out.
  QList<ChatMessage> items;
  for (const ChatMessage& m : group) {
    if (m.attachment()) items.append(m);
  }
  for (const ChatMessage& m : group) {
    if (!m.attachment() && !m.body().trimmed().isEmpty()) items.append(m);
  }
  if (items.isEmpty()) co_return;

  QString name;
  // A message that was itself forwarded keeps the name it came with. Otherwise the sender's
  // display name is used, and the local part of the user id when there is none.
  if (message.forwardedFrom()) {
    name = *message.forwardedFrom();
  } else if (message.senderDisplayName()) {
    name = *message.senderDisplayName();
  } else {
    name = forwardLocalPart(message.senderMatrixUserId());
  }
  const std::optional<std::int64_t> fromUser =
      message.forwardedFromUid() ? message.forwardedFromUid() : message.senderMessengerUserId();
  std::optional<std::string> albumId;
  // The copies get an album id of their own, so they do not join the original album. A single item
  // needs none.
  if (items.size() > 1) albumId = newClientTxnId().toStdString();
  const std::int64_t ownRoom = self->roomId_;
  auto rpc = self->rpc_;

  for (const ChatMessage& item : items) {
    if (!self) co_return;
    std::optional<ForwardSource> source = item.forwardSource();
    // A source the item already carries is passed on. This room is named as the source only for a
    // message that was not forwarded, as a forwarded one did not begin here.
    if (!source && !item.isForwarded() && item.matrixEventId() && !item.matrixEventId()->isEmpty() &&
        ownRoom > 0) {
      source = ForwardSource{ownRoom, *item.matrixEventId()};
    }
    const QString msgType = item.attachment()
                                ? matrixMsgTypeForMime(QString::fromStdString(item.attachment()->mimeType))
                                : QStringLiteral("m.text");
    SendMessageOptions options;
    options.attachment = item.attachment();
    options.albumId = albumId;
    options.forwardedFromName = name.toStdString();
    options.forwardedFromMessengerUserId = fromUser;
    if (source) {
      options.forwardedFromRoomId = source->roomId;
      options.forwardedFromEventId = source->eventId.toStdString();
    }
    // Each copy gets a fresh transaction id and is waited for before the next, which keeps their
    // order. There is no bubble and no second try here: an error goes to the caller and the
    // remaining items are not sent.
    auto sending = rpc->sendMessage(targetRoomId, item.body().toStdString(), msgType.toStdString(),
                                    newClientTxnId().toStdString(), std::move(options));
    co_await sending;
  }
}

QCoro::Task<QList<ChatMessage>> MessagesController::searchMessages(QString query) {
  // Fewer than two characters after trimming give an empty result without a request. Whatever is
  // found goes to the caller only and does not enter the shown list.
  if (query.trimmed().size() < 2) co_return QList<ChatMessage>{};
  auto rpc = rpc_;
  auto searching = rpc->searchMessages(roomId_, query.toStdString());
  auto found = co_await searching;
  QList<ChatMessage> out;
  out.reserve(static_cast<qsizetype>(found.size()));
  for (const auto& m : found) out.append(ChatMessage::fromServer(m));
  co_return out;
}

QCoro::Task<proto::TaskLink> MessagesController::createTaskFromMessage(QString body, QString eventId) {
  // The local copy keeps the connection object alive through the wait. A refusal by the server is
  // thrown to the caller.
  auto rpc = rpc_;
  auto creating = rpc->createTaskFromMessage(roomId_, eventId.toStdString(), body.toStdString());
  auto link = co_await creating;
  co_return link;
}

}  // namespace kiv::messenger
