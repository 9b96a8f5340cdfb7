#include "chat_actions/chat_handlers.h"
#include "chat_actions/exception_kind.h"

#include <algorithm>
#include <cmath>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include "i18n/kiv_l10n.h"
#include "ui/kiv_questions.h"
#include "widgets/route_observer.h"
#include "client/client.h"
#include "protocol/write_ban.h"
#include "runtime/messenger_runtime.h"

namespace kiv::messenger {
namespace {

template <class E>
std::optional<E> failureAs(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString formatWriteBanUntil(const QDateTime& time) {
  const QDate d = time.date();
  const QTime t = time.time();
  return twoDigits(d.day()) + u'.' + twoDigits(d.month()) + u'.' + QString::number(d.year()) + u' ' + twoDigits(t.hour()) +
         u':' + twoDigits(t.minute());
}

QString writeBanText(const KivL10n& s, const proto::WriteBannedException& ban) {
  if (proto::isPermanent(ban)) return s.writeBanForever();
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(ban.until.millis(), QTimeZone::utc()).toLocalTime();
  return s.writeBanUntil(formatWriteBanUntil(local));
}

std::int64_t rejectedLimitMb(std::optional<std::int64_t> maxBytes) {
  if (!maxBytes) return 0;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(*maxBytes) / 1048576.0));
}

QString attachmentRejectedText(const KivL10n& s, const proto::AttachmentRejectedException& r) {
  const QString name = r.filename.empty() ? s.fileUnnamed() : QString::fromStdString(r.filename);
  switch (r.reason) {
    case proto::AttachmentRejectReason::unsupportedType:
      return s.attachRejectedType(name);
    case proto::AttachmentRejectReason::blockedExtension:
      return s.attachRejectedExecutable(name);
    case proto::AttachmentRejectReason::tooLarge:
      break;
  }
  return s.attachRejectedTooLarge(name, QString::number(rejectedLimitMb(r.maxBytes)));
}

void reportChatActionFailed(const ChatActionServices& services, std::exception_ptr error, const char* action) {
  services.report(error, "chat.action", action);
}

void onSendError(const ChatActionServices& services, std::exception_ptr error, const std::function<bool()>& shown) {
  reportChatActionFailed(services, error, "send");
  if (!isShown(shown) || !services.showSnack) return;
  if (auto ban = failureAs<proto::WriteBannedException>(error)) {
    services.snack(writeBanText(services.s(), *ban));
  } else if (auto rejected = failureAs<proto::AttachmentRejectedException>(error)) {
    services.snack(attachmentRejectedText(services.s(), *rejected));
  }
}

QCoro::Task<> sendAttachmentHandled(ChatActionServices services, QCoro::Task<QString> send) {
  std::exception_ptr error;
  try {
    co_await send;
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  reportChatActionFailed(services, error, "sendAttachment");
  if (auto rejected = failureAs<proto::AttachmentRejectedException>(error)) {
    services.snack(attachmentRejectedText(services.s(), *rejected), kFailureSnack);
  } else {
    services.snack(services.s().uploadFailed(), kFailureSnack);
  }
}

QCoro::Task<> editHandled(ChatActionServices services, QCoro::Task<> edit, const char* action,
                          std::function<void()> leaveMode) {
  std::exception_ptr error;
  try {
    co_await edit;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The controller's hook has reported it as "send" already and shows nothing for it; this
    // is the one snack bar of a failed edit.
    reportChatActionFailed(services, error, action);
    services.snack(services.s().editFailed());
  }
  if (leaveMode) leaveMode();
}

std::optional<ComposerAlbumEdit> buildAlbumEditFor(const ChatMessage& message,
                                                   const std::optional<QList<ChatMessage>>& loaded) {
  const auto& albumId = message.albumId();
  if (!albumId || albumId->isEmpty() || !loaded) return std::nullopt;
  QList<ChatMessage> members;
  for (const auto& m : *loaded) {
    if (m.albumId() == albumId) members.append(m);
  }
  if (members.size() < 2) return std::nullopt;
  std::stable_sort(members.begin(), members.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.serverTimestamp().micros < b.serverTimestamp().micros;
  });
  ComposerAlbumEdit edit;
  edit.albumId = *albumId;
  for (const auto& m : members) {
    if (m.attachment() && m.matrixEventId()) edit.images.append({*m.attachment(), *m.matrixEventId()});
  }
  if (edit.images.isEmpty()) return std::nullopt;
  for (const auto& m : members) {
    if (!m.attachment() && !m.body().trimmed().isEmpty()) {
      edit.caption = m.body();
      edit.captionEventId = m.matrixEventId();
      break;
    }
  }
  return edit;
}

QString seniorOperatorText(const KivL10n& s, const proto::EscalationResult& result) {
  return result.addedMessengerUserIds.empty() ? s.seniorOperatorNobody() : s.seniorOperatorConnected();
}

QCoro::Task<proto::EscalationResult> callEscalateSupportRoom(std::int64_t roomId, MessengerRuntime* runtime) {
  auto client = (runtime ? *runtime : MessengerRuntime::instance()).sharedClient();
  proto::EscalationResult result = co_await client->messenger.escalateSupportRoom(roomId);
  co_return result;
}

QCoro::Task<proto::EscalationResult> callEscalateToSupportTeam(std::int64_t roomId, MessengerRuntime* runtime) {
  auto client = (runtime ? *runtime : MessengerRuntime::instance()).sharedClient();
  proto::EscalationResult result = co_await client->messenger.escalateToSupportTeam(roomId);
  co_return result;
}

QCoro::Task<> escalateToSupportTeam(EscalationOps ops) {
  const auto& s = ops.services.s();
  try {
    co_await ops.call();
  } catch (...) {
    reportChatActionFailed(ops.services, std::current_exception(), "escalateToSupportTeam");
    if (isShown(ops.shown)) ops.services.snack(s.supportTeamFailed(), kFailureSnack);
    co_return;
  }
  if (isShown(ops.shown)) ops.services.snack(s.supportTeamConnected(), kFailureSnack);
}

QCoro::Task<> escalateSupportRoom(EscalationOps ops) {
  const auto& s = ops.services.s();
  std::exception_ptr error;
  try {
    const proto::EscalationResult result = co_await ops.call();
    if (ops.refetchDetails) co_await ops.refetchDetails();
    if (!isShown(ops.shown)) co_return;
    ops.services.snack(seniorOperatorText(s, result), kFailureSnack);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return;
  reportChatActionFailed(ops.services, error, "escalateSupport");
  if (isShown(ops.shown)) ops.services.snack(s.escalationFailed(), kFailureSnack);
}

TitleTarget titleTapTarget(const std::optional<proto::RoomDetails>& details, std::int64_t me) {
  TitleTarget target;
  if (!details) return target;
  if (details->roomType != proto::RoomType::direct) {
    target.route = TitleRoute::groupSettings;
    return target;
  }
  for (const auto& p : details->participants) {
    if (p.messengerUserId == me) continue;
    const auto kind = p.participantKind;
    const bool bot = kind && (*kind == proto::ParticipantKind::bot || *kind == proto::ParticipantKind::integration ||
                              *kind == proto::ParticipantKind::aiAgent);
    target.route = bot ? TitleRoute::botCard : TitleRoute::contactProfile;
    target.peerMessengerUserId = p.messengerUserId;
    target.dropRoomCaches = true;
    return target;
  }
  return target;
}

QCoro::Task<> onTitleTap(std::optional<proto::RoomDetails> details, std::int64_t me, TitleTapOps ops) {
  const TitleTarget target = titleTapTarget(details, me);
  if (target.route == TitleRoute::none) co_return;
  co_await ops.pushAndWait(target);
  if (!isShown(ops.shown)) co_return;
  if (target.dropRoomCaches && ops.invalidateRooms) ops.invalidateRooms();
  if (ops.fetchDetails) co_await ops.fetchDetails();
}

QString clampRoomNameInput(const QString& text) { return text.left(kRoomNameMaxLength); }

std::optional<QString> renameDialogAnswer(const QString& fieldText) { return fieldText.trimmed(); }

QCoro::Task<bool> showRenameDialogAndApply(RenameOps ops, QString currentName) {
  const std::optional<QString> name = ops.askName ? ops.askName(currentName) : std::nullopt;
  if (!name || name->isEmpty() || !isShown(ops.contextShown)) co_return false;
  std::exception_ptr error;
  try {
    if (!ops.renameRoom) throw std::logic_error("no rooms facade");
    co_await ops.renameRoom(*name);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return true;
  reportChatActionFailed(ops.services, error, "rename");
  ops.services.snack(ops.services.s().renameChatFailed(), kFailureSnack);
  co_return false;
}

std::optional<QString> askRoomName(QWidget* context, const QString& currentName) {
  auto strings = context ? KivL10n::maybeOf(context) : nullptr;
  if (!strings) strings = KivL10n::forLanguage(UiLanguage::en);
  auto& dialog = *new QDialog(context ? context->window() : nullptr);
  dialog.setObjectName(QStringLiteral("renameRoomDialog"));
  dialog.setWindowTitle(strings->renameChatTitle());
  auto* layout = new QVBoxLayout(&dialog);
  auto* title = new QLabel(strings->renameChatTitle(), &dialog);
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* field = new QLineEdit(clampRoomNameInput(currentName), &dialog);
  field->setObjectName(QStringLiteral("renameRoomField"));
  field->setMaxLength(kRoomNameMaxLength);
  field->setPlaceholderText(strings->renameChatHint());
  field->selectAll();
  layout->addWidget(field);
  auto* counter = new QLabel(&dialog);
  counter->setObjectName(QStringLiteral("renameRoomCounter"));
  counter->setAlignment(Qt::AlignRight);
  auto recount = [counter, field] {
    counter->setText(QStringLiteral("%1/%2").arg(field->text().size()).arg(kRoomNameMaxLength));
  };
  recount();
  QObject::connect(field, &QLineEdit::textChanged, counter, recount);
  layout->addWidget(counter);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(strings->dialogCancel(), &dialog);
  cancel->setObjectName(QStringLiteral("renameRoomCancel"));
  cancel->setFlat(true);
  auto* save = new QPushButton(strings->dialogSave(), &dialog);
  save->setObjectName(QStringLiteral("renameRoomSave"));
  save->setDefault(true);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(field, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  field->setFocus();
  if (execKivDialog(&dialog, context) != QDialog::Accepted) return std::nullopt;
  return renameDialogAnswer(field->text());
}

}  // namespace kiv::messenger
