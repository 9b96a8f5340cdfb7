/*
 * Decides which rows a message's action sheet offers and carries out the row that was chosen.
 * messageActionRows turns the message and its flags into an ordered list; runMessageAction later
 * dispatches one action, either to a callback in the context or to a coroutine that calls the
 * MessageActionTarget. Failures are caught into a value first, then reported and told in a snack
 * once the handler has ended. MessageActionTarget::over binds the operations to a live controller
 * through a guarded pointer. The coroutines take their context by value, so it lives in their own
 * frame across each wait.
 */
#include "chat_actions/message_actions.h"
#include "chat_actions/exception_kind.h"

#include <stdexcept>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include "async/detach.h"
#include "bubbles/file_actions.h"
#include "bubbles/image_gallery.h"
#include "chatlist/room_picker.h"
#include "i18n/kiv_l10n.h"
#include "messages/messages_controller.h"
#include "protocol/errors/insufficient_power_exception.h"
#include "protocol/errors/task_integration_not_configured_exception.h"

namespace kiv::messenger {
namespace {

// Replaces an operation that has no failure to tell once the controller is gone: the task simply
// completes, and the awaiting code goes on as after a success.
QCoro::Task<> nothing() { co_return; }

// The exception is stored in the task and surfaces at co_await, so attempt catches it although the
// task was created outside its try block.
QCoro::Task<> controllerGone() {
  throw std::logic_error("the room's messages controller is gone");
  // Never reached, but it makes the function a coroutine; without it the throw would leave the
  // call itself, before attempt could run.
  co_return;
}

// The same failure for an operation with a result: the type has to match the other branch of the
// conditional in MessageActionTarget::over. The empty TaskLink is never delivered.
QCoro::Task<proto::TaskLink> taskControllerGone() {
  throw std::logic_error("the room's messages controller is gone");
  co_return proto::TaskLink{};
}

// The counterpart for downloadFullSize, whose task carries bytes; shareMessage meets the exception
// at its co_await.
QCoro::Task<proto::AttachmentBytes> downloadControllerGone() {
  throw std::logic_error("the room's messages controller is gone");
  co_return proto::AttachmentBytes{};
}

// A task's failure, handed back instead of thrown.
struct Failure {
  // Null means success, which is what the bool conversion tests: `if (!error)` reads as "it
  // worked".
  std::exception_ptr error;
  explicit operator bool() const { return static_cast<bool>(error); }
};

// Owns the task, so it stays alive in this frame until it has finished. Only what the awaited task
// throws is caught: the call that produces the task runs earlier, so it has to deliver its
// failures through the task, as controllerGone does.
QCoro::Task<Failure> attempt(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
    co_return Failure{std::current_exception()};
  }
  co_return Failure{};
}

// Prefers the cleaned given name and otherwise makes one from a random id, the index and the MIME
// type.
QString shareFileName(const SharedFile& file, int index) {
  // A given name stays a name inside the private folder: no separators, no control characters.
  QString given;
  for (const QChar c : file.name) {
    // Separators are replaced and control characters dropped: "docs/a.vcf" becomes "docs_a.vcf",
    // so the name cannot point into another folder.
    if (c == u'/' || c == u'\\') {
      given += u'_';
    } else if (c.category() != QChar::Other_Control) {
      given += c;
    }
  }
  given = given.trimmed();
  // "." and ".." mean directories, not files; they and a name with nothing left after trimming
  // fall through to the generated name.
  if (!given.isEmpty() && given != QLatin1String(".") && given != QLatin1String("..")) {
    return given;
  }
  QString extension;
  const QString type = file.mimeType.toLower();
  const int slash = type.indexOf(u'/');
  if (slash >= 0) {
    // Keeps the subtype without its suffix or parameters: "image/svg+xml" gives "svg", and
    // "text/plain; charset=utf-8" gives "plain", which becomes "txt" below.
    extension = type.mid(slash + 1).section(u'+', 0, 0).section(u';', 0, 0);
    if (extension == QLatin1String("jpeg")) extension = QStringLiteral("jpg");
    if (extension == QLatin1String("plain")) extension = QStringLiteral("txt");
  }
  // Twelve hex digits of a fresh UUID keep shares apart, and the index keeps the files of one
  // share apart.
  QString name = QStringLiteral("shared-%1-%2").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)).arg(index);
  // A long subtype makes no useful extension: "application/octet-stream" yields the 12 characters
  // "octet-stream", so the name stays without one.
  if (!extension.isEmpty() && extension.size() <= 8) name += u'.' + extension;
  return name;
}

