#pragma once
// The actions on one message: which rows the action sheet offers, what each row does once
// the sheet has closed, the quick reactions, sharing a message (or its album) and the forward
// pickers' texts. Window-free: the room's operations arrive as a MessageActionTarget (built
// over the room's MessagesController in the app, fakes in tests) and the surroundings as
// ChatActionServices.
//
//   auto rows = messageActionRows(message, flags);
//   co_await runMessageAction(context, MessageAction::pin);
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include "chat_actions/chat_action_services.h"
#include "messages/attachments/attachment_transport.h"
#include "messages/chat_message.h"
#include "protocol/room_summary.h"
#include "protocol/task_link.h"

class QWidget;

namespace kiv::messenger {

class MessagesController;

enum class MessageAction {
  reply,
  replyWithMention,
  directMessage,
  pin,
  unpin,
  copy,
  copyImage,
  forward,
  report,
  select,
  edit,
  remove,
  share,
  createTask,
  retry,
  cancelSending,
};

// The six quick reactions, in their order ("❤️" is U+2764 U+FE0F).
const std::array<QString, 6>& quickReactions();

// The report hook: empty until the application installs the support subsystem's handler.
using MessageReportHook = std::function<QCoro::Task<>(QWidget* context, ChatMessage message)>;
MessageReportHook& messageReportHook();

// What the sheet knows beside the message.
struct MessageActionFlags {
  bool own = false;
  bool canPin = false;
  bool hasReplyWithMention = false;
  bool hasDirectMessage = false;
  bool reportHookSet = false;
  bool pinned = false;
  bool taskIntegrationAvailable = false;
  bool inOutbox = false;  // the message's transaction belongs to the outbox
};

struct MessageActionRows {
  bool reduced = false;         // no event id: retry, cancel sending, copy
  bool quickReactions = false;  // the reaction row above the title
  std::vector<MessageAction> rows;
};

bool isImageAttachmentMessage(const ChatMessage& message);
MessageActionRows messageActionRows(const ChatMessage& message, const MessageActionFlags& flags);
QString messageActionLabel(MessageAction action, const KivL10n& strings);
// Delete and cancel sending are drawn in the error colour.
bool isDestructiveAction(MessageAction action);

// The room's operations the actions use.
struct MessageActionTarget {
  std::int64_t roomId = 0;
  bool taskIntegrationAvailable = false;
  std::function<bool(const QString& eventId)> isPinned;
  std::function<bool(const QString& clientTxnId)> isOutboxTxn;
  std::function<void(ChatMessage message)> setReplyTarget;
  std::function<QCoro::Task<>(QString eventId, QString emoji)> toggleReaction;
  std::function<QCoro::Task<>(QString eventId)> pinMessage;
  std::function<QCoro::Task<>(QString eventId)> unpinMessage;
  std::function<QCoro::Task<>(QString eventId)> deleteMessage;
  std::function<QCoro::Task<>(QString clientTxnId)> retry;
  std::function<QCoro::Task<>(QString clientTxnId)> retryOutbox;
  std::function<QCoro::Task<>(QString clientTxnId)> discardOutbox;
  std::function<QCoro::Task<>(QList<ChatMessage> messages, QList<std::int64_t> roomIds)> forwardToRooms;
  std::function<QCoro::Task<proto::TaskLink>(QString body, QString eventId)> createTask;
  std::function<QList<ChatMessage>(const ChatMessage& message)> albumMembersOf;
  FullDownloader downloadFullSize;

  // Over a live controller; calls after its death fail with a state error (or do nothing
  // where the operation cannot fail).
  static MessageActionTarget over(MessagesController& controller);
};

// The system share: text and files. Linux has no share sheet; see clipboardShareTarget().
struct SharedFile {
  QByteArray bytes;
  QString mimeType;
  // The name it travels under (a contact's "Anna.vcf"); empty: one made from the type.
  QString name = {};
};
class ShareTarget {
 public:
  virtual ~ShareTarget() = default;
  virtual QCoro::Task<> share(std::optional<QString> text, QList<SharedFile> files) = 0;
};
// Puts the text and the files (written to the private temporary folder) on the clipboard as
// text and text/uri-list, then tells "Copied" through `copied`.
std::shared_ptr<ShareTarget> clipboardShareTarget(std::function<void()> copied);

// What a share hands over before the downloads: the members with an attachment (an album's
// loaded members, else the message) and the caption, untrimmed.
struct ShareContent {
  QList<ChatMessage> withAttachment;
  std::optional<QString> text;
};
ShareContent shareContentOf(const ChatMessage& message, const QList<ChatMessage>& albumMembers);
// Downloads the files one after another and calls the target once; failures reach the caller.
QCoro::Task<> shareMessage(MessageActionTarget target, std::shared_ptr<ShareTarget> shareTarget,
                           ChatMessage message);

// The forward pickers' texts.
struct ForwardPickerTexts {
  QString title, searchHint, emptyText, errorText;
};
ForwardPickerTexts forwardPickerTexts(const KivL10n& strings);
// The multi-room picker over the rooms of the rooms facade, `roomId` listed first; none when
// dismissed.
std::optional<std::vector<proto::RoomSummary>> showForwardPickerMulti(QWidget* context, std::int64_t roomId);
std::optional<proto::RoomSummary> showForwardPicker(QWidget* context);

using ForwardRoomPicker =
    std::function<std::optional<std::vector<proto::RoomSummary>>(std::int64_t firstRoomId)>;

// Everything an action needs, captured before the sheet closes.
struct MessageActionContext {
  ChatMessage message;
  MessageActionTarget target;
  ChatActionServices services;
  bool pinnedWhenBuilt = false;
  std::function<void(ChatMessage)> replyWithMention;
  std::function<void(ChatMessage)> directMessage;
  std::function<void(ChatMessage)> select;
  std::function<void(ChatMessage)> edit;
  ForwardRoomPicker pickForwardRooms;
  // The delete question: true (delete), false (cancel), none (dismissed).
  std::function<std::optional<bool>()> confirmDelete;
  std::function<QCoro::Task<>(ChatMessage)> report;  // the hook bound to the screen
  std::shared_ptr<ShareTarget> shareTarget;
  std::function<void(QByteArray)> copyImageBytes;  // the system clipboard when empty
};

// Runs one row's effect; never throws: failures are reported with {"message.action": tag}
// and told in the snack bar of the failure table.
QCoro::Task<> runMessageAction(MessageActionContext context, MessageAction action);
// A quick reaction (or one picked from the full picker): toggles it, not awaited.
void reactToMessage(const MessageActionContext& context, const QString& emoji);

}  // namespace kiv::messenger
