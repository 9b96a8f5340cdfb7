#pragma once
// The message list of one open conversation: a room's main timeline or one thread. Shows the
// cached page at once, loads and pages from the server, merges the live event stream (so one's
// own message is shown once whichever of send reply and echo comes first), and sends texts and
// stickers: six tries, or the persistent outbox for plain texts of the main timeline. Albums
// show their bubbles at once and upload in the background; edits and deletes show at once and
// roll back on failure; reactions, pins and read positions follow the room's events.
//
//   MessagesController c({.events = source, .roomId = 7, .rpc = rpc, .myMatrixUserId = me,
//                         .myMessengerUserId = 12, .cache = store, .outbox = outbox});
//   QObject::connect(&c, &MessagesController::stateChanged, view, &View::rebuild);
//   kiv::async::detach(c.init());
//   auto txn = co_await c.sendMessage(u"hello"_s);
//   ...
//   c.dispose();
//
// Window-free: screens observe it through the change signals and call its operations. A list
// taken from the state is a value: a change edits the shown list in place only while nobody
// else holds it (copy on write), and notifies. Nothing is published or sent once disposed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include "async/completion.h"
#include "async/latest.h"
#include "async/scheduler.h"
#include "async/stream.h"
#include "messages/chat_message.h"
#include "messages/error_value.h"
#include "messages/messages_state.h"
#include "messages/picked_attachment.h"
#include "protocol/attachment_bytes.h"
#include "protocol/messenger_event.h"
#include "protocol/messenger_message_list_page.h"
#include "protocol/sticker.h"
#include "runtime/session_bound.h"
#include "protocol/task_link.h"

namespace kiv::messenger {

class AttachmentTransport;
class CrmRoomController;
class MessagesRpc;
class MessengerCacheStore;
class OutboxSender;
struct OutboxItem;
struct OutboxTextOptions;

// Subscribes a handler to the signed-in user's event stream.
using MessengerEventSource =
    std::function<async::Subscription(std::function<void(const proto::MessengerEvent&)>)>;

// The persistent outbox as the controller uses it (the runtime's OutboxSender in the app).
class MessagesOutbox {
 public:
  virtual ~MessagesOutbox() = default;
  virtual QCoro::Task<> enqueueText(QString body, QString clientTxnId, std::int64_t roomId,
                                    OutboxTextOptions options) = 0;
  virtual QCoro::Task<> retry(QString clientTxnId) = 0;
  virtual QCoro::Task<> discard(QString clientTxnId) = 0;

  // Calls fail with the handle's state error once the sender's session has ended.
  static std::shared_ptr<MessagesOutbox> over(SessionBound<OutboxSender> sender);
};

// Reads a whole file off the UI thread; none when it cannot be read.
using OutboxFileReader = std::function<QCoro::Task<std::optional<QByteArray>>(QString path)>;

// A newest-first list's read boundary: the event id of the item at min(unread, length) - 1, or
// none (no or zero unread count, an empty list, or a bubble without event id there).
std::optional<QString> readBoundaryOf(const QList<ChatMessage>& messages,
                                      std::optional<std::int64_t> unreadCount);

// A new client transaction id: 8-4-4-4-12 lowercase hexadecimal digits from 16 random bytes.
QString newClientTxnId();


class MessagesController : public QObject {
  Q_OBJECT

 public:
  struct Args {
    MessengerEventSource events;
    std::int64_t roomId = 0;
    std::shared_ptr<MessagesRpc> rpc;
    QString myMatrixUserId;
    std::int64_t myMessengerUserId = 0;
    // Main timeline of a chat screen only; either may be absent.
    QPointer<MessengerCacheStore> cache;
    std::shared_ptr<MessagesOutbox> outbox;
    std::optional<QString> threadRootEventId;
    // Retry waits and the clock of pending bubbles; the real scheduler when null.
    async::Scheduler* scheduler = nullptr;
    // The outbox's own attachment folder: only images inside it are shown on row bubbles.
    QString outboxAttachmentDirectory;
    // Reads outbox image files; OutboxSender::readAttachmentFile inside the folder when empty.
    OutboxFileReader readFile;
  };

  struct SendOptions {
    std::optional<QString> albumId;
    std::optional<proto::AttachmentRef> attachment;
    std::optional<QList<std::int64_t>> mentionedMessengerUserIds;
    std::optional<QString> replyToMatrixEventId;
  };