// Text and files travel in one QMimeData, so the pasting program can take whichever format it
// understands.
class ClipboardShareTarget : public ShareTarget {
 public:
  explicit ClipboardShareTarget(std::function<void()> copied) : copied_(std::move(copied)) {}
  QCoro::Task<> share(std::optional<QString> text, QList<SharedFile> files) override {
    auto* data = new QMimeData();
    QList<QUrl> urls;
    for (int i = 0; i < files.size(); ++i) {
      // The clipboard receives links, not bytes: the files have to be written before the URLs are
      // published and must still exist when something pastes them.
      urls.append(QUrl::fromLocalFile(writePrivateTempFile(shareFileName(files[i], i), files[i].bytes)));
    }
    if (text) data->setText(*text);
    if (!urls.isEmpty()) data->setUrls(urls);  // text/uri-list
    // QClipboard::setMimeData takes ownership of the data; without a clipboard nobody does, so it
    // is deleted here.
    if (auto* clipboard = QApplication::clipboard()) {
      clipboard->setMimeData(data);
    } else {
      delete data;
    }
    if (copied_) copied_();
    co_return;
  }

 private:
  std::function<void()> copied_;
};

// Pins or unpins according to `unpin`, which runMessageAction takes from the state captured when
// the context was built.
QCoro::Task<> runPin(MessageActionContext c, bool unpin) {
  // messageActionRows offers these rows only for a message with an event id; the empty string is
  // just the fallback for a direct call without one.
  const QString eventId = c.message.matrixEventId().value_or(QString());
  const auto& s = c.services.s();
  // A named task: GCC 12 ends a conditional's temporary task too early inside co_await.
  const auto& call = unpin ? c.target.unpinMessage : c.target.pinMessage;
  QCoro::Task<> operation = call(eventId);
  auto error = co_await attempt(std::move(operation));
  if (!error) {
    c.services.snack(unpin ? s.msgUnpinned() : s.msgPinned(), kConfirmSnack);
    co_return;
  }
  // A refusal for lack of power is an expected answer: the user gets its own text and nothing is
  // reported.
  if (failedWith<proto::InsufficientPowerException>(error.error)) {
    c.services.snack(s.msgPinNotAllowed(), kFailureSnack);
    co_return;
  }
  c.services.report(error.error, "message.action", unpin ? "unpin" : "pin");
  c.services.snack(unpin ? s.msgUnpinFailed() : s.msgPinFailed(), kFailureSnack);
}

// Needs a message with an attachment, which is dereferenced unchecked here; runMessageAction tests
// for it first. `actions` is a local so that it lives until copyImage has finished.
QCoro::Task<> copyImageOf(MessageActionContext c) {
  auto writer = c.copyImageBytes;
  ImageActions actions = writer ? ImageActions(c.target.downloadFullSize, [writer](const QByteArray& b) { writer(b); })
                                : ImageActions::fromDownloader(c.target.downloadFullSize);
  co_await actions.copyImage(*c.message.attachment());
}

QCoro::Task<> runCopyImage(MessageActionContext c) {
  const auto& s = c.services.s();
  // Download and clipboard write run under one attempt, so a failure of either ends in the same
  // report and snack.
  auto error = co_await attempt(copyImageOf(c));
  if (!error) {
    c.services.snack(s.galleryImageCopied(), kConfirmSnack);
    co_return;
  }
  c.services.report(error.error, "message.action", "copyImage");
  c.services.snack(s.galleryCopyFailed(), kFailureSnack);
}

QCoro::Task<> runForward(MessageActionContext c) {
  if (!c.pickForwardRooms) co_return;
  auto rooms = c.pickForwardRooms(c.target.roomId);
  // None means the picker was dismissed; that and an empty choice both end quietly, before
  // anything is sent.
  if (!rooms || rooms->empty()) co_return;
  QList<std::int64_t> ids;
  for (const auto& room : *rooms) ids.append(room.id);
  const auto& s = c.services.s();
  QList<ChatMessage> messages;
  messages.append(c.message);
  auto error = co_await attempt(c.target.forwardToRooms(messages, ids));
  if (!error) {
    // Counts the chosen rooms, not the messages: one message sent to three rooms says 3.
    c.services.snack(s.forwardedToChatsSnack(ids.size()), kConfirmSnack);
    co_return;
  }
  c.services.report(error.error, "message.action", "forward");
  c.services.snack(s.msgForwardFailed(), kFailureSnack);
}

// Does nothing without a bound hook. A failure is reported, but no snack is shown from here.
QCoro::Task<> runReport(MessageActionContext c) {
  if (!c.report) co_return;
  auto error = co_await attempt(c.report(c.message));
  if (error) c.services.report(error.error, "message.action", "reportMessage");
}

QCoro::Task<> runDelete(MessageActionContext c) {
  const auto eventId = c.message.matrixEventId();
  if (!eventId) co_return;
  // Only an explicit yes deletes: false and none both differ from true in the next test. Without a
  // confirmDelete callback the answer is none, so nothing is deleted unasked.
  const std::optional<bool> answer = c.confirmDelete ? c.confirmDelete() : std::nullopt;
  if (answer != true) co_return;
  auto error = co_await attempt(c.target.deleteMessage(*eventId));
  if (!error) co_return;
  c.services.report(error.error, "message.action", "delete");
  c.services.snack(c.services.s().msgDeleteFailed(), kFailureSnack);
}

// Uses the target from the context, or the clipboard when there is none. The "copied" snack
// belongs to that fallback; a given target gets no success snack from here.
QCoro::Task<> runShare(MessageActionContext c) {
  auto shareTarget = c.shareTarget;
  if (!shareTarget) {
    // A copy for the callback to own, so it does not refer back into this coroutine's context.
    const ChatActionServices services = c.services;
    shareTarget = clipboardShareTarget([services] { services.snack(services.s().bodyCopied(), kConfirmSnack); });
  }
  auto error = co_await attempt(shareMessage(c.target, shareTarget, c.message));
  if (!error) co_return;
  c.services.report(error.error, "message.action", "share");
  c.services.snack(c.services.s().msgShareFailed(), kFailureSnack);
}

QCoro::Task<proto::TaskLink> createTaskOf(MessageActionContext c) {
  proto::TaskLink link = co_await c.target.createTask(c.message.body(), c.message.matrixEventId().value_or(QString()));
  co_return link;
}

// Has its own try block instead of attempt, because the created link is needed and attempt carries
// no result. Afterwards exactly one of `link` and `error` is set.
QCoro::Task<> runCreateTask(MessageActionContext c) {
  const auto& s = c.services.s();
  std::exception_ptr error;
  std::optional<proto::TaskLink> link;
  try {
    proto::TaskLink created = co_await createTaskOf(c);
    link = std::move(created);
  } catch (...) {
    error = std::current_exception();
  }
  if (link) {
    // The key is optional; the task's id is shown when there is none.
    const QString key = QString::fromStdString(link->externalTaskKey.value_or(link->externalTaskId));
    const QString url = QString::fromStdString(link->externalTaskUrl);
    // The snack's button can be pressed long after this coroutine has ended, so its callback
    // captures copies of the services and the URL, not references into `c`.
    const ChatActionServices services = c.services;
    const QString text = s.msgTaskCreated(key);
    if (services.showActionSnack) {
      services.showActionSnack(text, s.msgActionCopy(), [services, url] { services.copy(url); },
                               kPersistentActionSnack);
    } else {
      services.snack(text, kPersistentActionSnack);
    }
    co_return;
  }
  // A missing integration is a matter of setup, so it is told to the user but not reported.
  if (failedWith<proto::TaskIntegrationNotConfiguredException>(error)) {
    c.services.snack(s.msgTaskIntegrationMissing(), kFailureSnack);
    co_return;
  }
  c.services.report(error, "message.action", "createTask");
  c.services.snack(s.msgCreateTaskFailed(), kFailureSnack);
}

QCoro::Task<> runRetry(MessageActionContext c) {
  const auto txn = c.message.clientTxnId();
  if (!txn) co_return;
  // A target without isOutboxTxn counts as having no outbox, and the plain retry is used.
  const bool outbox = c.target.isOutboxTxn && c.target.isOutboxTxn(*txn);
  // The controller and the outbox own a retry's failure.
  const auto& call = outbox ? c.target.retryOutbox : c.target.retry;
  QCoro::Task<> operation = call(*txn);
  // The result is dropped, but attempt is still needed: it keeps the exception from leaving
  // runMessageAction.
  co_await attempt(std::move(operation));
}