  using ErrorCallback = std::function<void(const ErrorValue& error)>;

  static constexpr int kMaxBufferedEvents = 100;
  static constexpr int kPageSize = 50;
  static constexpr int kCachePageSize = 50;
  // A room busier than the buffer per first-page round trip restarts at most this many times
  // in a row; the next full buffer applies the page and merges what the buffer holds.
  static constexpr int kMaxRestartsInRow = 3;
  static constexpr async::Duration kSendRetryDelays[] = {
      async::Duration{1'000}, async::Duration{3'000}, async::Duration{10'000},
      async::Duration{15'000}, async::Duration{30'000}};
  static constexpr int kSendTries = 6;

  explicit MessagesController(Args args, QObject* parent = nullptr);
  ~MessagesController() override;

  // ---- loading (starts nothing before init)
  // Returns once the first server page has been applied or has failed; again: a restart.
  QCoro::Task<> init();
  // Fetches the next older page; while one is being fetched, waits for it instead. Before any
  // server page arrived (the cached page is shown) it brings the newest page first.
  QCoro::Task<> loadMore();
  QCoro::Task<> refreshLatest();
  // Idempotent; cancels the subscriptions at once.
  void dispose();
  bool isDisposed() const { return disposed_; }

  // ---- observable state
  const MessagesState& state() const { return state_; }
  const QSet<QString>& typingUsers() const { return typingUsers_; }
  const QSet<QString>& typingBots() const { return typingBots_; }
  int receiptsRevision() const { return receiptsRevision_; }
  int reactionsRevision() const { return reactionsRevision_; }
  const QList<ChatMessage>& pinnedMessages() const { return pinnedMessages_; }
  const std::optional<ChatMessage>& replyTarget() const { return replyTarget_; }
  bool initialLoadDone() const { return initialLoadDone_; }
  // The first page failed while only bubbles sent meanwhile were shown; init() tries again.
  bool firstLoadFailed() const { return firstLoadError_.has_value(); }
  bool taskIntegrationAvailable() const { return taskIntegrationAvailable_; }
  CrmRoomController& crmRoom() const { return *crmRoom_; }
  void setOnError(ErrorCallback onError) { onError_ = std::move(onError); }
  const ErrorCallback& onError() const { return onError_; }

  std::int64_t roomId() const { return roomId_; }
  const std::optional<QString>& threadRootEventId() const { return threadRootEventId_; }
  int loadGeneration() const { return loadGeneration_; }

  // ---- queries on the loaded list
  std::optional<ChatMessage> findByEventId(const QString& eventId) const;
  std::optional<QString> readBoundaryEventId() const;
  std::optional<ChatMessage> lastOwnSentMessage() const;

  // ---- sending
  // The new transaction id, once the send has been delivered, queued or marked failed.
  QCoro::Task<QString> sendMessage(QString body, SendOptions options = {});
  QCoro::Task<QString> sendSticker(proto::Sticker sticker,
                                   std::optional<QString> replyToMatrixEventId = std::nullopt);
  QCoro::Task<> retry(QString clientTxnId);
  QCoro::Task<> retryAllFailed();
  bool isOutboxTxn(const QString& clientTxnId) const;
  QCoro::Task<> retryOutbox(QString clientTxnId);
  QCoro::Task<> discardOutbox(QString clientTxnId);
  void setReplyTarget(std::optional<ChatMessage> message);
  void clearReplyTarget();
  // Every failure is ignored.
  QCoro::Task<> sendTyping(bool typing);

  // ---- attachments and albums
  // 30 s plus 10 s per MiB begun, for one file's upload.
  static async::Duration uploadTimeLimit(qint64 sizeBytes);
  // Uploads within the limit of its size, then sends it (the file name as body); the upload's
  // failure reaches the caller. Empty once disposed.
  QCoro::Task<QString> sendAttachment(std::optional<QString> albumId, QByteArray bytes,
                                      QString mimeType, QString fileName);
  // Shows every bubble at once and uploads in the background, one file at a time; the caption
  // waits until every file of the album is sent. The album id, or none for a single file
  // without caption.
  std::optional<QString> sendAlbumOptimistic(QString caption, QList<PickedAttachment> files,
                                             std::optional<QList<std::int64_t>> mentions = std::nullopt);
  // Added files, then removals, then the caption; the first failure ends it and is rethrown.
  QCoro::Task<> editAlbum(ComposerAlbumEditResult edit);
  // Loaded members of the message's album, newest first (empty without an album id).
  QList<ChatMessage> albumMembersOf(const ChatMessage& message) const;
  bool holdsCaption(const QString& albumId) const { return deferredCaptions_.count(albumId) > 0; }
  QCoro::Task<proto::AttachmentBytes> downloadThumbnail(QString mxcUrl, std::optional<std::int64_t> width,
                                                        std::optional<std::int64_t> height);
  QCoro::Task<proto::AttachmentBytes> downloadFullSize(QString mxcUrl);

  // ---- edits and deletes: shown at once, rolled back (that message only) on failure, which
  // is told to onError and rethrown. Nothing for a message not loaded or already deleted.
  QCoro::Task<> editMessage(QString eventId, QString text,
                            std::optional<QList<std::int64_t>> mentionedMessengerUserIds = std::nullopt);
  QCoro::Task<> deleteMessage(QString eventId);

  // ---- reactions and pins
  // Adds one's own reaction, or removes it when the known reactions hold it; nothing changes
  // until the event arrives. Never fails.
  QCoro::Task<> toggleReaction(QString eventId, QString key);
  // In the order the keys first appeared.
  QList<ReactionGroup> reactionsFor(const QString& eventId) const;
  QCoro::Task<> pinMessage(QString eventId);
  QCoro::Task<> unpinMessage(QString eventId);
  // Never fails.
  QCoro::Task<> loadPinned();
  bool isPinned(const QString& eventId) const { return pinnedIds_.contains(eventId); }

  // ---- read marks, receipts, forwarding, search, tasks
  // Never fails; a room's second failure in a row is reported once per streak.
  QCoro::Task<> markRead(QString eventId);
  std::optional<QString> receiptThreadRootFor(const QString& eventId) const;
  // Others who have read up to the message (never oneself).
  QSet<QString> readByPeerMatrixIds(const ChatMessage& message) const;
  // Oldest first, an album once with all its loaded members; the first failure ends it.
  QCoro::Task<> forwardMessagesToRooms(QList<ChatMessage> messages, QList<std::int64_t> roomIds);
  QCoro::Task<> forwardMessages(QList<ChatMessage> messages, std::int64_t targetRoomId);
  // Empty without a call when the trimmed query is shorter than 2 characters.
  QCoro::Task<QList<ChatMessage>> searchMessages(QString query);
  QCoro::Task<proto::TaskLink> createTaskFromMessage(QString body, QString eventId);

 Q_SIGNALS:
  void stateChanged();
  void typingUsersChanged();
  void typingBotsChanged();
  void receiptsRevisionChanged();
  void reactionsRevisionChanged();
  void pinnedMessagesChanged();
  void replyTargetChanged();

 private:
  struct SendJob {
    QString body;
    QString clientTxnId;
    QString msgType;
    std::optional<proto::AttachmentRef> attachment;
    std::optional<QString> replyToMatrixEventId;
    std::optional<QList<std::int64_t>> mentionedMessengerUserIds;
    std::optional<QString> albumId;
    std::optional<std::int64_t> stickerId;
  };
  struct OutboxRow;
  class ListIndex;

  // The list operations work on: the ready list, or the one an error kept.
  const MessagesReady* currentReady() const;
  // Publishes; a state equal to the current one notifies nobody unless the list's items were
  // replaced (equality ignores some fields of a message).
  void publish(MessagesState state, bool itemsReplaced = false);
  // A new ready list from `base` (the current flags when none given).
  void publishList(QList<ChatMessage> messages, std::optional<bool> hasMore = std::nullopt,
                   std::optional<bool> paginating = std::nullopt);

  // Merge rule; the index follows the list when it is the one given.
  bool acceptIncomingInto(QList<ChatMessage>& list, const proto::MessengerMessage& message,
                          ListIndex* index) const;
  QList<ChatMessage> pageToList(const std::vector<proto::MessengerMessage>& page) const;
  // Local pending and failed bubbles (shown or set aside by a restart) that `list` does not
  // hold, put in front.
  void carryLocalBubbles(QList<ChatMessage>& list) const;
  // The current list with the index brought up to date for it (empty when none).
  const QList<ChatMessage>& indexedList() const;
  // Runs `change` on the shown list in place with the index up to date, keeping the index in
  // step; when it reports a change the state is notified as publishList would. Nothing without
  // a list or once disposed.
  bool editShownList(const std::function<bool(QList<ChatMessage>&)>& change);
  void insertLocalPending(const ChatMessage& bubble);
  void markFailed(const QString& clientTxnId, const ErrorValue& error);

  void onEvent(const proto::MessengerEvent& event);
  void onLiveMessage(const proto::MessengerMessage& message);
  void onMessageUpdated(const proto::MessengerMessage& message, bool deletion);
  void onTaskBadge(const proto::MessengerEvent& event);
  void onReceiptEvent(const proto::MessengerEvent& event);
  void onReactionEvent(const proto::MessengerEvent& event);
  void onPinnedEvent(const proto::MessengerEvent& event);
  // Started without waiting once the first page is shown, and for each older page.
  void seedAfterFirstPage(const QList<ChatMessage>& list);
  void seedAppended(const QList<ChatMessage>& list);

  void syncOutbox(const QList<OutboxRow>& rows);
  ChatMessage outboxToBubble(const OutboxRow& row) const;
  ChatMessage pendingBubble(ChatMessage::OptimisticArgs args) const;

  static QCoro::Task<> runInit(QPointer<MessagesController> self);
  static QCoro::Task<> readCachedPage(QPointer<MessagesController> self, int generation);
  static QCoro::Task<> queryTaskIntegration(QPointer<MessagesController> self, int generation);
  static QCoro::Task<> reconcileCache(QPointer<MessengerCacheStore> cache, std::int64_t roomId,
                                      std::vector<proto::MessengerMessage> page);
  static QCoro::Task<> refreshOutbox(QPointer<MessagesController> self);
  static QCoro::Task<> runLoadMore(QPointer<MessagesController> self);
  static QCoro::Task<> runRefreshLatest(QPointer<MessagesController> self);
  // Merges the newest page into the shown list; with `continuePaging` older pages then follow
  // from its token. Returns whether a list was published.
  bool mergeNewestPage(const proto::MessengerMessageListPage& page, bool continuePaging);
  static QCoro::Task<proto::MessengerMessageListPage> fetchPage(
      std::shared_ptr<MessagesRpc> rpc, std::int64_t roomId, std::optional<QString> threadRoot,
      std::optional<std::string> fromToken);
  static QCoro::Task<> shootSendRpc(QPointer<MessagesController> self, SendJob job);
  static QCoro::Task<> runRetry(QPointer<MessagesController> self, QString clientTxnId);
  static QCoro::Task<> retryAlbumFile(QPointer<MessagesController> self, ChatMessage bubble);

  struct AlbumUploadEntry {
    QString txnId;
    PickedAttachment file;
  };
  struct DeferredCaption {
    QString txnId;
    QString text;
    std::optional<QList<std::int64_t>> mentions;
  };
  struct ReactionRef {
    QString targetEventId;
    QString key;
    QString reactorMatrixUserId;
    std::uint64_t order = 0;  // insertion order
  };
  // Keys of one target in the order they first appeared, each with its reactors.
  using ReactionKeys = std::vector<std::pair<QString, QSet<QString>>>;

  static QCoro::Task<> uploadAlbumInBackground(QPointer<MessagesController> self,
                                               QList<AlbumUploadEntry> entries,
                                               std::optional<QString> albumId);
  static QCoro::Task<proto::AttachmentRef> uploadWithinLimit(std::shared_ptr<MessagesRpc> rpc,
                                                             async::Scheduler* scheduler,
                                                             PickedAttachment file);
  void releaseDeferredCaption(const std::optional<QString>& albumId);
  void patchUploaded(const QString& clientTxnId, const proto::AttachmentRef& attachment);
  // Replaces the pending message of `clientTxnId` (when shown) by what `change` makes of it.
  void replacePending(const QString& clientTxnId, const std::function<ChatMessage(const ChatMessage&)>& change);
  // Replaces the first item with that event id in the current list; false when absent.
  bool replaceByEventId(const QString& eventId, const std::function<ChatMessage(const ChatMessage&)>& change);
  void applyReaction(const proto::MessengerEvent& event);
  void applyReadReceipt(const proto::MessengerEvent& event);
  static QCoro::Task<> runEdit(QPointer<MessagesController> self, QString eventId, QString text,
                               std::optional<QList<std::int64_t>> mentions);
  static QCoro::Task<> runDelete(QPointer<MessagesController> self, QString eventId);
  static QCoro::Task<> runEditAlbum(QPointer<MessagesController> self, ComposerAlbumEditResult edit);
  // Asks `list` for the room's events (a failure leaves things as they are) and applies each while
  // the controller lives.
  using EventLister = std::function<QCoro::Task<std::vector<proto::MessengerEvent>>(MessagesRpc&, std::int64_t)>;
  static QCoro::Task<> seedEvents(QPointer<MessagesController> self, EventLister list,
                                  void (MessagesController::*apply)(const proto::MessengerEvent&));
  static QCoro::Task<> changePin(QPointer<MessagesController> self, QString eventId, bool pin);
  static QCoro::Task<> runLoadPinned(QPointer<MessagesController> self);
  static QCoro::Task<> runForwardOne(QPointer<MessagesController> self, ChatMessage message,
                                     std::int64_t targetRoomId);

  std::unique_ptr<CrmRoomController> crmRoom_;
  std::int64_t roomId_;
  std::shared_ptr<MessagesRpc> rpc_;
  MessengerEventSource events_;
  QString myMatrixUserId_;
  std::int64_t myMessengerUserId_;
  std::optional<QString> threadRootEventId_;
  std::optional<std::int64_t> unreadAtOpen_;
  bool initialLoadDone_ = false;
  ErrorCallback onError_;
  QPointer<MessengerCacheStore> cache_;
  std::shared_ptr<MessagesOutbox> outbox_;
  QMetaObject::Connection outboxSub_;
  QSet<QString> outboxTxnIds_;
  kiv::async::LatestRead outboxReads_;  // only the latest outbox read is mirrored
  kiv::async::LatestRead pinnedReads_;  // only the latest pinned list shows
  QString outboxDirectory_;
  OutboxFileReader readFile_;
  async::Scheduler* scheduler_;

  MessagesState state_ = MessagesLoading{};
  bool taskIntegrationAvailable_ = false;
  QSet<QString> typingUsers_;
  QSet<QString> typingBots_;
  int receiptsRevision_ = 0;
  int reactionsRevision_ = 0;
  QList<ChatMessage> pinnedMessages_;
  std::optional<ChatMessage> replyTarget_;

  int loadGeneration_ = 0;
  // Counts replacements of the state; the index is kept for one of them.
  std::uint64_t stateRevision_ = 0;
  int restartsInRow_ = 0;
  std::optional<QList<proto::MessengerMessage>> liveBuffer_;
  // Local bubbles of a list a restart dropped, until the next first page carries them.
  QList<ChatMessage> carried_;
  std::optional<std::string> nextToken_;
  // The shown list came from the offline cache (not yet replaced by a server page).
  bool cachedPageShown_ = false;
  // The first page failed while only local bubbles were shown: every list published until the
  // next load carries the failure, so the page keeps offering its retry.
  std::optional<ErrorValue> firstLoadError_;
  // The older page being fetched: a second loadMore waits for it instead of fetching again.
  std::optional<async::Completion<>> pageRun_;
  async::Subscription eventsSub_;
  bool disposed_ = false;
  bool loadingMore_ = false;
  // Transaction id and event id lookups into the published list.
  std::unique_ptr<ListIndex> index_;

  std::map<QString, DeferredCaption> deferredCaptions_;
  std::shared_ptr<AttachmentTransport> attachments_;
  // Read positions (server time in microseconds) by user, and the same ordered by time so the
  // readers of one message are found without a scan of every receipt.
  QHash<QString, std::int64_t> receipts_;
  std::multimap<std::int64_t, QString> receiptsByTime_;
  QHash<QString, ReactionKeys> reactions_;
  QHash<QString, ReactionRef> reactionRefs_;
  std::uint64_t reactionOrder_ = 0;
  QSet<QString> pinnedIds_;
};

}  // namespace kiv::messenger