// Needs a transaction id, the only name a message has in the outbox. Success is silent; unlike a
// retry's, a failure is reported and told here.
QCoro::Task<> runCancelSending(MessageActionContext c) {
  const auto txn = c.message.clientTxnId();
  if (!txn) co_return;
  auto error = co_await attempt(c.target.discardOutbox(*txn));
  if (!error) co_return;
  c.services.report(error.error, "message.action", "cancelSend");
  c.services.snack(c.services.s().msgCancelSendFailed(), kFailureSnack);
}

}  // namespace

// Built on the first call and kept for the whole run, so callers may hold on to the reference.
const std::array<QString, 6>& quickReactions() {
  static const std::array<QString, 6> emoji = {
      QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F602"),
      QStringLiteral("\U0001F62E"), QStringLiteral("\U0001F622"), QStringLiteral("\U0001F64F")};
  return emoji;
}

// One hook for the whole process. The reference is mutable: the handler is installed by assigning
// to the result.
MessageReportHook& messageReportHook() {
  static MessageReportHook hook;
  return hook;
}

// Goes by the declared MIME type and never looks at the bytes.
bool isImageAttachmentMessage(const ChatMessage& message) {
  const auto& a = message.attachment();
  return a && QString::fromStdString(a->mimeType).startsWith(QLatin1String("image/"));
}

MessageActionRows messageActionRows(const ChatMessage& message, const MessageActionFlags& f) {
  MessageActionRows out;
  using A = MessageAction;
  // Without an event id there is nothing a server operation could name. A message in the outbox
  // gets retry, cancelSending and copy; a failed one outside it gets retry and copy; one with
  // neither condition gets copy alone.
  if (!message.matrixEventId()) {
    out.reduced = true;
    const auto& txn = message.clientTxnId();
    if (txn && (f.inOutbox || message.status() == ChatMessageStatus::failed)) out.rows.push_back(A::retry);
    if (txn && f.inOutbox) out.rows.push_back(A::cancelSending);
    out.rows.push_back(A::copy);
    return out;
  }
  const bool live = !message.isDeleted();
  out.quickReactions = live;
  // The order of the calls below is the order of the rows. Someone else's live text message with
  // no flags set gives reply, copy, forward, select and share.
  auto add = [&out](bool when, A action) {
    if (when) out.rows.push_back(action);
  };
  add(live, A::reply);
  add(live && f.hasReplyWithMention, A::replyWithMention);
  add(live && f.hasDirectMessage, A::directMessage);
  // `canPin` decides whether there is a row and `pinned` which one, so pin and unpin never appear
  // together.
  add(f.canPin && live, f.pinned ? A::unpin : A::pin);
  add(true, A::copy);
  add(live && isImageAttachmentMessage(message), A::copyImage);
  add(live, A::forward);
  add(!f.own && live && f.reportHookSet, A::report);
  add(live, A::select);
  add(f.own, A::edit);
  add(f.own, A::remove);
  add(live, A::share);
  add(f.taskIntegrationAvailable && live, A::createTask);
  return out;
}

// There is no default case, so a compiler with switch warnings enabled points out an enumerator
// added without a label. The empty string at the end covers values outside the enum.
QString messageActionLabel(MessageAction action, const KivL10n& s) {
  switch (action) {
    case MessageAction::reply: return s.msgActionReply();
    case MessageAction::replyWithMention: return s.msgActionReplyWithMention();
    case MessageAction::directMessage: return s.msgActionDirectMessage();
    case MessageAction::pin: return s.msgActionPin();
    case MessageAction::unpin: return s.msgActionUnpin();
    case MessageAction::copy: return s.msgActionCopy();
    case MessageAction::copyImage: return s.msgActionCopyImage();
    case MessageAction::forward: return s.msgActionForward();
    case MessageAction::report: return s.msgActionReport();
    case MessageAction::select: return s.msgActionSelect();
    case MessageAction::edit: return s.msgActionEdit();
    case MessageAction::remove: return s.msgActionDelete();
    case MessageAction::share: return s.msgActionShare();
    case MessageAction::createTask: return s.msgActionCreateTask();
    case MessageAction::retry: return s.msgActionRetry();
    case MessageAction::cancelSending: return s.msgActionCancelSending();
  }
  return {};
}

bool isDestructiveAction(MessageAction action) {
  return action == MessageAction::remove || action == MessageAction::cancelSending;
}

MessageActionTarget MessageActionTarget::over(MessagesController& controller) {
  // QPointer turns null when the controller is destroyed. Each lambda holds its own copy and tests
  // it when called, so a target may outlive its controller.
  QPointer<MessagesController> c(&controller);
  MessageActionTarget t;
  // These two values are read once, here, and do not follow later changes in the controller.
  t.roomId = controller.roomId();
  t.taskIntegrationAvailable = controller.taskIntegrationAvailable();
  t.isPinned = [c](const QString& id) { return c && c->isPinned(id); };
  t.isOutboxTxn = [c](const QString& txn) { return c && c->isOutboxTxn(txn); };
  t.setReplyTarget = [c](ChatMessage m) {
    if (c) c->setReplyTarget(std::move(m));
  };
  // A reaction and both retries use nothing() for a dead controller, since their callers show no
  // failure; pinning, deleting, discarding and forwarding use controllerGone() so that the user is
  // told.
  t.toggleReaction = [c](QString id, QString emoji) { return c ? c->toggleReaction(id, emoji) : nothing(); };
  t.pinMessage = [c](QString id) { return c ? c->pinMessage(id) : controllerGone(); };
  t.unpinMessage = [c](QString id) { return c ? c->unpinMessage(id) : controllerGone(); };
  t.deleteMessage = [c](QString id) { return c ? c->deleteMessage(id) : controllerGone(); };
  t.retry = [c](QString txn) { return c ? c->retry(txn) : nothing(); };
  t.retryOutbox = [c](QString txn) { return c ? c->retryOutbox(txn) : nothing(); };
  t.discardOutbox = [c](QString txn) { return c ? c->discardOutbox(txn) : controllerGone(); };
  t.forwardToRooms = [c](QList<ChatMessage> messages, QList<std::int64_t> ids) {
    return c ? c->forwardMessagesToRooms(std::move(messages), std::move(ids)) : controllerGone();
  };
  t.createTask = [c](QString body, QString id) {
    return c ? c->createTaskFromMessage(std::move(body), std::move(id)) : taskControllerGone();
  };
  // An empty list makes shareContentOf fall back to the message itself.
  t.albumMembersOf = [c](const ChatMessage& m) { return c ? c->albumMembersOf(m) : QList<ChatMessage>(); };
  t.downloadFullSize = [c](std::string mxc) {
    return c ? c->downloadFullSize(QString::fromStdString(mxc)) : downloadControllerGone();
  };
  return t;
}

std::shared_ptr<ShareTarget> clipboardShareTarget(std::function<void()> copied) {
  return std::make_shared<ClipboardShareTarget>(std::move(copied));
}

// Splits a message or its album into files and one text. Two photos plus a text member "Trip" give
// two attachments and the text "Trip".
ShareContent shareContentOf(const ChatMessage& message, const QList<ChatMessage>& albumMembers) {
  QList<ChatMessage> members;
  // An album whose members are not at hand is shared as the single message.
  if (message.albumId() && !message.albumId()->isEmpty() && !albumMembers.isEmpty()) {
    members = albumMembers;
  } else {
    members = {message};
  }
  ShareContent content;
  for (const auto& m : members) {
    if (m.attachment()) content.withAttachment.append(m);
  }
  // With no file to send, the body is the whole content and is taken as it is, even when blank.
  if (content.withAttachment.isEmpty()) {
    content.text = message.body();
    return content;
  }
  // The first non-blank body of a member without an attachment becomes the caption. Bodies of
  // attachment members are not used, so a lone photo is shared with no text.
  for (const auto& m : members) {
    if (!m.attachment() && !m.body().trimmed().isEmpty()) {
      content.text = m.body();
      break;
    }
  }
  return content;
}

QCoro::Task<> shareMessage(MessageActionTarget target, std::shared_ptr<ShareTarget> shareTarget,
                           ChatMessage message) {
  const bool album = message.albumId() && !message.albumId()->isEmpty();
  const QList<ChatMessage> members =
      album && target.albumMembersOf ? target.albumMembersOf(message) : QList<ChatMessage>();
  ShareContent content = shareContentOf(message, members);
  QList<SharedFile> files;
  // The target is called only after the last download, so a failure midway shares nothing rather
  // than part of an album.
  for (const auto& m : content.withAttachment) {
    const auto& a = *m.attachment();
    proto::AttachmentBytes bytes = co_await target.downloadFullSize(a.mxcUrl);
    // This QByteArray constructor copies the data, which must outlive `bytes` at the end of the
    // iteration. The name stays empty, so shareFileName derives one from the type.
    files.append(SharedFile{QByteArray(reinterpret_cast<const char*>(bytes.bytes.data()),
                                       static_cast<qsizetype>(bytes.bytes.size())),
                            QString::fromStdString(a.mimeType)});
  }
  co_await shareTarget->share(content.text, files);
}

ForwardPickerTexts forwardPickerTexts(const KivL10n& s) {
  return {s.forwardPickerTitle(), s.forwardPickerSearch(), s.forwardPickerEmpty(), s.msgForwardFailed()};
}

std::optional<std::vector<proto::RoomSummary>> showForwardPickerMulti(QWidget* context, std::int64_t roomId) {
  // Takes the strings of the given widget and falls back to English when there is no widget or it
  // has none.
  auto strings = context ? KivL10n::maybeOf(context) : nullptr;
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  const auto t = forwardPickerTexts(*strings);
  // The lambda shares ownership of the strings, so the button text can be made for as long as the
  // picker keeps it.
  return showMultiRoomPicker([strings](int n) { return strings->forwardMultiButton(n); }, context,
                             t.emptyText, t.errorText, roomId, t.searchHint, t.title);
}

std::optional<proto::RoomSummary> showForwardPicker(QWidget* context) {
  auto strings = context ? KivL10n::maybeOf(context) : nullptr;
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  const auto t = forwardPickerTexts(*strings);
  return showRoomPicker(context, t.emptyText, t.errorText, {}, t.searchHint, t.title);
}

// `m` refers into this frame's own context and stays valid across the waits. An action whose
// optional callback is empty does nothing.
QCoro::Task<> runMessageAction(MessageActionContext c, MessageAction action) {
  const auto& m = c.message;
  switch (action) {
    case MessageAction::reply:
      if (c.target.setReplyTarget) c.target.setReplyTarget(m);
      break;
    case MessageAction::replyWithMention:
      if (c.replyWithMention) c.replyWithMention(m);
      break;
    case MessageAction::directMessage:
      if (c.directMessage) c.directMessage(m);
      break;
    case MessageAction::select:
      if (c.select) c.select(m);
      break;
    case MessageAction::edit:
      if (c.edit) c.edit(m);
      break;
    case MessageAction::pin:
    case MessageAction::unpin:
      // The direction comes from pinnedWhenBuilt, not from the action. The context therefore has
      // to carry the same pinned state that messageActionRows was given, or an unpin row would
      // pin.
      co_await runPin(c, c.pinnedWhenBuilt);
      break;
    case MessageAction::copy:
      c.services.copy(m.body());
      c.services.snack(c.services.s().bodyCopied(), kConfirmSnack);
      break;
    case MessageAction::copyImage:
      if (m.attachment()) co_await runCopyImage(c);
      break;
    case MessageAction::forward:
      co_await runForward(c);
      break;
    case MessageAction::report:
      co_await runReport(c);
      break;
    case MessageAction::remove:
      co_await runDelete(c);
      break;
    case MessageAction::share:
      co_await runShare(c);
      break;
    case MessageAction::createTask:
      co_await runCreateTask(c);
      break;
    case MessageAction::retry:
      co_await runRetry(c);
      break;
    case MessageAction::cancelSending:
      co_await runCancelSending(c);
      break;
  }
}

// Ignores a message without an event id, since a reaction needs a sent event to attach to.
void reactToMessage(const MessageActionContext& context, const QString& emoji) {
  const auto eventId = context.message.matrixEventId();
  if (!eventId || !context.target.toggleReaction) return;
  // Not awaited: the controller absorbs a reaction's failure.
  auto task = context.target.toggleReaction(*eventId, emoji);
  async::detach(std::move(task));
}

}  // namespace kiv::messenger
